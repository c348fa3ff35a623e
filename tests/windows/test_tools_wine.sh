#!/usr/bin/env bash
# stuffpack.exe and fontgen.exe from the package under Wine, run by with-wine,
# against the Linux build's tools: the same help texts and versions, the same listing, the same
# archive byte for byte (also when it replaces one), the demo set extracted intact
# and checked; a Linux bass.dll and `stuffpack text` refused with status 1 and a
# plain message; fontgen's font.bmp and .fan (written twice, the second over the
# first) passing the Linux `stuffpack check`; check's word on a CR LF text, and an
# archive with a hidden entry extracted whole and packed again byte for byte.
#   test_tools_wine.sh PACKAGE_DIR LINUX_BIN_DIR
set -uo pipefail

package=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
work=${WINE_WORK:?run me with with-wine}
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
. "$(dirname "${BASH_SOURCE[0]}")/../support/shell_test.sh"

# The package's demo assets, and the archive the Linux tool packs of them.
mkdir -p "$work/demo"
cp -r "$package/data" "$work/demo/"
"$linux_bin/stuffpack" create "$work/demo/stuff.dat" --from "$work/demo/data" >/dev/null ||
  fail "Linux stuffpack create of the package's data failed"
cp "$package/stuffpack.exe" "$package/fontgen.exe" "$work/"
cd "$work" || exit 1

# A Windows tool's run: its standard output (console line ends dropped) in $out,
# its standard error in $err, its status in $status.
win() {
  local program=$1
  shift
  out=$(timeout 120 wine "$work/$program.exe" "$@" 2>"$work/stderr" | tr -d '\r')
  status=${PIPESTATUS[0]}
  err=$(tr -d '\r' <"$work/stderr")
}

for args in "--help" "create --help" "list --help" "extract --help" "check --help" "text --help"; do
  # shellcheck disable=SC2086
  win stuffpack $args
  # shellcheck disable=SC2086
  expected=$("$linux_bin/stuffpack" $args)
  [ "$status" -eq 0 ] && [ "$out" = "$expected" ] || fail "stuffpack $args: status $status, output differs from Linux's"
done
win fontgen --help
[ "$status" -eq 0 ] && [ "$out" = "$("$linux_bin/fontgen" --help)" ] || fail "fontgen --help differs from Linux's"
for tool in stuffpack fontgen; do
  win $tool --version
  [ "$status" -eq 0 ] && [ "$out" = "$("$linux_bin/$tool" --version)" ] && [ -n "$out" ] ||
    fail "$tool --version: status $status, '$out' differs from Linux's"
done
win stuffpack frobnicate
[ "$status" -eq 2 ] || fail "stuffpack frobnicate: status $status, not 2"

win stuffpack list demo/stuff.dat
[ "$status" -eq 0 ] && [ "$out" = "$("$linux_bin/stuffpack" list demo/stuff.dat)" ] ||
  fail "list: status $status, output differs from Linux's: $out"

win stuffpack extract demo/stuff.dat -C unpacked
[ "$status" -eq 0 ] || fail "extract: status $status: $err"
for f in demo/data/*; do
  cmp -s "$f" "unpacked/$(basename "$f")" || fail "extract: $(basename "$f") differs from the demo set's"
done

"$linux_bin/stuffpack" create linux.dat --from unpacked >/dev/null || fail "Linux stuffpack create failed"
for round in new replacing; do
  win stuffpack create windows.dat --from unpacked
  [ "$status" -eq 0 ] || fail "create ($round): status $status: $err"
  cmp -s linux.dat windows.dat || fail "create ($round): the archive differs from the Linux tool's"
done
ls -a | grep -q '^\.windows\.dat\.' && fail "create left a temporary file behind"

# A killed create's temporary file: check names it, the next create removes it.
printf 'DATA half' >.windows.dat.Ab12Cd
win stuffpack check windows.dat
grep -q '\.windows\.dat\.Ab12Cd (9 bytes) is left over' <<<"$out" || fail "check names no leftover: $out $err"
win stuffpack create windows.dat --from unpacked
[ "$status" -eq 0 ] && grep -q 'removed \.windows\.dat\.Ab12Cd' <<<"$out" && [ ! -e .windows.dat.Ab12Cd ] ||
  fail "create did not remove the leftover: status $status: $out $err"

# extract keeps an edited file unless --force, and writes nothing then.
cp unpacked/lmv26.txt edited.txt
printf 'edited\n' >unpacked/lmv26.txt
rm unpacked/kobu.jpg
win stuffpack extract demo/stuff.dat -C unpacked
[ "$status" -eq 1 ] && grep -q 'unpacked/lmv26.txt differs from the lmv26.txt' <<<"$err" &&
  [ "$(cat unpacked/lmv26.txt)" = edited ] && [ ! -e unpacked/kobu.jpg ] ||
  fail "extract over an edited file: status $status: $err"
win stuffpack extract demo/stuff.dat -C unpacked --force
[ "$status" -eq 0 ] && cmp -s edited.txt unpacked/lmv26.txt && [ -e unpacked/kobu.jpg ] ||
  fail "extract --force: status $status: $err"

win stuffpack check demo
[ "$status" -eq 0 ] || fail "check demo: status $status: $out $err"
grep -q 'a Windows library (x86-64) exporting all eight' <<<"$out" || fail "check demo: bass.dll not checked: $out"
grep -q 'the show would start' <<<"$out" || fail "check demo: no verdict: $out"

# A bass.dll that is no Windows library cannot be loaded here: said so, status 1.
mkdir -p linux-lib/data
cp unpacked/* linux-lib/data/
cp "$linux_bin/libshow_audio.so" linux-lib/data/bass.dll
win stuffpack check linux-lib
[ "$status" -eq 1 ] && grep -q 'bass.dll: not a Windows library' <<<"$out" ||
  fail "check of a Linux bass.dll: status $status: $out $err"

printf 'Caf\xc3\xa9 Demo\n' >utf8.txt
win stuffpack text utf8.txt -o text-out.txt
[ "$status" -eq 1 ] && grep -q 'text is not available on Windows' <<<"$err" && [ ! -e text-out.txt ] ||
  fail "text: status $status: $err"

# A text with CR LF line ends: check says what the show does with each CR.
mkdir -p crlf/data
cp unpacked/* crlf/data/
sed 's/$/\r/' unpacked/lmv26.txt >crlf/data/lmv26.txt
win stuffpack check crlf
grep -q 'has CR LF line ends' <<<"$out$err" &&
  grep -q 'the show keeps each CR as a character of its line' <<<"$out$err" ||
  fail "check of a CR LF text: status $status: $out $err"

# An archive with a hidden entry comes out whole with extract --all and goes back in
# with create --keep-duplicates, in the given order, byte for byte.
mkdir -p dup
printf 1 >dup/a && printf 22 >dup/b && printf 333 >dup/c
"$linux_bin/stuffpack" create dup.dat --keep-duplicates nax.jpg=dup/a other=dup/b NAX.JPG=dup/c >/dev/null ||
  fail "Linux stuffpack create --keep-duplicates failed"
win stuffpack extract dup.dat --all -C dupout
[ "$status" -eq 0 ] && cmp -s dup/c dupout/NAX.JPG.shadowed &&
  grep -q 'stuffpack create dup.dat --keep-duplicates dupout/nax.jpg' <<<"$out$err" ||
  fail "extract --all of a hidden entry: status $status: $out $err"
win stuffpack create dup2.dat --keep-duplicates dupout/nax.jpg dupout/other NAX.JPG=dupout/NAX.JPG.shadowed
[ "$status" -eq 0 ] && grep -q 'the first wins' <<<"$out$err" && cmp -s dup.dat dup2.dat ||
  fail "create --keep-duplicates: status $status: $out $err"

cp "$font" font.ttf
mkdir -p fonts/data
cp unpacked/* fonts/data/
rm fonts/data/font.bmp fonts/data/font.bmp.fan
for round in new replacing; do
  win fontgen font.ttf -o fonts/data/font.bmp --size 20 --gradient FFFF80:FF6000
  [ "$status" -eq 0 ] || fail "fontgen ($round): status $status: $err"
done
ls -a fonts/data | grep -q '^\.font' && fail "fontgen left a temporary file behind"
if check=$(cd fonts && "$linux_bin/stuffpack" check .); then
  grep -q 'font.bmp' <<<"$check" || fail "the Linux check does not mention font.bmp: $check"
else
  fail "the Linux stuffpack check refuses fontgen.exe's font: $check"
fi
"$linux_bin/fontgen" font.ttf -o linux-font.bmp --size 20 --gradient FFFF80:FF6000 >/dev/null ||
  fail "Linux fontgen failed"
cmp -s linux-font.bmp.fan fonts/data/font.bmp.fan || fail "fontgen: the .fan differs from the Linux tool's"
win fontgen missing.ttf -o fonts/data/font.bmp
[ "$status" -eq 1 ] && [ -n "$err" ] || fail "fontgen of a missing font: status $status: $err"

test_end "stuffpack.exe and fontgen.exe: all checks passed"
