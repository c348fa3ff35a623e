# Sourced by the scripts that build libraries from Debian's own source packages
# (scripts/windows-deps, scripts/fuzz, scripts/web-deps).
#
# source_package_fetch SOURCES PACKAGE: unpacks Debian's source package PACKAGE into
# SOURCES/PACKAGE/src once (kept for later runs) and prints "folder version".
# apt checks every file it fetches against the signed archive index. A mirror may
# lack the upstream signature (.asc) that the .dsc lists; the other files are then
# checked against the .dsc's own sums here before dpkg-source unpacks them.
# Fails with a line on stderr, printing nothing.
source_package_fetch() {
  local sources=$1 package=$2
  local dir=$sources/$package me
  me=$(basename "$0")
  # The stamp's last word is the version (earlier stamps put the folder before it).
  if [ -f "$dir/.unpacked" ] && [ -d "$dir/src" ]; then
    echo "$dir/src $(awk '{ v = $NF } END { print v }' "$dir/.unpacked")"
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "$me: fetching the source package $package" >&2
  (cd "$dir" && timeout 600 apt-get source -q --download-only "$package" >&2) ||
    echo "$me: apt-get source $package reported an error; checking what arrived" >&2
  local dsc
  dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n1)
  if [ -z "$dsc" ]; then
    echo "$me: no .dsc for $package: is there a deb-src entry (scripts/install-deps adds one)?" >&2
    return 1
  fi
  local listed=0 name sum
  while read -r sum _ name; do
    [ -n "$name" ] || continue
    case $name in *.asc) [ -e "$dir/$name" ] || continue ;; esac
    listed=$((listed + 1))
    if ! echo "$sum  $dir/$name" | sha256sum -c --quiet - >&2; then
      echo "$me: $name does not match its sum in $(basename "$dsc")" >&2
      return 1
    fi
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  if [ "$listed" -eq 0 ]; then
    echo "$me: $(basename "$dsc") lists no files" >&2
    return 1
  fi
  (cd "$dir" && dpkg-source --no-check -x "$(basename "$dsc")" src >&2) ||
    { echo "$me: dpkg-source cannot unpack $(basename "$dsc")" >&2; return 1; }
  # The version only: the folder is found again from SOURCES, wherever it moved.
  sed -n 's/^Version: //p' "$dsc" | head -n1 >"$dir/.unpacked"
  echo "$dir/src $(cat "$dir/.unpacked")"
}
