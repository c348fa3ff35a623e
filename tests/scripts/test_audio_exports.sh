#!/usr/bin/env bash
# The audio library exports exactly its eight entry points, with C names.
set -euo pipefail
lib="$SHOW_BIN_DIR/libshow_audio.so"
# The names come from the one list of them.
expected=$(sed -n 's/^  X(\([A-Za-z_]*\),.*/\1/p' "$SHOW_SOURCE_DIR/src/audio/entry_points.h" | sort)
if [ "$(echo "$expected" | wc -l)" -ne 8 ]; then
  echo "expected eight entry points in entry_points.h, found: $expected" >&2
  exit 1
fi
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib:" >&2
  echo "$actual" >&2
  exit 1
fi
# Nothing that would keep the library mapped after it is unloaded.
if [[ "$(readelf -Ws "$lib")" == *UNIQUE* ]]; then
  echo "$lib has unique symbols, which make it impossible to unload" >&2
  exit 1
fi
