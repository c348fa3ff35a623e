#!/usr/bin/env bash
# The real show (show-render on the virtual backend) on damaged copies of the demo
# asset set: every run must end within its time limit with status 0 or 1 (the
# status the case expects, where it is certain), one "show: ..." line on stderr
# when it is 1 (naming the asset the case broke), no sanitizer report, no
# "sound.dll" left behind and no descriptor of an asset file left open at exit
# (seen with strace; without strace that one check is skipped). `stuffpack check`
# on the same folder must end cleanly too and agree with the show.
set -uo pipefail

bin=${SHOW_BIN_DIR:?SHOW_BIN_DIR is not set}
render="$bin/show-render"
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"
test_work show-damaged
export LC_ALL=C

"$bin/make-demo-assets" "$work/demo" >/dev/null || die "make-demo-assets failed"
demo="$work/demo"

# The sanitizer build runs a second time without strace: LeakSanitizer cannot
# run under ptrace.
sanitized=0
# Not ldd | grep -q: under pipefail grep's early exit can kill ldd and fail the test.
case "$(ldd "$render" 2>/dev/null)" in *libasan*) sanitized=1 ;; esac
have_strace=0
if command -v strace >/dev/null 2>&1 && strace -o /dev/null true 2>/dev/null; then
  have_strace=1
else
  echo "note: strace is missing or cannot trace here; open descriptors are not checked" >&2
fi

# ---------------------------------------------------------------------------
# Byte surgery

le32() {  # the 4 little-endian bytes of $1 as printf escapes
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255))
}
poke() {  # poke FILE OFFSET BYTES(printf escapes)
  printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
poke32() { poke "$1" "$2" "$(le32 "$3")"; }
cut_at() { truncate -s "$2" "$1"; }
flip() {  # flip FILE OFFSET: every bit of that byte inverted
  local b
  b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  poke "$1" "$2" "$(printf '\\x%02x' $((b ^ 255)))"
}
size_of() { stat -c %s "$1"; }
# Offset of the first frame header (SOF0/SOF2) of a JPEG: height at +5, width at +7 (big-endian).
sof_of() { grep -obUaP '\xff[\xc0\xc2]' "$1" | head -1 | cut -d: -f1; }
jpeg_size() {  # jpeg_size FILE WIDTH HEIGHT
  local at
  at=$(sof_of "$1")
  poke "$1" $((at + 5)) "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($3 >> 8)) $(($3 & 255)) $(($2 >> 8)) $(($2 & 255)))"
}
# Index of an asset's entry in the archive's directory.
entry_of() {
  local i
  for i in 0 1 2 3 4 5 6 7; do
    if [ "$(dd if=stuff.dat bs=1 skip=$((8 + 32 * i)) count=24 status=none | tr -d '\0')" = "$1" ]; then
      echo "$i"; return
    fi
  done
  echo "entry_of: no $1" >&2; exit 1
}
glyph_at() { echo $((16 + 16 * ($1 - 32))); }  # offset of the record of code $1 in font.bmp.fan
text_lines() {  # text_lines COUNT LENGTH [END]: COUNT lines of LENGTH characters, then END
  awk -v n="$1" -v len="$2" 'BEGIN { s = ""; for (i = 0; i < len; i++) s = s sprintf("%c", 65 + i % 26)
                              for (i = 0; i < n; i++) printf "%s\n", s }' >data/lmv26.txt
  [ $# -ge 3 ] && printf '%s' "$3" >>data/lmv26.txt
  return 0
}

# Each case runs in a fresh copy of the demo set; "loose" keeps only data/,
# "archive" only stuff.dat. Its damage runs inside the copy.
# Fields: name | set | expected status (0, 1 or any) | asset the message names | damage
cases=(
  # each asset missing
  "missing background|loose|1|lmvend.jpg|rm data/lmvend.jpg"
  "missing first closing|loose|1|kobu.jpg|rm data/kobu.jpg"
  "missing second closing|loose|1|nax.jpg|rm data/nax.jpg"
  "missing font image|loose|1|font.bmp|rm data/font.bmp"
  "missing glyphs|loose|1|font.bmp.fan|rm data/font.bmp.fan"
  "missing text|loose|1|lmv26.txt|rm data/lmv26.txt"
  "missing tune|loose|1||rm data/lmvend.mp3"
  "missing audio library|loose|1||rm data/bass.dll"
  "nothing at all|loose|1||rm -r data"
  # each asset empty
  "empty background|loose|1|lmvend.jpg|cut_at data/lmvend.jpg 0"
  "empty closing picture|loose|1|kobu.jpg|cut_at data/kobu.jpg 0"
  "empty font image|loose|1|font.bmp|cut_at data/font.bmp 0"
  "empty glyphs|loose|1|font.bmp.fan|cut_at data/font.bmp.fan 0"
  "empty text|loose|0||cut_at data/lmv26.txt 0"
  "empty tune|loose|1||cut_at data/lmvend.mp3 0"
  "empty audio library|loose|1||cut_at data/bass.dll 0"
  "empty archive|archive|1||cut_at stuff.dat 0"
  # truncated at several points
  "background cut in its header|loose|1|lmvend.jpg|cut_at data/lmvend.jpg 100"
  "background cut in its picture|loose|0||cut_at data/lmvend.jpg \$((\$(size_of data/lmvend.jpg) / 2))"
  "closing picture cut before its end|loose|0||cut_at data/nax.jpg \$((\$(size_of data/nax.jpg) - 40))"
  "font image cut in its header|loose|1|font.bmp|cut_at data/font.bmp 30"
  "font image cut in its palette|loose|1|font.bmp|cut_at data/font.bmp 300"
  "font image cut in its rows|loose|1|font.bmp|cut_at data/font.bmp \$((\$(size_of data/font.bmp) - 1))"
  "glyphs cut before 'A'|loose|1|font.bmp.fan|cut_at data/font.bmp.fan 500"
  "glyphs cut by one byte|loose|1|font.bmp.fan|cut_at data/font.bmp.fan 1551"
  "text cut in a line, no marker|loose|0||cut_at data/lmv26.txt 700"
  "tune cut to 100 bytes|loose|any||cut_at data/lmvend.mp3 100"
  "tune cut in half|loose|0||cut_at data/lmvend.mp3 \$((\$(size_of data/lmvend.mp3) / 2))"
  "audio library cut to a quarter|loose|1||cut_at data/bass.dll \$((\$(size_of data/bass.dll) / 4))"
  "audio library cut to a tenth|loose|1||cut_at data/bass.dll \$((\$(size_of data/bass.dll) / 10))"
  "archive cut in its directory|archive|1||cut_at stuff.dat 100"
  "archive cut in the tune|archive|1||cut_at stuff.dat \$((\$(size_of stuff.dat) - 1000))"
  # flipped bytes
  "background with flipped bytes in its picture|loose|0||for o in 2000 9000 20000; do flip data/lmvend.jpg \$o; done"
  "background with a flipped marker|loose|any|lmvend.jpg|flip data/lmvend.jpg 2; flip data/lmvend.jpg 3"
  "closing picture with flipped frame header|loose|any||flip data/kobu.jpg \$((\$(sof_of data/kobu.jpg) + 9))"
  "font image with a flipped bit count|loose|1|font.bmp|flip data/font.bmp 28"
  "font image with flipped compression|loose|1|font.bmp|flip data/font.bmp 30"
  "tune with flipped bytes|loose|0||for o in 1000 50000 200000 400000; do flip data/lmvend.mp3 \$o; done"
  "audio library with a flipped magic|loose|1||flip data/bass.dll 1"
  "text with flipped bytes|loose|0||for o in 0 10 100 500; do flip data/lmv26.txt \$o; done"
  # wrong sizes
  "background 801 wide|loose|1|lmvend.jpg|jpeg_size data/lmvend.jpg 801 344"
  "background 343 rows|loose|1|lmvend.jpg|jpeg_size data/lmvend.jpg 800 343"
  "background 800x4000|loose|0||jpeg_size data/lmvend.jpg 800 4000"
  "background 4000x4000|loose|1|lmvend.jpg|jpeg_size data/lmvend.jpg 4000 4000"
  "closing picture 64 rows|loose|1|kobu.jpg|jpeg_size data/kobu.jpg 128 64"
  "closing picture 129 wide|loose|1|nax.jpg|jpeg_size data/nax.jpg 129 128"
  "font image 255 wide|loose|1|font.bmp|poke32 data/font.bmp 18 255"
  "font image of negative height|loose|1|font.bmp|poke32 data/font.bmp 22 4294967295"
  "font image of 16 million rows|loose|1|font.bmp|poke32 data/font.bmp 22 16000000"
  # archives
  "archive with bad magic|archive|1||poke stuff.dat 0 'ATAD'"
  "archive with a huge count|archive|1||poke32 stuff.dat 4 4294967295"
  "archive with one entry too many|archive|0||poke32 stuff.dat 4 9"
  "archive with an offset past the end|archive|1|lmvend.jpg|poke32 stuff.dat \$((8 + 32 * \$(entry_of lmvend.jpg) + 24)) 4000000000"
  "archive with a size past the end|archive|1|nax.jpg|poke32 stuff.dat \$((8 + 32 * \$(entry_of nax.jpg) + 28)) \$(size_of stuff.dat)"
  "archive with a tune past the end|archive|1||poke32 stuff.dat \$((8 + 32 * \$(entry_of lmvend.mp3) + 28)) 4294967295"
  "archive with a name without NUL|archive|1||poke stuff.dat \$((8 + 32 * \$(entry_of font.bmp))) 'font.bmp.fan.font.bmp.fan'"
  "archive with a duplicate name|archive|1|kobu.jpg|poke stuff.dat \$((8 + 32 * \$(entry_of kobu.jpg))) 'nax.jpg\\x00'"
  "archive with entries pointing into its directory|archive|1|lmvend.jpg|poke32 stuff.dat \$((8 + 32 * \$(entry_of lmvend.jpg) + 24)) 0"
  "archive missing a picture, data/ holds it|both|0||poke stuff.dat \$((8 + 32 * \$(entry_of kobu.jpg))) 'kobu.jpX'"
  "archive missing the tune, data/ ignored|both|1||poke stuff.dat \$((8 + 32 * \$(entry_of lmvend.mp3))) 'lmvend.mpX'"
  # results texts
  "text of 1200 lines without marker|loose|0||text_lines 1200 20"
  "text of 1200 lines then marker|loose|0||text_lines 1200 30 '[EOF]'"
  "text of 59-character lines|loose|0||text_lines 40 59 '[EOF]'"
  "text of 200-character lines|loose|0||text_lines 40 200 '[EOF]'"
  "text with CR LF|loose|0||sed -i 's/\$/\\r/' data/lmv26.txt"
  "text with control bytes|loose|0||printf 'a\\x01\\x02\\x07\\x08\\x1b[2J\\x7f\\tb\\x00c\\n\\x00\\n\\x0c\\n[EOF]\\n' >data/lmv26.txt"
  "text with bytes above 127|loose|0||printf '\\xc3\\xa9t\\xe9 \\x80\\x9f\\xa0\\xff\\xfe\\n\\xff\\xff\\xff\\n[EOF]\\n' >data/lmv26.txt"
  "text of one marker|loose|0||printf '[EOF]' >data/lmv26.txt"
  # glyph tables
  "glyph reaching right of the image|loose|1|font.bmp.fan|poke32 data/font.bmp.fan \$((\$(glyph_at 66) + 8)) 300"
  "glyph reaching below the image|loose|1|font.bmp.fan|poke32 data/font.bmp.fan \$((\$(glyph_at 122) + 12)) 100000"
  "glyph left of the image|loose|1|font.bmp.fan|poke32 data/font.bmp.fan \$(glyph_at 48) 4294967290"
  "glyph of 'A' 200 high|loose|1|font.bmp.fan|poke32 data/font.bmp.fan \$((\$(glyph_at 65) + 4)) 0; poke32 data/font.bmp.fan \$((\$(glyph_at 65) + 12)) 200"
  "glyph of 'A' upside down|loose|1|font.bmp.fan|poke32 data/font.bmp.fan \$((\$(glyph_at 65) + 4)) 2147483647"
  "glyph of code 127 far outside and empty|loose|0||poke32 data/font.bmp.fan \$(glyph_at 127) 99999; poke32 data/font.bmp.fan \$((\$(glyph_at 127) + 8)) 99999"
)

# ---------------------------------------------------------------------------
# One run

# Asset files the readers open (stuff.dat and data/*) that are still open at exit.
open_at_exit() {
  awk '
    match($0, /openat\([^"]*"[^"]*"/) {
      path = substr($0, RSTART, RLENGTH); sub(/^[^"]*"/, "", path); sub(/"$/, "", path)
      if (path !~ /(^|\/)stuff\.dat$|(^|\/)data\//) next
      if (match($0, /= [0-9]+$/)) { fd = substr($0, RSTART + 2); open[fd] = path }
      next
    }
    match($0, /close\([0-9]+\)/) {
      fd = substr($0, RSTART + 6, RLENGTH - 7); delete open[fd]
    }
    END { for (fd in open) print "fd " fd " (" open[fd] ")" }' "$1"
}

check_case() {
  local name=$1 set=$2 expect=$3 asset=$4 damage=$5
  local dir="$work/case" out="$work/err"
  rm -rf "$dir" && mkdir -p "$dir"
  case "$set" in
    loose) cp -r "$demo/data" "$dir/" ;;
    archive) cp "$demo/stuff.dat" "$dir/" ;;
    both) cp -r "$demo/data" "$demo/stuff.dat" "$dir/" ;;
  esac
  if ! (cd "$dir" && eval "$damage"); then
    fail "$name: the damage did not apply"
    return
  fi

  local runner=()
  [ "$have_strace" = 1 ] && runner=(strace -f -qq -e trace=openat,close -o "$work/trace")
  local options=(--quiet --fps 10 --hold 0)
  (cd "$dir" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=$((1 - have_strace))" \
     timeout -k 5 180 "${runner[@]}" "$render" "${options[@]}" >/dev/null 2>"$out")
  local status=$?
  case "$status" in
    0|1) ;;
    124|137) fail "$name: did not end in time"; return ;;
    *) fail "$name: ended with status $status: $(head -5 "$out")"; return ;;
  esac
  if [ "$expect" != any ] && [ "$status" != "$expect" ]; then
    fail "$name: status $status, expected $expect: $(head -3 "$out")"
  fi
  if grep -qE 'Sanitizer|runtime error:|^==[0-9]+==' "$out"; then
    fail "$name: sanitizer report: $(grep -m3 -E 'Sanitizer|runtime error:|^==' "$out")"
  fi
  if [ "$status" = 1 ]; then
    # libjpeg's own warnings may come first; the show's line is one and last.
    if [ "$(grep -c '^show: ' "$out")" != 1 ] || ! tail -1 "$out" | grep -q '^show: '; then
      fail "$name: not one closing \"show:\" line on stderr: $(cat "$out")"
    elif [ -n "$asset" ] && ! grep -q "^show: .*\"$asset\"" "$out"; then
      fail "$name: the message does not name \"$asset\": $(cat "$out")"
    fi
  fi
  [ -e "$dir/sound.dll" ] && fail "$name: sound.dll left behind"

  # stuffpack check reads the folder as the show does and must agree with it.
  (cd "$dir" && timeout -k 5 180 "$bin/stuffpack" check . >"$work/check.out" 2>&1)
  local checked=$?
  case "$checked" in
    0|1) [ "$checked" = "$status" ] ||
           fail "$name: stuffpack check says $checked, the show ended with $status: $(grep -m2 -E 'error' "$work/check.out")" ;;
    *) fail "$name: stuffpack check ended with status $checked: $(tail -3 "$work/check.out")" ;;
  esac
  grep -qE 'Sanitizer|runtime error:' "$work/check.out" &&
    fail "$name: stuffpack check: sanitizer report: $(grep -m3 -E 'Sanitizer|runtime error:' "$work/check.out")"

  if [ "$have_strace" = 1 ]; then
    local left
    left=$(open_at_exit "$work/trace")
    [ -n "$left" ] && fail "$name: open at exit: $left"
    if [ "$sanitized" = 1 ]; then
      # Again without strace, so LeakSanitizer looks too.
      (cd "$dir" && rm -f sound.dll && timeout -k 5 180 "$render" "${options[@]}" >/dev/null 2>"$out")
      local again=$?
      [ "$again" = "$status" ] || fail "$name: status $again without strace, $status with it"
      grep -qE 'Sanitizer|runtime error:' "$out" &&
        fail "$name: sanitizer report: $(grep -m3 -E 'Sanitizer|runtime error:' "$out")"
    fi
  fi
}

# The undamaged set runs clean too, so a failure below belongs to its damage.
for set in loose archive; do
  check_case "the demo set ($set)" "$set" 0 "" ":"
done
for c in "${cases[@]}"; do
  IFS='|' read -r name set expect asset damage <<<"$c"
  check_case "$name" "$set" "$expect" "$asset" "$damage"
done

test_end "damaged assets: ${#cases[@]} sets, all ended cleanly"
