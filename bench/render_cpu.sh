#!/usr/bin/env bash
# show-render's own CPU on a long show against the show alone, in the same run:
#   bench/render_cpu.sh BIN_DIR DEMO_DIR OUT_FILE
# For a 10- and a 20-minute show (the demo's tune 20 and 40 times over), renders the MP4
# with --jobs 5 and with every core, and writes one line per render to OUT_FILE:
#   minutes jobs own_seconds own_user own_sys show_alone_seconds wall_seconds
# own is user + system time of show-render's processes (the main one and its workers),
# the encoders left out: everything the render waited for (getrusage of its children,
# from /usr/bin/time) less what every ffmpeg and ffprobe it started took, each of which
# runs under /usr/bin/time of its own through a stand-in first on PATH. The show alone
# is show-memory on the same folder (the show on the virtual backend, no output).
set -euo pipefail
bin="$1"
demo="$2"
out="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/path"
for program in ffmpeg ffprobe; do
  real="$(command -v "$program")"
  printf '#!/bin/sh\nexec /usr/bin/time -a -o "$RENDER_CPU_LOG" -f "%%U %%S" %s "$@"\n' "$real" >"$work/path/$program"
  chmod +x "$work/path/$program"
done
: >"$out"
for n in 20 40; do
  show="$work/show-$n"
  mkdir -p "$show/data"
  cp "$demo"/data/* "$show/data/"
  for ((i = 0; i < n; ++i)); do cat "$demo/data/lmvend.mp3"; done >"$show/data/lmvend.mp3"
  cd "$show"
  /usr/bin/time -o "$work/alone.time" -f '%U %S' "$bin/show-memory" >/dev/null
  read -r alone_user alone_sys <"$work/alone.time"
  for jobs in 5 "$(nproc)"; do
    export RENDER_CPU_LOG="$work/encoders.time"
    : >"$RENDER_CPU_LOG"
    PATH="$work/path:$PATH" /usr/bin/time -o "$work/render.time" -f '%e %U %S' \
      "$bin/show-render" -q -o "$work/show.mp4" --jobs "$jobs" >/dev/null
    read -r wall user sys <"$work/render.time"
    awk -v m=$((n / 2)) -v j="$jobs" -v u="$user" -v s="$sys" -v w="$wall" -v au="$alone_user" -v as="$alone_sys" '
      { eu += $1; es += $2 }
      END { printf "%d %d %.2f %.2f %.2f %.2f %.2f\n", m, j, u + s - eu - es, u - eu, s - es, au + as, w }' \
      "$RENDER_CPU_LOG" >>"$out"
    rm -f "$work/show.mp4"
  done
  cd "$work"
  rm -rf "$show"
done
