#!/usr/bin/env bash
# CPU of show.exe under Wine on the demo set against ffplay playing the show's MP4 in
# the same X server (run under tests/windows/with-wine: its Xvfb, its prefix), the
# show in an 800x600 virtual desktop as the Windows stage runs it.
#   bench/show_cpu_wine.sh SHOW_EXE DATA_DIR MP4 OUT_FILE
# OUT_FILE gets one line per program and phase:
#   program renderer phase process_cores main_thread_cores
# in CPU seconds per second, read from /proc at the edges of each phase's middle.
# program is show.exe (the Wine process running it), wineserver (this prefix's, which
# every message call of the show goes through) or ffplay; renderer is Wine's Direct3D
# renderer for the show (opengl, its default, or gdi) and opengl for ffplay.
set -uo pipefail

exe=$(realpath "$1") data=$(realpath "$2") mp4=$(realpath "$3") out=$(realpath -m "$4")
work=${WINE_WORK:?run me with tests/windows/with-wine}
: >"$out"

. "$(dirname "$0")/../tests/windows/wine_desktop.sh"
wine_desktop_open

show=$work/cpu-show
mkdir -p "$show"
cp "$exe" "$show/show.exe"
cp -r "$data" "$show/data"

tune_s=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$data/lmvend.mp3")
tune_s=${tune_s%.*}
# The phases from the show's start (its sound.dll written): fade-in 3 s, the scroll as
# long as the tune, the pause 5 s, the first closing picture 3 s, then the second until
# ESC. Each window keeps a second off both edges (start-up, the tune's exact end).
scroll_from=4 scroll_to=$((3 + tune_s - 1))
pause_from=$((3 + tune_s + 1)) pause_to=$((3 + tune_s + 4))
closing_from=$((3 + tune_s + 9)) closing_to=$((3 + tune_s + 14))

clk=$(getconf CLK_TCK)
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1" 2>/dev/null || echo 0; }
now() { date +%s.%N; }
sleep_until() {
  local left
  left=$(awk -v a="$1" -v t="$2" -v b="$(now)" 'BEGIN { d = a + t - b; print (d > 0 ? d : 0) }')
  sleep "$left"
}

# This prefix's server (other prefixes' servers may run beside it).
server_pid() {
  local p
  for p in $(pgrep -x 'wineserver(64)?'); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
      echo "$p"
      return
    fi
  done
}

# Samples "label pid" pairs over [from, to] seconds after start; a line each.
measure() {
  local start=$1 from=$2 to=$3 phase=$4
  shift 4
  local -a labels=() pids=() p0=() t0=() p1=() t1=()
  while [ $# -gt 0 ]; do labels+=("$1"); pids+=("$2"); shift 2; done
  local i w0 w1
  sleep_until "$start" "$from"
  for i in "${!pids[@]}"; do
    p0[i]=$(ticks "/proc/${pids[i]}/stat") t0[i]=$(ticks "/proc/${pids[i]}/task/${pids[i]}/stat")
  done
  w0=$(now)
  sleep_until "$start" "$to"
  for i in "${!pids[@]}"; do
    p1[i]=$(ticks "/proc/${pids[i]}/stat") t1[i]=$(ticks "/proc/${pids[i]}/task/${pids[i]}/stat")
  done
  w1=$(now)
  for i in "${!pids[@]}"; do
    # A program that ended early has no row.
    kill -0 "${pids[i]}" 2>/dev/null || continue
    awk -v l="${labels[i]} $phase" -v a="${p0[i]}" -v b="${p1[i]}" -v c="${t0[i]}" -v d="${t1[i]}" \
      -v s="$w0" -v e="$w1" -v k="$clk" \
      'BEGIN { printf "%s %.3f %.3f\n", l, (b - a) / k / (e - s), (d - c) / k / (e - s) }' >>"$out"
  done
}

stop() {
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  return 0
}

# Runs the show once, Wine's Direct3D (which its DirectDraw draws through) with the
# renderer $1: opengl (its default) or gdi (no GL at all).
run_show() {
  local renderer=$1 pid server start
  wine reg add 'HKCU\Software\Wine\Direct3D' /v renderer /d "$renderer" /f >/dev/null 2>&1
  rm -f "$show/sound.dll"
  (cd "$show" && exec wine show.exe >"$work/cpu-show.out" 2>"$work/cpu-show.err") &
  pid=$!
  for _ in $(seq 1 150); do
    [ -f "$show/sound.dll" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  start=$(now)
  if [ -f "$show/sound.dll" ]; then
    server=$(server_pid)
    targets=("show.exe $renderer" "$pid")
    [ -n "$server" ] && targets+=("wineserver $renderer" "$server")
    measure "$start" "$scroll_from" "$scroll_to" scroll "${targets[@]}"
    measure "$start" "$pause_from" "$pause_to" pause "${targets[@]}"
    measure "$start" "$closing_from" "$closing_to" closing "${targets[@]}"
  else
    echo "show_cpu_wine: show.exe did not start: $(head -c 300 "$work/cpu-show.err")" >&2
  fi
  stop "$pid"
  # The desktop goes with the show's last window; the next start makes it anew.
  for _ in $(seq 1 50); do [ -e "$show/sound.dll" ] || break; sleep 0.1; done
}
run_show opengl
run_show gdi

SDL_AUDIODRIVER=dummy SDL_RENDER_DRIVER=opengl \
  ffplay -fs -autoexit -loglevel error -nostats "$mp4" >/dev/null 2>&1 &
pid=$!
start=$(now)
measure "$start" "$scroll_from" "$scroll_to" scroll "ffplay opengl" "$pid"
measure "$start" "$pause_from" "$pause_to" pause "ffplay opengl" "$pid"
stop "$pid"
# Every row measured.
[ "$(wc -l <"$out")" -eq 14 ]
