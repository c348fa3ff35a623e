#!/usr/bin/env bash
# The audio library exports exactly its eight entry points, with C names.
set -euo pipefail
lib="$SHOW_BIN_DIR/libshow_audio.so"
expected="BASS_ChannelGetPosition
BASS_ChannelIsActive
BASS_Free
BASS_Init
BASS_Start
BASS_StreamCreateFile
BASS_StreamGetLength
BASS_StreamPlay"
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
