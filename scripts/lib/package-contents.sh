#!/usr/bin/env bash
# Run by scripts/test-package --quick: what the package holds, without installing it.
#   package-contents.sh DEB SOURCE-ROOT
set -uo pipefail
deb=$1 source=$2
failures=0
fail() { echo "test-package: FAILED: $*" >&2; failures=$((failures + 1)); }

version=$(sed -n 's/^project([^ ]* VERSION \([^ )]*\).*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = results-show ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is '$(field Architecture)'"
[ "$(basename "$deb")" = "results-show_${version}_amd64.deb" ] || fail "the file is called $(basename "$deb")"
depends=$(field Depends)
for package in libc6 libsdl2-2.0-0 libmpg123-0 libjpeg62-turbo libfreetype6 libmp3lame0 libpng16-16 fonts-dejavu-core; do
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] || fail "Depends lacks $package: $depends"
done
[ "$(field Recommends)" = ffmpeg ] || fail "Recommends is '$(field Recommends)', want ffmpeg"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
outside=$(grep -v '^/$\|^/usr/' <<<"$files")
[ -z "$outside" ] || fail "files outside /usr: $outside"
commands="results-show results-show-stuffpack results-show-fontgen results-show-make-demo-assets results-show-render"
expected="/usr/lib/results-show/show /usr/lib/results-show/stuffpack /usr/lib/results-show/fontgen
  /usr/lib/results-show/make-demo-assets /usr/lib/results-show/show-render /usr/lib/results-show/libshow_audio.so
  /usr/share/doc/results-show/copyright /usr/share/doc/results-show/changelog.gz /usr/share/doc/results-show/README.md.gz"
for command in $commands; do
  expected+=" /usr/bin/$command /usr/share/man/man1/$command.1.gz"
done
for file in $expected; do
  grep -qxF "$file" <<<"$files" || fail "the package lacks $file"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work"
for command in $commands; do
  page=$(MANWIDTH=80 man -l "$work/usr/share/man/man1/$command.1.gz" 2>&1)
  grep -qE "^ +$command +- " <<<"$page" || fail "the man page of $command has no NAME line: $(head -5 <<<"$page")"
  grep -q "usage: " <<<"$page" || fail "the man page of $command does not hold its usage"
done
for link in "$work"/usr/bin/results-show-*; do
  [ -x "$link" ] || fail "$(basename "$link") leads nowhere ($(readlink "$link"))"
done
# Nothing in the package names the folder it was built in (make-demo-assets once
# took its audio library from there).
for file in "$work"/usr/bin/results-show "$work"/usr/lib/results-show/*; do
  grep -qaF "$source/" "$file" && fail "$file names the source folder $source"
done

if [ "$failures" -gt 0 ]; then
  echo "test-package: $failures check(s) of the package failed" >&2
  exit 1
fi
echo "test-package: the package's fields, files and man pages are as they should be" >&2
