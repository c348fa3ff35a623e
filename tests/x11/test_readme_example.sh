#!/usr/bin/env bash
# The README's worked example, run as an organiser would: its lines exactly as the
# README has them, from a fresh top folder whose build/bin holds only what
# scripts/run-demo builds, every step required to succeed. Its last step starts
# the show (run under with-x11, with SDL's dummy audio driver); ESC ends it.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
source_dir=${SHOW_SOURCE_DIR:?SHOW_SOURCE_DIR is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
# As in the other tests of the real program: keep the fast unwind under ASan.
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=1:detect_leaks=0}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work readme-example
example_pid=
stop_example() {
  xdotool keyup Escape 2>/dev/null
  if [ -n "$example_pid" ] && kill -0 "$example_pid" 2>/dev/null; then
    kill -TERM -- "-$example_pid" 2>/dev/null
    wait "$example_pid" 2>/dev/null
  fi
}
on_exit stop_example
test_die_details() {
  [ -f "$work/example.log" ] && { echo "--- the example's output:" >&2; cat "$work/example.log" >&2; }
}

# The programs scripts/run-demo builds, and nothing else: the example must not
# need a tool that run-demo leaves unbuilt.
targets=$(sed -n 's/^cmake --build .* --target \(.*\)$/\1/p' "$source_dir/scripts/run-demo")
[ -n "$targets" ] || die "cannot find the targets scripts/run-demo builds"
mkdir -p "$work/top/build/bin"
for t in $targets; do
  if [ -e "$bin/$t" ]; then
    ln -s "$bin/$t" "$work/top/build/bin/$t"
  elif [ -e "$bin/lib$t.so" ]; then
    ln -s "$bin/lib$t.so" "$work/top/build/bin/lib$t.so"
  else
    die "scripts/run-demo builds $t, but the build has no such program"
  fi
done

# The example: the indented block after "A worked example", to its first unindented line.
awk '/A worked example/ { on = 1; next }
     on && /^    / { sub(/^    /, ""); print; seen = 1; next }
     on && /^$/ { print; next }
     on && seen { exit }' "$source_dir/README.md" >"$work/example.sh"
grep -q 'make-demo-assets' "$work/example.sh" || die "no worked example found in README.md"
grep -q '^\$B/show' "$work/example.sh" || die "the worked example does not end by starting the show"

cd "$work/top" || die "no top folder"
# A process group of its own, so a failed test can end the show with it.
setsid bash -e "$work/example.sh" >"$work/example.log" 2>&1 &
example_pid=$!

# The show's window appears once every step before it has passed.
window=
for _ in $(seq 1 1200); do
  kill -0 "$example_pid" 2>/dev/null || break
  window=$(xdotool search --name 'Lumivarna#26 Ordavent' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  sleep 0.1
done
if [ -z "$window" ]; then
  wait "$example_pid"
  status=$?
  example_pid=
  die "the example ended with status $status before the show's window appeared"
fi
grep -q 'the show would start' "$work/example.log" || die "stuffpack check did not say the show would start"
# The show maps the library it wrote into myshow (its name gone once loaded).
loaded_in_myshow() {
  local pid
  for pid in $(pgrep -s "$example_pid" -x show); do
    grep -qF "$(cd "$work/top/myshow" && pwd -P)/sound.dll (deleted)" "/proc/$pid/maps" && return 0
  done
  return 1
}
loaded_in_myshow || sleep 1
loaded_in_myshow || die "the show runs, but not in myshow"

sleep 1
xdotool windowactivate --sync "$window" >/dev/null 2>&1
xdotool windowfocus --sync "$window" >/dev/null 2>&1
xdotool keydown Escape
ended=0
for _ in $(seq 1 100); do
  if ! kill -0 "$example_pid" 2>/dev/null; then
    ended=1
    break
  fi
  sleep 0.1
done
xdotool keyup Escape
[ "$ended" = 1 ] || die "ESC did not end the show"
wait "$example_pid"
status=$?
example_pid=
[ "$status" = 0 ] || die "the example ended with status $status"
[ -e myshow/sound.dll ] && die "sound.dll is left behind"
echo "README example: ok"
