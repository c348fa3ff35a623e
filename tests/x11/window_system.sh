#!/usr/bin/env bash
# The show where nobody can see it: with no display, with a display nobody serves,
# and with a window manager that never shows its window, the start-up ends within a
# bounded time with one line and status 1, leaving nothing behind. A driver without
# a screen that the user chose runs as asked. Starts X servers of its own.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
stuck_wm=${STUCK_WM:?STUCK_WM is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=1:detect_leaks=0}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work show-window-system
pids=()
stop_children() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}
on_exit stop_children

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"
cd "$work/demo" || die "no demo folder"

# Runs the show with the given environment changes (env's syntax), at most $1 seconds;
# sets status and err (its stderr, the lines SDL's Wayland probe adds taken out).
run_show() {
  local limit=$1
  shift
  env "$@" timeout -s KILL "$limit" "$bin/show" >"$work/out" 2>"$work/err.all"
  status=$?
  err=$(grep -v '^error: XDG_RUNTIME_DIR' "$work/err.all")
}

expect_refused() {
  local what=$1 line=$2
  [ "$status" = 1 ] || fail "$what: status $status, want 1 (stderr: $(cat "$work/err.all"))"
  [ "$err" = "$line" ] || fail "$what: stderr is '$err', want '$line'"
  [ -e sound.dll ] && fail "$what: sound.dll is left behind"
  rm -f sound.dll
}

# --- no display at all ---
run_show 30 -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER
expect_refused "no display" \
  "show: cannot open the display: no display (DISPLAY and WAYLAND_DISPLAY are not set)"

# --- a display that no server serves ---
run_show 30 -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=:31999
expect_refused "unserved display" 'show: cannot open the display: cannot connect to the display ":31999"'

# --- a window manager that never shows the window ---
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/displayfd" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
display=
read -r -t 30 display <"$work/displayfd" || die "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=":$display" "$stuck_wm" >"$work/wm.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q ready "$work/wm.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$work/wm.out" || die "the stuck window manager did not start: $(cat "$work/wm.out")"
started=$(date +%s)
run_show 60 -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER DISPLAY=":$display"
took=$(( $(date +%s) - started ))
expect_refused "window never shown" \
  "show: cannot open the display: the window system did not show the window within 10 s"
[ "$took" -le 30 ] || fail "the refusal took $took s"

# --- a driver without a screen, chosen by the user: it runs until told to stop ---
env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=offscreen "$bin/show" >"$work/out" 2>"$work/err.all" &
show_pid=$!
pids+=("$show_pid")
ran=0
for _ in $(seq 1 50); do
  grep -qF "$(pwd -P)/sound.dll (deleted)" "/proc/$show_pid/maps" 2>/dev/null && { ran=1; break; }
  kill -0 "$show_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$ran" = 1 ] || fail "the chosen offscreen driver did not run the show: $(cat "$work/err.all")"
kill -TERM "$show_pid" 2>/dev/null
status=
for _ in $(seq 1 100); do
  if ! kill -0 "$show_pid" 2>/dev/null; then wait "$show_pid"; status=$?; break; fi
  sleep 0.1
done
[ "$status" = 0 ] || fail "SIGTERM ended the offscreen show with status '$status'"
[ -e sound.dll ] && fail "sound.dll is left behind by the offscreen show"

test_end "show without a visible window: ok"
