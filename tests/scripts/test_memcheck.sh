#!/usr/bin/env bash
# valgrind memcheck of the whole show on the demo asset set (show-render, the real
# show on the virtual backend, from start-up through the closing pictures to ESC),
# from the archive and from data/, and of start-ups that fail: no memory errors,
# no definitely lost blocks, no asset file left open at exit. Skipped in the
# sanitizer build, where valgrind cannot run.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
render="$bin/show-render"
if [[ "$(ldd "$render" 2>/dev/null)" == *libasan* ]]; then
  echo "memcheck: skipped, $render is built with the sanitizers"
  exit 0
fi
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
command -v valgrind >/dev/null 2>&1 || die "valgrind is not installed (scripts/install-deps installs it)"

test_work show-memcheck
"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"

# memcheck NAME EXPECTED_STATUS: runs the show in $work/$1 under memcheck.
memcheck() {
  local name=$1 expect=$2 dir="$work/$1"
  (cd "$dir" && valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
     --show-leak-kinds=definite --track-fds=yes --error-exitcode=99 --log-file="$work/$name.vg" \
     "$render" --quiet --fps 30 --hold 0 >/dev/null 2>"$work/$name.err")
  local status=$?
  if [ "$status" = 99 ]; then
    fail "$name: memcheck found errors:"
    grep -E '^==[0-9]+== ' "$work/$name.vg" | grep -vE 'Copyright|Using Valgrind|Command:|Memcheck' | head -40 >&2
  elif [ "$status" != "$expect" ]; then
    fail "$name: status $status, expected $expect: $(cat "$work/$name.err")"
  fi
  grep -q 'ERROR SUMMARY: 0 errors' "$work/$name.vg" || fail "$name: no clean error summary"
  grep -qE 'definitely lost: [1-9]' "$work/$name.vg" && fail "$name: blocks definitely lost"
  # valgrind lists each descriptor open at exit with its path.
  local open
  open=$(grep -E 'Open file descriptor [0-9]+: (.*/)?(stuff\.dat|data/.*)$' "$work/$name.vg")
  [ -n "$open" ] && fail "$name: asset files open at exit: $open"
  [ -e "$dir/sound.dll" ] && fail "$name: sound.dll left behind"
}

# The whole show, from the archive and from the loose files.
mkdir -p "$work/archive" && cp "$work/demo/stuff.dat" "$work/archive/"
memcheck archive 0
mkdir -p "$work/loose" && cp -r "$work/demo/data" "$work/loose/"
memcheck loose 0

# Start-ups that fail: a missing picture, a picture the decoder gives up on
# (the fatal path), a refused glyph table.
mkdir -p "$work/missing" && cp -r "$work/demo/data" "$work/missing/" && rm "$work/missing/data/nax.jpg"
memcheck missing 1
mkdir -p "$work/fatal" && cp -r "$work/demo/data" "$work/fatal/" && truncate -s 200 "$work/fatal/data/kobu.jpg"
memcheck fatal 1
mkdir -p "$work/glyphs" && cp -r "$work/demo/data" "$work/glyphs/" &&
  printf '\x00\x10\x00\x00' | dd of="$work/glyphs/data/font.bmp.fan" bs=1 seek=$((16 + 16 * 33 + 8)) conv=notrunc status=none
memcheck glyphs 1

test_end "memcheck: the whole show and three failed start-ups clean"
