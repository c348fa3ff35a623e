#!/usr/bin/env bash
# CPU of the real show on the demo set against ffplay playing the show's MP4, both in
# this X server (run under tests/x11/with-x11), both with SDL's dummy audio and the
# same renderer: once with SDL's OpenGL renderer, once with its software one.
#   bench/show_cpu.sh BIN_DIR DEMO_DIR MP4 OUT_FILE
# OUT_FILE gets one line per run and phase:
#   program renderer phase process_cores main_thread_cores
# in CPU seconds per second, read from /proc at the edges of each phase's middle.
set -uo pipefail

bin=$(realpath "$1") demo=$2 mp4=$(realpath "$3") out=$(realpath -m "$4")
export SDL_AUDIODRIVER=dummy
: >"$out"

tune_s=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$demo/data/lmvend.mp3")
tune_s=${tune_s%.*}
# The show's phases from its window's appearance: fade-in 3 s, the scroll as long as
# the tune, the pause 5 s, the first closing picture 3 s, then the second until ESC.
# Each window keeps a second off both edges (start-up, the tune's exact end).
scroll_from=4 scroll_to=$((3 + tune_s - 1))
pause_from=$((3 + tune_s + 1)) pause_to=$((3 + tune_s + 4))
closing_from=$((3 + tune_s + 9)) closing_to=$((3 + tune_s + 14))

clk=$(getconf CLK_TCK)
# utime + stime in clock ticks: of the whole process (its ended threads included), or
# of one thread.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1" 2>/dev/null || echo 0; }

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
sleep_until() {
  local left
  left=$(awk -v a="$1" -v t="$2" -v b="$(now)" 'BEGIN { d = a + t - b; print (d > 0 ? d : 0) }')
  sleep "$left"
}

# Samples process $1 over [from, to] seconds after $2 and writes the line.
measure() {
  local pid=$1 start=$2 from=$3 to=$4 label=$5 p0 t0 p1 t1 w0 w1
  sleep_until "$start" "$from"
  p0=$(ticks "/proc/$pid/stat") t0=$(ticks "/proc/$pid/task/$pid/stat") w0=$(now)
  sleep_until "$start" "$to"
  p1=$(ticks "/proc/$pid/stat") t1=$(ticks "/proc/$pid/task/$pid/stat") w1=$(now)
  # A program that ended early has no row.
  kill -0 "$pid" 2>/dev/null || return 0
  awk -v l="$label" -v a="$p0" -v b="$p1" -v c="$t0" -v d="$t1" -v s="$w0" -v e="$w1" -v k="$clk" \
    'BEGIN { printf "%s %.3f %.3f\n", l, (b - a) / k / (e - s), (d - c) / k / (e - s) }' >>"$out"
}

stop() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

cd "$demo" || exit 1
for renderer in opengl software; do
  # The show's own choice for a software GL is the software renderer: named here, so
  # that the OpenGL row is the OpenGL renderer whatever the driver.
  SDL_RENDER_DRIVER=$renderer "$bin/show" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    xdotool search --name 'Lumivarna#26 Ordavent' >/dev/null 2>&1 && break
    sleep 0.1
  done
  start=$(now)
  measure "$pid" "$start" "$scroll_from" "$scroll_to" "show $renderer scroll"
  measure "$pid" "$start" "$pause_from" "$pause_to" "show $renderer pause"
  measure "$pid" "$start" "$closing_from" "$closing_to" "show $renderer closing"
  stop "$pid"

  SDL_RENDER_DRIVER=$renderer ffplay -fs -autoexit -loglevel error -nostats "$mp4" >/dev/null 2>&1 &
  pid=$!
  start=$(now)
  measure "$pid" "$start" "$scroll_from" "$scroll_to" "ffplay $renderer scroll"
  measure "$pid" "$start" "$pause_from" "$pause_to" "ffplay $renderer pause"
  stop "$pid"
done
# Every row measured.
[ "$(wc -l <"$out")" -eq 10 ]
