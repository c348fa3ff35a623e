#!/usr/bin/env bash
# The real show (run under with-x11, SDL's dummy audio driver) where an organiser
# trips over it: a folder it cannot write to gives its plain reason; a second show
# started in the same folder refuses before it touches the screen and leaves the
# first as it was; closing the window (Alt+F4) ends the show as ESC does.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=1:detect_leaks=0}
work=$(mktemp -d "${TMPDIR:-/tmp}/show-folder.XXXXXX")
pids=()
cleanup() {
  xdotool keyup Escape 2>/dev/null
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"
read -r root_w root_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ -n "$root_w" ] || die "no X screen"

windows() { xdotool search --name 'Lumivarna#26 Ordavent' 2>/dev/null; }
wait_for_window() {
  for _ in $(seq 1 200); do
    window=$(windows | head -1)
    [ -n "$window" ] && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to $2 tenths of a second for process $1 to end; its status in $ended_status.
wait_end() {
  for _ in $(seq 1 "$2"); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"; ended_status=$?; return 0
    fi
    sleep 0.1
  done
  return 1
}
full_screen() {
  local w h
  read -r w h < <(xwininfo -id "$1" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  [ "$w" = "$root_w" ] && [ "$h" = "$root_h" ]
}
one_line() {
  grep -qxF -- "$2" "$1" && [ "$(wc -l <"$1")" = 1 ]
}

# --- a folder the show cannot write to: read-only (root ignores modes, so a
# read-only bind mount of its own in a private mount namespace) ---
ro=$work/read-only
mkdir -p "$ro" && cp -r "$work/demo/data" "$ro/"
ro_case=1
if [ "$(id -u)" = 0 ] && ! why=$(unshare -m true 2>&1); then
  # A chroot's root is no mount point, so no mount namespace of its own can be made.
  echo "read-only folder: not checked here (no private mount namespace: $why)"
  ro_case=0
fi
if [ "$ro_case" = 1 ]; then
  if [ "$(id -u)" = 0 ]; then
    unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" && exec "$2"' \
      sh "$ro" "$bin/show" >"$work/ro.out" 2>"$work/ro.err"
  else
    chmod a-w "$ro"
    (cd "$ro" && exec "$bin/show" >"$work/ro.out" 2>"$work/ro.err")
  fi
  status=$?
  chmod u+w "$ro"
  [ "$status" = 1 ] || fail "read-only folder: status $status, not 1"
  # The system's own words: a mode says "Permission denied", a read-only mount this.
  reason='Permission denied'
  [ "$(id -u)" = 0 ] && reason='Read-only file system'
  one_line "$work/ro.err" "show: cannot open the music: sound.dll: $reason" ||
    fail "read-only folder: stderr is not the one line: $(head -c 300 "$work/ro.err")"
  [ -e "$ro/sound.dll" ] && fail "read-only folder: sound.dll is there"
fi

# --- a second show in the same folder ---
cd "$work/demo" || die "no demo folder"
"$bin/show" >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=("$first")
wait_for_window || die "the first show's window did not appear"
for _ in $(seq 1 100); do full_screen "$window" && break; sleep 0.1; done
full_screen "$window" || fail "the first show did not take the whole screen"
"$bin/show" >"$work/second.out" 2>"$work/second.err" &
second=$!
pids+=("$second")
if wait_end "$second" 300; then
  [ "$ended_status" = 1 ] || fail "second show: status $ended_status, not 1"
else
  fail "the second show did not end"
fi
one_line "$work/second.err" 'show: cannot start: another show is already running in this folder' ||
  fail "second show: stderr is not the one line: $(head -c 300 "$work/second.err")"
[ "$(windows | wc -l)" = 1 ] || fail "second show: $(windows | wc -l) show windows, not the first's alone"
kill -0 "$first" 2>/dev/null || fail "the second show ended the first"
full_screen "$window" || fail "the first show's window is no longer full screen"
[ -e sound.dll ] && fail "second show: a sound.dll is left"

# --- closing the first show's window ends it as ESC does ---
xdotool windowactivate --sync "$window" >/dev/null 2>&1
xdotool windowfocus --sync "$window" >/dev/null 2>&1
xdotool key alt+F4
if wait_end "$first" 100; then
  [ "$ended_status" = 0 ] || fail "Alt+F4: status $ended_status, not 0"
else
  fail "Alt+F4 did not end the show"
fi
[ -s "$work/first.err" ] && fail "Alt+F4: the show wrote on stderr: $(head -c 300 "$work/first.err")"
[ -e sound.dll ] && fail "Alt+F4: sound.dll is left behind"
[ -z "$(windows)" ] || fail "Alt+F4: the window is still there"
read -r w h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ "$w" = "$root_w" ] && [ "$h" = "$root_h" ] || fail "Alt+F4: the screen is ${w}x${h} afterwards"

# The folder is free again once the show has ended.
"$bin/show" >"$work/again.out" 2>"$work/again.err" &
again=$!
pids+=("$again")
if wait_for_window; then
  kill -TERM "$again"
  wait_end "$again" 100 || fail "the show started after the first did not end on SIGTERM"
  [ "${ended_status:-}" = 0 ] || fail "the show started after the first: status ${ended_status:-}"
else
  fail "a show started after the first ended did not start: $(head -c 300 "$work/again.err")"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "folder and window: a read-only folder, a second show and Alt+F4 all held"
