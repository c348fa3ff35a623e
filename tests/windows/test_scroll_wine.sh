#!/usr/bin/env bash
# What reaches the screen under Wine, run by with-wine: the packaged show.exe on the
# package's data\ in an 800x600 virtual desktop, its scroll grabbed 25 times a second
# for 10 s (scroll-grab) and held to the tune's clock: the text's position on a
# straight line at the tune's pace (rms <= 1 row), no still stretch longer than a
# row's time plus 3 frames. A measurement the machine held up (a failing one) is
# taken once more and both are reported.
#   test_scroll_wine.sh PACKAGE_DIR LINUX_BIN_DIR
set -uo pipefail

package=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
work=${WINE_WORK:?run me with with-wine}

. "$(dirname "$0")/wine_desktop.sh"
wine_desktop_open

show=$work/show
mkdir -p "$show"
cp "$package/show.exe" "$show/"
cp -r "$package/data" "$show/"
tune_ms=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$show/data/lmvend.mp3" |
  awk '{ printf "%d", $1 * 1000 }')
# The grab starts in the scroll (the fade-in takes 3 s) once the text has risen into
# the band's middle, and ends well before the tune does.
[ "${tune_ms:-0}" -ge 20000 ] || { echo "FAIL: the demo tune is too short to measure ($tune_ms ms)"; exit 1; }

measure() {
  local pid status
  (cd "$show" && exec wine show.exe >"$work/show.out" 2>"$work/show.err") &
  pid=$!
  for _ in $(seq 1 150); do
    [ -f "$show/sound.dll" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ ! -f "$show/sound.dll" ]; then
    echo "FAIL: the show did not start: $(head -c 300 "$work/show.err")"
    kill -KILL "$pid" 2>/dev/null
    return 1
  fi
  sleep 6
  "$linux_bin/scroll-grab" "$show" 10 "$tune_ms"
  status=$?
  kill -0 "$pid" 2>/dev/null || { echo "FAIL: the show ended during the grab"; status=1; }
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  # The virtual desktop goes with the show's last window; the next start makes it anew.
  for _ in $(seq 1 50); do [ -e "$show/sound.dll" ] || break; sleep 0.1; done
  return "$status"
}

if measure; then
  echo "the scroll under Wine follows the tune"
  exit 0
fi
echo "retrying once: a busy machine may have held the measurement up"
if measure; then
  echo "the scroll under Wine follows the tune (second measurement)"
  exit 0
fi
exit 1
