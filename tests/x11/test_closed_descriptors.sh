#!/usr/bin/env bash
# The show started with standard descriptors closed: a start-up that fails (here the
# results text is missing) still ends at once with status 1. With stderr closed the
# display's connection used to take descriptor 2, the failure line went into it and
# the show hung on a black screen.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
work=$(mktemp -d "${TMPDIR:-/tmp}/show-closed-fds.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$bin/make-demo-assets" "$work/demo" >/dev/null || { echo "FAIL: make-demo-assets failed" >&2; exit 1; }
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

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "closed descriptors: the show ends with status 1 whichever of 0-2 is closed"
