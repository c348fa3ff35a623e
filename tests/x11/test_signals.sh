#!/usr/bin/env bash
# SIGINT, SIGTERM and SIGHUP sent to the real show (run under with-x11, SDL's dummy
# audio driver) in each phase end it like ESC: status 0, the window and the screen
# given back, "sound.dll" deleted. Signals that end it at once (SIGKILL, SIGPIPE,
# SIGUSR1, SIGALRM) leave no "sound.dll" either: its name goes as soon as the library
# is loaded. A stale "sound.dll" from elsewhere is replaced and goes the same way.
#
# The phases come from the show's own clock: the demo set with its tune cut to
# about 6 seconds gives fade-in 0-3 s, scroll 3-9 s, pause 9-14 s, first closing
# picture 14-17 s, second from 17 s on. Each signal is sent in the middle of its
# phase, and the two closing phases are confirmed on the screen first.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work show-signals
show_pid=
stop_show() {
  if [ -n "$show_pid" ] && kill -0 "$show_pid" 2>/dev/null; then
    kill -KILL "$show_pid"; { wait "$show_pid"; } 2>/dev/null
  fi
}
on_exit stop_show

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"
set_dir="$work/set"
mkdir -p "$set_dir" && cp -r "$work/demo/data" "$set_dir/"
# A cut MP3 still plays: its first frames are whole.
tune="$set_dir/data/lmvend.mp3"
seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$tune" 2>/dev/null)
bytes=$(stat -c %s "$tune")
cut=$(awk -v b="$bytes" -v s="${seconds:-45}" 'BEGIN { printf "%d", b * 6 / s }')
truncate -s "$cut" "$tune"

read -r root_w root_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ -n "$root_w" ] || die "no X screen"

window_id() { xdotool search --name 'Lumivarna#26 Ordavent' 2>/dev/null | head -1; }

# Starts the show in the set's folder; returns once its window is there.
start_show() {
  (cd "$set_dir" && exec "$bin/show" >"$work/show.out" 2>"$work/show.err") &
  show_pid=$!
  for _ in $(seq 1 300); do
    [ -n "$(window_id)" ] && return 0
    kill -0 "$show_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# Waits up to $1 tenths of a second for the show to end; its status in $ended_status.
wait_end() {
  for _ in $(seq 1 "$1"); do
    if ! kill -0 "$show_pid" 2>/dev/null; then
      wait "$show_pid"; ended_status=$?; show_pid=; return 0
    fi
    sleep 0.1
  done
  return 1
}

# Is the frame pixel (x, y) of the scaled, centred picture on the screen non-black?
lit() {
  local sx sy
  read -r sx sy < <(awk -v x="$1" -v y="$2" -v W="$root_w" -v H="$root_h" 'BEGIN {
    s = W / 800; if (H / 600 < s) s = H / 600
    printf "%d %d\n", int((W - 800 * s) / 2) + int((x + 0.5) * s), int((H - 600 * s) / 2) + int((y + 0.5) * s) }')
  import -window root -crop "1x1+$sx+$sy" "$work/px.png" 2>/dev/null || return 2
  local v
  v=$(convert "$work/px.png" -format '%[fx:int(255*max(r,max(g,b)))]' info: 2>/dev/null)
  [ "${v:-0}" -gt 24 ]
}

# Inside the two closing pictures (the messages lie elsewhere).
first_closing_lit() { lit 40 90; }
second_closing_lit() { lit 760 510; }

check_given_back() {
  local what=$1
  [ -e "$set_dir/sound.dll" ] && fail "$what: sound.dll is left behind"
  [ -n "$(window_id)" ] && fail "$what: the window is still there"
  local w h
  read -r w h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  [ "$w" = "$root_w" ] && [ "$h" = "$root_h" ] || fail "$what: the screen is ${w}x${h} afterwards"
  if grep -qE 'Sanitizer|runtime error:|^show: ' "$work/show.err"; then
    fail "$what: on stderr: $(head -5 "$work/show.err")"
  fi
}

# phase name | seconds after the window appeared | check on the screen first
phases=(
  "start-up|0|"
  "fade-in|1.5|"
  "scroll|6|"
  "pause|11.5|"
  "first closing picture|15.5|first"
  "second closing picture|19.5|second"
)

for signal in INT TERM HUP; do
  for p in "${phases[@]}"; do
    IFS='|' read -r phase delay confirm <<<"$p"
    what="SIG$signal in the $phase"
    start_show || { fail "$what: the show did not start: $(cat "$work/show.err")"; continue; }
    sleep "$delay"
    case "$confirm" in
      first) first_closing_lit && ! second_closing_lit || fail "$what: not in that phase on the screen" ;;
      second) second_closing_lit || fail "$what: not in that phase on the screen" ;;
    esac
    kill -"$signal" "$show_pid"
    if wait_end 100; then
      [ "$ended_status" = 0 ] || fail "$what: status $ended_status"
    else
      fail "$what: the show did not end"
      kill -KILL "$show_pid"; { wait "$show_pid"; } 2>/dev/null; show_pid=
    fi
    check_given_back "$what"
    rm -f "$set_dir/sound.dll"
  done
done

# Signals that end the process at once: nothing of the show runs, and nothing is left.
for signal in KILL PIPE USR1 ALRM; do
  start_show || { fail "SIG$signal: the show did not start: $(cat "$work/show.err")"; continue; }
  sleep 4
  kill -"$signal" "$show_pid"
  wait_end 100 || { fail "SIG$signal: the show did not end"; kill -KILL "$show_pid"; }
  { wait "$show_pid"; } 2>/dev/null  # without the shell's "Killed"
  show_pid=
  [ -e "$set_dir/sound.dll" ] && fail "SIG$signal: sound.dll is left behind"
  rm -f "$set_dir/sound.dll"
done

# A stale sound.dll (another run's, say) is replaced; the name goes as usual.
printf 'stale' >"$set_dir/sound.dll"
start_show || fail "the show did not start over a stale sound.dll: $(cat "$work/show.err")"
if [ -n "$show_pid" ]; then
  sleep 1
  grep -qF "$(cd "$set_dir" && pwd -P)/sound.dll (deleted)" "/proc/$show_pid/maps" ||
    fail "over a stale sound.dll: the show has not loaded the one it wrote"
  kill -TERM "$show_pid"
  if wait_end 100; then
    [ "$ended_status" = 0 ] || fail "over a stale sound.dll: SIGTERM gave status $ended_status"
  else
    fail "over a stale sound.dll: the show did not end"
  fi
  check_given_back "over a stale sound.dll"
fi

test_end "signals: SIGINT, SIGTERM and SIGHUP in every phase end the show cleanly; no signal leaves sound.dll"
