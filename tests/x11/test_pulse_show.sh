#!/usr/bin/env bash
# The real show with sound through a sound server of the test's own (a private
# pulseaudio with two null sinks): the library plays through the server, and when
# every sink goes at once mid-scroll the show goes on silently, reaches its closing
# pictures and ends on ESC with status 0, leaving no sound.dll. Skipped (77) where
# no private server can be started.
#
# The demo set's tune is cut to about 6 seconds: fade-in 0-3 s, scroll from 3 s
# (a null sink may start the stream up to 2 s late), then the 5 s pause and the
# closing pictures.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
unset SDL_AUDIODRIVER PULSE_SERVER
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work show-pulse
show_pid=
pulse_pid=
stop_all() {
  xdotool keyup Escape 2>/dev/null
  if [ -n "$show_pid" ] && kill -0 "$show_pid" 2>/dev/null; then
    kill -KILL "$show_pid"; { wait "$show_pid"; } 2>/dev/null
  fi
  if [ -n "$pulse_pid" ]; then kill "$pulse_pid" 2>/dev/null; wait "$pulse_pid" 2>/dev/null; fi
}
on_exit stop_all
test_die_details() { tail -n 20 "$work/show.err" "$work/pulse.log" >&2 2>/dev/null; }

export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$work/server.pa" <<'EOF'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=first
load-module module-null-sink sink_name=second
EOF
if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null; then
  echo "SKIP: pulseaudio and pactl are not installed"
  exit 77
fi
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit -F "$work/server.pa" \
  >"$work/pulse.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 1 200); do
  [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break
  kill -0 "$pulse_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$XDG_RUNTIME_DIR/pulse/native" ]; then
  echo "SKIP: no private sound server: $(tail -n 3 "$work/pulse.log")"
  exit 77
fi

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"
set_dir="$work/set"
mkdir -p "$set_dir" && cp -r "$work/demo/data" "$set_dir/"
tune="$set_dir/data/lmvend.mp3"
seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$tune" 2>/dev/null)
bytes=$(stat -c %s "$tune")
truncate -s "$(awk -v b="$bytes" -v s="${seconds:-45}" 'BEGIN { printf "%d", b * 6 / s }')" "$tune"

read -r root_w root_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ -n "$root_w" ] || die "no X screen"
window_id() { xdotool search --name 'Lumivarna#26 Ordavent' 2>/dev/null | head -1; }

# Is the frame pixel (x, y) of the scaled, centred picture on the screen non-black?
lit() {
  local sx sy v
  read -r sx sy < <(awk -v x="$1" -v y="$2" -v W="$root_w" -v H="$root_h" 'BEGIN {
    s = W / 800; if (H / 600 < s) s = H / 600
    printf "%d %d\n", int((W - 800 * s) / 2) + int((x + 0.5) * s), int((H - 600 * s) / 2) + int((y + 0.5) * s) }')
  import -window root -crop "1x1+$sx+$sy" "$work/px.png" 2>/dev/null || return 2
  v=$(convert "$work/px.png" -format '%[fx:int(255*max(r,max(g,b)))]' info: 2>/dev/null)
  [ "${v:-0}" -gt 24 ]
}
alive() { kill -0 "$show_pid" 2>/dev/null; }
# Waits up to $1 tenths of a second for command $2 to succeed while the show lives.
wait_for() {
  local i
  for ((i = 0; i < $1; i++)); do
    alive || return 1
    eval "$2" && return 0
    sleep 0.1
  done
  return 1
}

(cd "$set_dir" && exec "$bin/show" >"$work/show.out" 2>"$work/show.err") &
show_pid=$!
wait_for 300 '[ -n "$(window_id)" ]' || die "the show did not start"
wait_for 100 'pactl list sink-inputs 2>/dev/null | grep -q "application.name = \"results show\""' ||
  die "the show plays through no stream of the sound server"

sleep 4  # into the scroll
timeout 20 pactl unload-module module-null-sink || fail "pactl could not unload the sinks"
pactl list short sinks 2>/dev/null | grep -q . && fail "a sink is left: $(pactl list short sinks)"

# The tune's time runs on without its sound: the closing pictures come as usual.
wait_for 300 'lit 40 90' || die "no first closing picture (the show $(alive && echo runs || echo ended))"
wait_for 100 'lit 760 510' || die "no second closing picture"

window=$(window_id)
xdotool windowactivate --sync "$window" >/dev/null 2>&1
xdotool windowfocus --sync "$window" >/dev/null 2>&1
xdotool keydown Escape
ended_status=
for _ in $(seq 1 100); do
  if ! alive; then wait "$show_pid"; ended_status=$?; show_pid=; break; fi
  sleep 0.1
done
xdotool keyup Escape
[ -n "$ended_status" ] || die "ESC did not end the show"
[ "$ended_status" = 0 ] || fail "the show ended with status $ended_status"
[ -e "$set_dir/sound.dll" ] && fail "sound.dll is left behind"
if grep -qE 'Sanitizer|runtime error:|^show: ' "$work/show.err"; then
  fail "on stderr: $(head -5 "$work/show.err")"
fi
test_end "the show ends as usual after losing every sink mid-scroll"
