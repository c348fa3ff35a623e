#!/usr/bin/env bash
# The packaged show under Wine, run by with-wine: the zip unpacked into an empty
# folder; show.exe on the demo set in an 800x600 virtual desktop with sound going to
# the null sink. Checked: the scroll on screen, the final frame equal byte for byte
# to show-render's last frame of the same assets, ESC ending it with status 0 and
# sound.dll gone, and failed start-ups (a missing picture, a damaged JPEG, no sound
# output) ending with status 1, their one line on stderr (in a message box when
# there is no stderr) and no sound.dll.
#   test_show_wine.sh ZIP LINUX_BIN_DIR
set -uo pipefail

zip_file=$1
linux_bin=$2
work=${WINE_WORK:?run me with with-wine}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

mkdir -p "$work/unpacked"
if ! unzip -q "$zip_file" -d "$work/unpacked"; then
  echo "FAIL: cannot unpack $zip_file" >&2
  exit 1
fi
package=$work/unpacked/results-show-windows
demo=$package/demo
for f in show.exe stuffpack.exe fontgen.exe README.txt demo/show.exe demo/stuff.dat demo/data/bass.dll; do
  [ -f "$package/$f" ] || fail "the package lacks $f"
done

make_case() {
  local dir=$work/case-$1
  mkdir -p "$dir"
  cp "$demo/show.exe" "$dir/"
  cp -r "$demo/data" "$dir/"
}

# Started the way Explorer starts it (start.exe: no standard error), a failed
# start-up shows its line in a message box, and ends with status 1 once it is closed.
# Each window is an X window of its own here, before the virtual desktop is set up.
make_case message-box
rm "$work/case-message-box/data/kobu.jpg"
(cd "$work/case-message-box" && exec wine start /wait show.exe >/dev/null 2>"$work/case-message-box.err") &
box_pid=$!
box=
for _ in $(seq 1 120); do
  box=$(xdotool search --name '^Results show$' 2>/dev/null | head -n 1)
  [ -n "$box" ] && break
  kill -0 "$box_pid" 2>/dev/null || break
  sleep 0.25
done
if [ -z "$box" ]; then
  fail "message-box: no message box came up"
else
  xdotool windowfocus --sync "$box" 2>/dev/null
  xdotool key --window "$box" Return 2>/dev/null
fi
box_status=
for _ in $(seq 1 100); do
  if ! kill -0 "$box_pid" 2>/dev/null; then
    wait "$box_pid"
    box_status=$?
    break
  fi
  sleep 0.2
done
if [ -z "$box_status" ]; then
  kill "$box_pid" 2>/dev/null
  fail "message-box: closing the box did not end the show"
else
  [ "$box_status" -eq 1 ] || fail "message-box: status $box_status, not 1"
fi
[ ! -e "$work/case-message-box/sound.dll" ] || fail "message-box: sound.dll is left"
timeout 20 wineserver -k >/dev/null 2>&1
timeout 20 wineserver -w >/dev/null 2>&1

# The virtual desktop every program of this prefix opens its windows in from now on.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 800x600 /f >/dev/null 2>&1

# The top-left 800x600 of the screen (the virtual desktop), as raw RGB bytes.
screenshot() {
  xwd -root -silent | convert xwd:- -crop 800x600+0+0 +repage -depth 8 "rgb:$1"
}
# Counts pixels that are not black in rows [$2, $3) of a raw RGB frame.
lit_pixels() {
  local file=$1 from=$2 to=$3
  local bytes=$(((to - from) * 800 * 3))
  tail -c +$((from * 800 * 3 + 1)) "$file" | head -c "$bytes" | od -An -v -tu1 -w3 |
    awk '$1 + $2 + $3 > 0 { n++ } END { print n + 0 }'
}

# show-render's last frame of the same assets, on Linux: the package's data/
# with the Linux audio library in place of the Windows one.
mkdir -p "$work/reference/show"
cp -r "$demo/data" "$work/reference/show/"
cp "$linux_bin/libshow_audio.so" "$work/reference/show/data/bass.dll"
if ! (cd "$work/reference/show" &&
      "$linux_bin/show-render" --quiet --fps 20 --hold 1 --frames "$work/reference/frames" >/dev/null); then
  fail "show-render could not render the demo assets"
fi
last_png=$(ls "$work/reference/frames"/*.png 2>/dev/null | tail -n 1)
[ -n "$last_png" ] && convert "$last_png" -depth 8 "rgb:$work/reference/last.rgb"

desktop_window() { xdotool search --name 'Wine desktop' 2>/dev/null | head -n 1; }

# The demo show, to its final frame, then ESC.
run_demo() {
  cd "$demo" || return
  wine show.exe >"$work/demo.out" 2>"$work/demo.err" &
  local pid=$! scrolled=0 final=0 shots=0
  local previous=
  for _ in $(seq 1 240); do
    sleep 1
    kill -0 "$pid" 2>/dev/null || break
    screenshot "$work/shot.rgb" || continue
    shots=$((shots + 1))
    if [ "$scrolled" -eq 0 ] && [ -n "$previous" ] && ! cmp -s "$previous" "$work/shot.rgb"; then
      # The band lit, the rows well above and below it dark, and moving.
      local band above below
      band=$(lit_pixels "$work/shot.rgb" 128 472)
      above=$(lit_pixels "$work/shot.rgb" 0 64)
      below=$(lit_pixels "$work/shot.rgb" 540 600)
      if [ "$band" -gt 200000 ] && [ "$above" -eq 0 ] && [ "$below" -eq 0 ]; then
        scrolled=1
        cp "$work/shot.rgb" "$work/scroll.rgb"
      fi
    fi
    if [ -f "$work/reference/last.rgb" ] && cmp -s "$work/shot.rgb" "$work/reference/last.rgb"; then
      final=1
      break
    fi
    cp "$work/shot.rgb" "$work/previous.rgb"
    previous=$work/previous.rgb
  done
  [ "$scrolled" -eq 1 ] || fail "no screenshot showed the band scrolling ($shots taken)"
  if [ "$final" -ne 1 ]; then
    fail "the screen never equalled show-render's last frame"
    [ -f "$work/shot.rgb" ] && convert -size 800x600 -depth 8 "rgb:$work/shot.rgb" \
      "${SHOW_WINDOWS_ARTIFACTS:-$work}/last-screen.png" 2>/dev/null
  fi
  [ -f sound.dll ] || fail "sound.dll is not there while the show runs"
  local window
  window=$(desktop_window)
  if [ -n "$window" ]; then
    xdotool windowfocus --sync "$window" 2>/dev/null
    xdotool keydown Escape
  else
    fail "no Wine desktop window to send ESC to"
  fi
  local status=
  for _ in $(seq 1 100); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      break
    fi
    sleep 0.2
  done
  xdotool keyup Escape 2>/dev/null
  if [ -z "$status" ]; then
    kill "$pid" 2>/dev/null
    fail "ESC did not end the show within 20 s"
  else
    [ "$status" -eq 0 ] || fail "ESC ended the show with status $status, not 0"
  fi
  [ ! -e sound.dll ] || fail "sound.dll is left after ESC"
  grep -q . "$work/demo.err" && fail "the demo wrote to stderr: $(head -c 300 "$work/demo.err")"
  cd "$work" || return
}

# A failed start-up: status 1, the expected line on stderr, no sound.dll left.
run_failing() {
  local name=$1 expected=$2
  local dir=$work/case-$name
  local status
  (cd "$dir" && timeout 60 wine show.exe >"$dir.out" 2>"$dir.err")
  status=$?
  [ "$status" -eq 1 ] || fail "$name: status $status, not 1"
  grep -qF -- "$expected" "$dir.err" || fail "$name: stderr lacks '$expected': $(head -c 300 "$dir.err")"
  [ "$(grep -c . "$dir.err")" -eq 1 ] || fail "$name: stderr is not one line: $(head -c 300 "$dir.err")"
  [ ! -e "$dir/sound.dll" ] || fail "$name: sound.dll is left"
}

run_demo

make_case missing-picture
rm "$work/case-missing-picture/data/kobu.jpg"
# The line names the folder it looked in, as Windows names it.
run_failing missing-picture "show: cannot load \"kobu.jpg\": no stuff.dat and no data/kobu.jpg in $(winepath -w "$work/case-missing-picture" 2>/dev/null)"

make_case damaged-jpeg
printf 'this is not a JPEG file at all' >"$work/case-damaged-jpeg/data/nax.jpg"
run_failing damaged-jpeg 'show: cannot load "nax.jpg": Not a JPEG file'

# No sound output at all (Wine with no sound driver): the show says so and stops.
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f >/dev/null 2>&1
make_case no-sound
run_failing no-sound 'show: cannot open the music: no audio output device'

test_end "the show under Wine: all held"
