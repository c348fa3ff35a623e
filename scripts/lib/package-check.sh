#!/usr/bin/env bash
# Run by scripts/test-package inside a copy of a fresh Debian 12 root, as root:
# installs the package given, checks what it installed, removes it again.
set -uo pipefail
deb=$1
export DEBIAN_FRONTEND=noninteractive
failures=0
fail() { echo "test-package: FAILED: $*" >&2; failures=$((failures + 1)); }
die() { echo "test-package: FAILED: $*" >&2; exit 1; }
step() { echo "test-package: $*" >&2; }
apt_quiet() { apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >/tmp/package/apt.log 2>&1 || { cat /tmp/package/apt.log >&2; return 1; }; }

version=$(dpkg-deb -f "$deb" Version)
step "apt-get install ./$(basename "$deb") (version $version)"
apt_quiet update || die "apt-get update failed"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
# Without what it recommends first (ffmpeg pulls SDL2 too), so the show's run below
# proves its own dependencies are enough; the tools the test needs come after the show.
apt_quiet install --no-install-recommends "$deb" || die "apt-get install of the package failed"
installed results-show || die "results-show is not installed"
for dependency in libsdl2-2.0-0 libmpg123-0 libjpeg62-turbo fonts-dejavu-core; do
  installed "$dependency" || fail "$dependency was not installed with the package"
done
installed ffmpeg && fail "ffmpeg was installed though recommends were not"

step "the commands, their --help, --version and man pages"
for command in results-show results-show-stuffpack results-show-fontgen results-show-make-demo-assets \
  results-show-render; do
  [ "$(command -v "$command")" = "/usr/bin/$command" ] || fail "$command is not on the PATH"
  timeout 30 "$command" --help >/tmp/package/help 2>&1 || fail "$command --help failed: $(cat /tmp/package/help)"
  grep -q '^usage: ' /tmp/package/help || fail "$command --help gave no usage line"
done
timeout 30 results-show-stuffpack --help | grep -q "stuffpack check" || fail "results-show-stuffpack --help is not stuffpack's"
[ "$(results-show --version)" = "results-show $version" ] || fail "results-show --version is not $version"
[ "$(results-show-render --version)" = "show-render $version" ] || fail "results-show-render --version is not $version"
timeout 30 results-show --frob >/dev/null 2>&1
[ $? = 2 ] || fail "results-show --frob is not refused with status 2"


step "make-demo-assets, the show under Xvfb to ESC"
demo=/tmp/package/demo
timeout 120 results-show-make-demo-assets "$demo" >/dev/null || die "results-show-make-demo-assets failed"
cmp -s "$demo/data/bass.dll" /usr/lib/results-show/libshow_audio.so ||
  fail "the demo's bass.dll is not the installed audio library"
timeout 60 results-show-stuffpack check "$demo" >/tmp/package/check 2>&1 || fail "stuffpack check of the demo: $(cat /tmp/package/check)"

# Xvfb's and xdotool's libraries would hide a missing dependency of the show: the
# show's own files are checked against the package's dependencies by running it.
timeout 30 ldd /usr/lib/results-show/show /usr/lib/results-show/libshow_audio.so | grep 'not found' &&
  fail "the installed show lacks a library"
apt_quiet install --no-install-recommends xvfb xauth xdotool || die "cannot install the test's tools"
mkfifo /tmp/package/displayfd
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>/tmp/package/displayfd >/tmp/package/xvfb.log 2>&1 &
xvfb=$!
display=
read -r -t 30 display </tmp/package/displayfd || die "Xvfb did not start: $(cat /tmp/package/xvfb.log)"
export DISPLAY=:$display SDL_AUDIODRIVER=dummy
cd "$demo" || die "no demo folder"
results-show >/tmp/package/show.out 2>/tmp/package/show.err &
show=$!
window=
for _ in $(seq 1 200); do
  window=$(xdotool search --name 'Lumivarna#26 Ordavent' 2>/dev/null | head -1)
  [ -n "$window" ] && break
  kill -0 "$show" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  fail "the installed show opened no window: $(cat /tmp/package/show.err)"
else
  sleep 1
  xdotool windowfocus --sync "$window" >/dev/null 2>&1
  # Held, as a person presses it, until the show has gone.
  xdotool keydown Escape
  ended=
  for _ in $(seq 1 100); do
    kill -0 "$show" 2>/dev/null || { ended=1; break; }
    sleep 0.1
  done
  if [ -z "$ended" ]; then
    fail "ESC did not end the installed show: $(cat /tmp/package/show.err)"
  else
    wait "$show"
    status=$?
    [ "$status" = 0 ] || fail "the installed show ended with status $status: $(cat /tmp/package/show.err)"
  fi
fi
kill -KILL "$show" 2>/dev/null
xdotool keyup Escape 2>/dev/null
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
[ -e "$demo/sound.dll" ] && fail "the show left sound.dll behind"

step "what the package recommends, man pages, show-render to an MP4"
unset DISPLAY
# apt adds no recommends to a package that is installed already: once more, from scratch.
apt_quiet remove results-show || die "apt-get remove failed"
apt_quiet install "$deb" || die "apt-get install of the package with its recommends failed"
installed ffmpeg || fail "ffmpeg did not come with the package's recommends"
apt_quiet install --no-install-recommends man-db || die "cannot install man-db"
for command in results-show results-show-stuffpack results-show-fontgen results-show-make-demo-assets \
  results-show-render; do
  timeout 30 man "$command" >/tmp/package/man 2>&1 || fail "man $command failed: $(cat /tmp/package/man)"
  grep -q "^NAME" /tmp/package/man || fail "man $command has no NAME section"
done
timeout 30 man results-show | grep -q "results-show - full-screen results show" || fail "man results-show has no NAME line"
timeout 600 results-show-render -o /tmp/package/demo.mp4 >/tmp/package/render.log 2>&1 ||
  fail "results-show-render failed: $(tail -5 /tmp/package/render.log)"
streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 /tmp/package/demo.mp4 2>&1 | sort | tr '\n' ' ')
[ "$streams" = "audio video " ] || fail "the MP4's streams are '$streams', want an audio and a video stream"
cd /

step "apt-get remove leaves nothing behind"
apt_quiet remove results-show || die "apt-get remove failed"
state=$(dpkg-query -W -f='${Status}' results-show 2>/dev/null)
[ -z "$state" ] || [ "$state" = "unknown ok not-installed" ] || [ "$state" = "deinstall ok not-installed" ] ||
  fail "after the remove dpkg still has results-show as '$state'"
left=$(find / -xdev -path /tmp/package -prune -o \( -name '*results-show*' -o -name 'libshow_audio*' \) -print 2>/dev/null |
  grep -v '^/var/cache/\|^/var/lib/apt/lists/')
[ -z "$left" ] && [ ! -e /usr/lib/results-show ] || fail "left behind: $left"

if [ "$failures" -gt 0 ]; then
  echo "test-package: $failures check(s) failed" >&2
  exit 1
fi
