#!/usr/bin/env bash
# The real program on the demo asset set in a real X server (run under with-x11):
# it takes the screen, the band shows the background with black above and below,
# the text scrolls, ESC ends it with 0 and everything is given back; a missing
# asset ends it with 1 and its message.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
# In a sanitizer build: a full unwind on every malloc deadlocks inside libgcc's
# unwinder when Mesa's llvmpipe registers the code it compiles at the first frame,
# so keep the fast unwind; leaks are the unit tests' business, not this one's.
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=1:detect_leaks=0}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work show-e2e
show_pid=
stop_show() {
  xdotool keyup Escape 2>/dev/null
  if [ -n "$show_pid" ] && kill -0 "$show_pid" 2>/dev/null; then kill "$show_pid"; wait "$show_pid"; fi
}
on_exit stop_show

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"

read -r root_w root_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ -n "$root_w" ] || die "no X screen"

# Where frame pixel (x, y) lands: the 800x600 picture scaled to fit, aspect kept, centred.
screen_xy() {
  awk -v x="$1" -v y="$2" -v W="$root_w" -v H="$root_h" 'BEGIN {
    s = W / 800; if (H / 600 < s) s = H / 600
    ox = int((W - 800 * s) / 2); oy = int((H - 600 * s) / 2)
    printf "%d %d\n", ox + int((x + 0.5) * s), oy + int((y + 0.5) * s) }'
}

# The R G B bytes at (x, y) of a raw RGB file `width` pixels wide.
rgb_at() {
  od -An -tu1 -j $(( ($3 * $2 + $1) * 3 )) -N3 "$4" | awk '{print $1, $2, $3}'
}

shot() {
  import -window root "$1.png" 2>/dev/null && convert "$1.png" -depth 8 "rgb:$1.rgb"
}

wait_for_window() {
  for _ in $(seq 1 200); do
    window=$(xdotool search --name 'Lumivarna#26 Ordavent' 2>/dev/null | head -1)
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

convert "$work/demo/data/lmvend.jpg" -depth 8 "rgb:$work/background.rgb" || die "cannot decode the background"

# --- the show, start to ESC ---
cd "$work/demo" || die "no demo folder"
"$bin/show" >"$work/show.out" 2>"$work/show.err" &
show_pid=$!
wait_for_window || die "no window appeared"

# The band is in once the fade-in is over: the background's colours at columns the
# text never reaches (outside 192..607), black above and below the band.
band_points="20:140 100:200 700:300 780:400 150:460 640:250"
black_points="200:20 400:60 600:100 200:500 400:540 600:580"
band_ok=0
for _ in $(seq 1 100); do
  shot "$work/a"
  band_ok=1
  for p in $band_points; do
    x=${p%:*}; y=${p#*:}
    read -r sx sy < <(screen_xy "$x" "$y")
    read -r r g b < <(rgb_at "$sx" "$sy" "$root_w" "$work/a.rgb")
    read -r br bg bb < <(rgb_at "$x" $((y - 128)) 800 "$work/background.rgb")
    for d in $((r - br)) $((g - bg)) $((b - bb)); do
      [ "${d#-}" -le 16 ] || band_ok=0
    done
  done
  [ "$band_ok" = 1 ] && break
  sleep 0.2
done
[ "$band_ok" = 1 ] || fail "the band does not show the background (last at frame $x,$y: $r $g $b, want $br $bg $bb)"

for p in $black_points; do
  x=${p%:*}; y=${p#*:}
  read -r sx sy < <(screen_xy "$x" "$y")
  read -r r g b < <(rgb_at "$sx" "$sy" "$root_w" "$work/a.rgb")
  [ "$r" -le 8 ] && [ "$g" -le 8 ] && [ "$b" -le 8 ] || fail "frame $x,$y is $r $g $b, not black"
done

read -r ww wh < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ "$ww" = "$root_w" ] && [ "$wh" = "$root_h" ] || fail "the window is ${ww}x${wh}, not the whole screen"
# The library is loaded from the sound.dll it wrote here, whose name went at the load.
grep -qF "$(pwd -P)/sound.dll (deleted)" "/proc/$show_pid/maps" || fail "the show has not loaded the sound.dll it wrote"
[ -e sound.dll ] && fail "sound.dll still stands while the show runs (its name goes once it is loaded)"

# The text moves: the middle of the band a second later is not the same picture.
sleep 1
shot "$work/b"
read -r bx0 by0 < <(screen_xy 192 128)
read -r bx1 by1 < <(screen_xy 607 471)
crop="$((bx1 - bx0))x$((by1 - by0))+$bx0+$by0"
convert "$work/a.png" -crop "$crop" +repage "$work/a-band.png"
convert "$work/b.png" -crop "$crop" +repage "$work/b-band.png"
changed=$(compare -metric AE "$work/a-band.png" "$work/b-band.png" null: 2>&1)
case "$changed" in
  0) fail "the band did not change in a second (text not scrolling?)" ;;
  [1-9]*) ;;
  *) fail "cannot compare the screenshots: $changed" ;;
esac

xdotool windowactivate --sync "$window" >/dev/null 2>&1
xdotool windowfocus --sync "$window" >/dev/null 2>&1
xdotool keydown Escape
if wait_end "$show_pid" 100; then
  [ "$ended_status" = 0 ] || fail "ESC ended the show with status $ended_status"
else
  fail "ESC did not end the show"
fi
show_pid=
xdotool keyup Escape
[ -s "$work/show.err" ] && fail "the show wrote on stderr: $(cat "$work/show.err")"
[ -e sound.dll ] && fail "sound.dll is left behind"
xdotool search --name 'Lumivarna#26 Ordavent' >/dev/null 2>&1 && fail "the window is still there"
read -r after_w after_h < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ "$after_w" = "$root_w" ] && [ "$after_h" = "$root_h" ] || fail "the screen is ${after_w}x${after_h} afterwards"

# --- SIGTERM ends it like ESC: status 0, everything given back ---
"$bin/show" >"$work/term.out" 2>"$work/term.err" &
show_pid=$!
if wait_for_window; then
  kill -TERM "$show_pid"
  if wait_end "$show_pid" 100; then
    [ "$ended_status" = 0 ] || fail "SIGTERM ended the show with status $ended_status"
  else
    fail "SIGTERM did not end the show"
  fi
  show_pid=
  [ -e sound.dll ] && fail "sound.dll is left behind after SIGTERM"
  xdotool search --name 'Lumivarna#26 Ordavent' >/dev/null 2>&1 && fail "the window is still there after SIGTERM"
else
  fail "no window appeared for the SIGTERM run"
fi

# --- a missing asset: the loose files without the first closing picture ---
mkdir -p "$work/broken" && cp -r "$work/demo/data" "$work/broken/" && rm "$work/broken/data/kobu.jpg"
cd "$work/broken" || die "no broken folder"
"$bin/show" >"$work/broken.out" 2>"$work/broken.err" &
show_pid=$!
if wait_end "$show_pid" 300; then
  [ "$ended_status" = 1 ] || fail "a missing asset ended the show with status $ended_status"
else
  fail "the show with a missing asset did not end"
fi
show_pid=
grep -q '^show: cannot load "kobu.jpg": ' "$work/broken.err" ||
  fail "no message naming kobu.jpg: $(cat "$work/broken.err")"
grep -qxF "show: cannot load \"kobu.jpg\": no stuff.dat and no data/kobu.jpg in $(pwd -P)" "$work/broken.err" ||
  fail "the message does not name the folder looked in: $(cat "$work/broken.err")"
[ "$(wc -l <"$work/broken.err")" = 1 ] || fail "more than one line on stderr: $(cat "$work/broken.err")"
[ -e sound.dll ] && fail "sound.dll is left behind after the failed start-up"
xdotool search --name 'Lumivarna#26 Ordavent' >/dev/null 2>&1 && fail "the window is still there"

test_end "show end to end: ok"
