#!/usr/bin/env bash
# The packaged show under Wine, run by with-wine: the zip unpacked into an empty
# folder; show.exe on the demo set in an 800x600 virtual desktop with sound going to
# the null sink. Checked: the scroll on screen, the final frame equal byte for byte
# to show-render's last frame of the same assets, ESC ending it with status 0 and
# sound.dll gone, and failed start-ups (a missing picture, a damaged JPEG, no sound
# output, a read-only folder) ending with status 1, their one line on stderr (in a
# message box when there is no stderr, read from the box) and no sound.dll. A second
# show in the same folder refuses and leaves the first running; closing the window
# (WM_CLOSE) ends the show as ESC does; a killed show leaves no sound.dll.
# The test programs for Windows (window_tool.exe) come from the build beside the zip.
#   test_show_wine.sh ZIP LINUX_BIN_DIR
set -uo pipefail

zip_file=$1
linux_bin=$2
window_tool=$(cd "$(dirname "$zip_file")" && pwd)/build/bin/window_tool.exe
title='Lumivarna#26 Ordavent - [ESC] to quit'
work=${WINE_WORK:?run me with with-wine}
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

# The one Wine server of the run (with-wine starts it persistent) goes and comes back
# where a case needs a fresh one: after the desktop's settings, around a private
# mount namespace.
stop_server() {
  timeout 20 wineserver -k >/dev/null 2>&1
  timeout 20 wineserver -w >/dev/null 2>&1
}
# The prefix's own processes (services, the desktop) start with the first program
# and keep its standard output: a trivial one gives them none, so that no
# $(wine ...) later waits on a pipe they hold.
start_server() {
  timeout 60 wineserver -p >/dev/null 2>&1
  timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1
}
restart_server() {
  stop_server
  start_server
}

timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1

mkdir -p "$work/unpacked"
if ! unzip -q "$zip_file" -d "$work/unpacked"; then
  echo "FAIL: cannot unpack $zip_file" >&2
  exit 1
fi
package=$work/unpacked/results-show-windows
for f in show.exe stuffpack.exe fontgen.exe README-Windows.txt data/bass.dll data/lmvend.mp3; do
  [ -f "$package/$f" ] || fail "the package lacks $f"
done
# Each program once, stripped, with the project's version in its version resource
# (the version the tools print), show.exe with its icon.
for name in show.exe bass.dll; do
  count=$(unzip -Z1 "$zip_file" | grep -ic "/$name\$")
  [ "$count" -eq 1 ] || fail "the package holds $name $count times"
done
unzip -Z1 "$zip_file" | grep -qi 'stuff\.dat$' && fail "the package holds a stuff.dat beside data\\"
version=$("$linux_bin/stuffpack" --version | awk '{ print $2 }')
for f in show.exe stuffpack.exe fontgen.exe data/bass.dll; do
  x86_64-w64-mingw32-objdump -h "$package/$f" | grep -q '\.debug_' && fail "$f carries its debug information"
  wine "$window_tool" version "$package/$f" >"$work/version" 2>/dev/null
  got=$(tr -d '\r' <"$work/version")
  [ -n "$version" ] && [ "$got" = "$version" ] || fail "$f: version resource '$got', not the project's '$version'"
done
wine "$window_tool" icons "$package/show.exe" >"$work/icons" 2>/dev/null
icons=$(tr -d '\r' <"$work/icons")
[ "${icons:-0}" -ge 1 ] || fail "show.exe has no icon"

# A show folder as README-Windows.txt tells to make one: show.exe and the data
# folder, the failing cases' start.
make_case() {
  local dir=$work/case-$1
  mkdir -p "$dir"
  cp "$package/show.exe" "$dir/"
  cp -r "$package/data" "$dir/"
}

# The other way it tells: show.exe with a stuff.dat packed by the package's
# stuffpack.exe, nothing else. The demo runs there.
demo=$work/party
mkdir -p "$demo"
cp "$package/show.exe" "$demo/"
(cd "$package" && wine stuffpack.exe create "$demo/stuff.dat" --from data >/dev/null 2>&1) ||
  fail "stuffpack.exe could not pack the package's data"

# The virtual desktop every program of this prefix opens its windows in from now on.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 800x600 /f >/dev/null 2>&1
restart_server

# Started the way Explorer starts it (start.exe: no standard error), a failed
# start-up shows its line in a message box, and ends with status 1 once it is closed.
# The box's text is read through the window APIs before its OK button is pressed.
make_case message-box
rm "$work/case-message-box/data/kobu.jpg"
(cd "$work/case-message-box" && exec wine start /wait show.exe >/dev/null 2>"$work/case-message-box.err") &
box_pid=$!
if ! timeout 60 wine "$window_tool" box-text 'Results show' >"$work/box-text" 2>&1; then
  fail "message-box: no message box came up: $(head -c 300 "$work/box-text")"
else
  box_text=$(tr -d '\r' <"$work/box-text" | head -n 1)
  [ "$box_text" = "cannot load \"kobu.jpg\": no stuff.dat and no data/kobu.jpg in $(winepath -w "$work/case-message-box" 2>/dev/null)" ] ||
    fail "message-box: the box says '$box_text'"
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
cp -r "$package/data" "$work/reference/show/"
cp "$linux_bin/libshow_audio.so" "$work/reference/show/data/bass.dll"
if ! (cd "$work/reference/show" &&
      "$linux_bin/show-render" --quiet --fps 20 --hold 1 --frames "$work/reference/frames" >/dev/null); then
  fail "show-render could not render the demo assets"
fi
last_png=$(ls "$work/reference/frames"/*.png 2>/dev/null | tail -n 1)
[ -n "$last_png" ] && convert "$last_png" -depth 8 "rgb:$work/reference/last.rgb"

desktop_window() { xdotool search --name 'Wine desktop' 2>/dev/null | head -n 1; }

# A second show started in the folder of a running one refuses before it touches the
# screen: status 1, its one line, and the first goes on scrolling as it was.
second_show() {
  local first=$1 status
  timeout 60 wine show.exe >"$work/second.out" 2>"$work/second.err"
  status=$?
  [ "$status" -eq 1 ] || fail "second show: status $status, not 1"
  [ "$(tr -d '\r' <"$work/second.err")" = 'show: cannot start: another show is already running in this folder' ] ||
    fail "second show: stderr is not its one line: $(head -c 300 "$work/second.err")"
  kill -0 "$first" 2>/dev/null || { fail "the second show ended the first"; return; }
  screenshot "$work/after-second-a.rgb" && sleep 0.5 && screenshot "$work/after-second-b.rgb" || return
  [ "$(lit_pixels "$work/after-second-b.rgb" 128 472)" -gt 200000 ] ||
    fail "after a second show the first's band is no longer on the screen"
  cmp -s "$work/after-second-a.rgb" "$work/after-second-b.rgb" &&
    fail "after a second show the first's screen stands still"
}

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
        second_show "$pid"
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


# Waits up to 20 s for process $1 to end; its status in $ended_status, empty if not.
wait_end() {
  ended_status=
  for _ in $(seq 1 100); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      ended_status=$?
      return 0
    fi
    sleep 0.2
  done
  kill -KILL "$1" 2>/dev/null
  return 1
}
# Starts show.exe in folder $1 and waits (up to 30 s) for its sound.dll: the start-up
# is over. The process in $show_pid.
start_running() {
  (cd "$1" && exec wine show.exe >"$1.out" 2>"$1.err") &
  show_pid=$!
  for _ in $(seq 1 150); do
    [ -f "$1/sound.dll" ] && return 0
    kill -0 "$show_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# Closing the window ends the show as ESC does: status 0, sound.dll gone, nothing on
# stderr. Both ways: WM_CLOSE posted to the window (as the close button sends it),
# and Alt+F4 from the keyboard.
close_with() {
  case $1 in
    wm-close) timeout 60 wine "$window_tool" close "$title" ;;
    alt-f4)
      local window
      window=$(desktop_window)
      [ -n "$window" ] && xdotool windowfocus --sync "$window" 2>/dev/null && xdotool key alt+F4
      ;;
  esac
}
for way in wm-close alt-f4; do
  make_case "close-$way"
  dir=$work/case-close-$way
  if start_running "$dir"; then
    close_with "$way" || fail "close ($way): cannot send it to the show's window"
    if wait_end "$show_pid"; then
      [ "$ended_status" -eq 0 ] || fail "close ($way): status $ended_status, not 0"
    else
      fail "close ($way): closing the window did not end the show within 20 s"
    fi
    [ ! -e "$dir/sound.dll" ] || fail "close ($way): sound.dll is left"
    grep -q . "$dir.err" && fail "close ($way): on stderr: $(head -c 300 "$dir.err")"
  else
    fail "close ($way): the show did not start: $(head -c 300 "$dir.err")"
  fi
done

# A show killed outright (no shutdown runs) leaves no sound.dll: the system deletes it.
make_case killed
if start_running "$work/case-killed"; then
  kill -KILL "$show_pid"
  wait "$show_pid" 2>/dev/null
  gone=0
  for _ in $(seq 1 100); do
    [ -e "$work/case-killed/sound.dll" ] || { gone=1; break; }
    sleep 0.1
  done
  [ "$gone" -eq 1 ] || fail "killed: sound.dll is left"
else
  fail "killed: the show did not start: $(head -c 300 "$work/case-killed.err")"
fi

# A folder that cannot be written to (a read-only mount, as a read-only share or CD
# would be; root ignores modes): the plain reason, not a fight over the name. The
# file system's server starts inside the private mount namespace, so it sees the
# folder read-only too.
make_case read-only
if [ "$(id -u)" = 0 ] && ! why=$(unshare -m true 2>&1); then
  # A chroot's root is no mount point, so no mount namespace of its own can be made.
  echo "read-only: not checked here (no private mount namespace: $why)"
else
  stop_server
  if [ "$(id -u)" = 0 ]; then
    unshare -m sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && cd "$1" &&
      timeout 60 wine show.exe; status=$?; timeout 20 wineserver -k; exit $status' \
      sh "$work/case-read-only" >"$work/case-read-only.out" 2>"$work/case-read-only.err"
  else
    chmod a-w "$work/case-read-only"
    (cd "$work/case-read-only" && timeout 60 wine show.exe >"$work/case-read-only.out" 2>"$work/case-read-only.err")
  fi
  status=$?
  start_server
  chmod u+w "$work/case-read-only"
  [ "$status" -eq 1 ] || fail "read-only: status $status, not 1"
  [ "$(tr -d '\r' <"$work/case-read-only.err")" = 'show: cannot open the music: sound.dll: Permission denied' ] ||
    fail "read-only: stderr is not its one line: $(head -c 300 "$work/case-read-only.err")"
  [ ! -e "$work/case-read-only/sound.dll" ] || fail "read-only: sound.dll is there"
fi

# No sound output at all (Wine with no sound driver): the show says so and stops.
wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d '' /f >/dev/null 2>&1
make_case no-sound
run_failing no-sound 'show: cannot open the music: no audio output device'

test_end "the show under Wine: all held"
