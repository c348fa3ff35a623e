#!/usr/bin/env bash
# The benchmarks are built and each runs once, briefly; no time is looked at.
# show-memory also holds the show to allocating nothing once frames are presented.
set -euo pipefail
bin="$SHOW_BIN_DIR"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

brief=(--benchmark_min_time=0.001 --benchmark_format=csv)
# Every benchmark reports a time and none reports an error (a converter whose
# output differs from SDL's reports one).
check_csv() {
  awk -F, 'NR > 1 { n++; if ($9 == "true") { print "error in " $1 ": " $10; bad = 1 } }
           END { if (n == 0) { print "no results"; bad = 1 } exit bad }' "$1"
}
"$bin/bench_frame" "${brief[@]}" >"$work/frame.csv"
check_csv "$work/frame.csv"
for name in fade_copy restore_strip copy_tile clear_band text_line convert_24 convert_565 \
            convert_555 convert_32 scroll_frame; do
  grep -q "^\"$name/ours\"" "$work/frame.csv" || { echo "no result for $name" >&2; exit 1; }
done
for program in bench_jpeg bench_render; do
  "$bin/$program" "${brief[@]}" >"$work/$program.csv"
  check_csv "$work/$program.csv"
done

# The plot is a PNG.
printf 'one 0.5 1.1\ntwo 2 1.3\n' >"$work/ratios.txt"
"$bin/bench-plot" "$work/ratios.txt" /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$work/ratios.png"
[ "$(head -c 8 "$work/ratios.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]

bash -n "$SHOW_SOURCE_DIR/scripts/bench"

# Sanitizer builds have no show-memory (their allocator is the sanitizer's).
if [ -x "$bin/show-memory" ]; then
  "$bin/make-demo-assets" "$work/demo" >/dev/null
  (cd "$work/demo" && "$bin/show-memory") >"$work/memory.txt"
  grep -qx 'exit_status 0' "$work/memory.txt"
  frames=$(awk '$1 == "frames" { print $2 }' "$work/memory.txt")
  [ "$frames" -gt 100 ] || { echo "only $frames frames" >&2; exit 1; }
  grep -qx 'allocations_after_first_frame 0' "$work/memory.txt" ||
    { echo "the show allocates while presenting frames:" >&2; cat "$work/memory.txt" >&2; exit 1; }
fi
