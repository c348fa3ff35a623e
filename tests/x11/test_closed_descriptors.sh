#!/usr/bin/env bash
# The show short of descriptors, with the results text missing so that a start-up
# that gets that far fails there. Started with standard descriptors closed, it still
# ends at once with status 1 (with stderr closed the display's connection used to
# take descriptor 2, the failure line went into it and the show hung on a black
# screen); under a low limit on open descriptors it names that limit.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work show-closed-fds

sanitized=0
case "$(ldd "$bin/show" 2>/dev/null)" in *libasan*|*libubsan*) sanitized=1 ;; esac

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"
dir="$work/no-text"
mkdir -p "$dir" && cp -r "$work/demo/data" "$dir/" && rm "$dir/data/lmv26.txt"

# closed descriptors | the redirections that close them
cases=(
  "stderr|2>&-"
  "stdout|>&-"
  "stdin|<&-"
  "all three|<&- >&- 2>&-"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what redirect <<<"$c"
  (cd "$dir" && eval "exec timeout -s KILL 20 \"\$bin/show\" $redirect")
  status=$?
  [ "$status" = 1 ] || fail "$what closed: status $status (137: it hung and was killed)"
  [ -e "$dir/sound.dll" ] && fail "$what closed: sound.dll is left behind"
done

# A low limit on open descriptors: whichever step runs out of them says so and names
# the limit (not "not a loadable library", not a bare "cannot connect to the display").
for n in $(seq 4 12); do
  (cd "$dir" && exec 2>"$work/err" && ulimit -n "$n" && exec timeout -s KILL 20 "$bin/show")
  status=$?
  line=$(grep '^show: ' "$work/err")
  # UBSan checks that memory is readable through a pipe of its own, which it cannot
  # make at the limit: its "invalid vptr" then is its own failure, not the show's.
  [ "$sanitized" = 1 ] && grep -q 'memory cannot be printed' "$work/err" && continue
  # Too few for the system's loader to start the program at all: none of ours ran.
  [ "$status" = 127 ] && grep -q 'error while loading shared libraries' "$work/err" && continue
  [ "$status" = 1 ] || fail "ulimit -n $n: status $status: $line $(head -3 "$work/err")"
  case "$line" in
    'show: cannot load "lmv26.txt": '*) ;;  # enough descriptors: the missing text is the failure
    *"ulimit -n, is $n)"*) ;;
    *) fail "ulimit -n $n: the limit is not named: $line" ;;
  esac
  [ -e "$dir/sound.dll" ] && fail "ulimit -n $n: sound.dll is left behind"
done

test_end "descriptors: the show ends with status 1 whichever of 0-2 is closed, and names a low limit"
