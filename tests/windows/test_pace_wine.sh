#!/usr/bin/env bash
# The presents under Wine keep to the display's refresh rate, run by with-wine: the
# packaged show.exe in an 800x600 virtual desktop (Wine gives its modes 60 Hz) with
# Wine's own trace of ddraw.dll on, which logs every Lock of the primary surface with
# Wine's clock; over the fade-in and the scroll's first seconds the presents per
# second must stay within 60 + 10%. Unpaced, the show presents a few hundred a second.
# A machine that holds the show up only lowers the count.
#   test_pace_wine.sh PACKAGE_DIR
set -uo pipefail

package=$(cd "$1" && pwd)
work=${WINE_WORK:?run me with with-wine}
limit=66

. "$(dirname "$0")/wine_desktop.sh"
wine_desktop_open

show=$work/pace
mkdir -p "$show"
cp "$package/show.exe" "$show/"
cp -r "$package/data" "$show/"

trace=$work/pace-trace.log
(cd "$show" && WINEDEBUG=+timestamp,+ddraw exec wine show.exe >"$work/pace.out" 2>"$trace") &
pid=$!
for _ in $(seq 1 150); do
  [ -f "$show/sound.dll" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if [ ! -f "$show/sound.dll" ]; then
  echo "FAIL: the show did not start: $(grep -v ':trace:' "$trace" | head -c 300)"
  kill -KILL "$pid" 2>/dev/null
  exit 1
fi
# The fade-in (3 s) and 5 s of the scroll.
sleep 8
kill -0 "$pid" 2>/dev/null || { echo "FAIL: the show ended early: $(grep -v ':trace:' "$trace" | tail -c 300)"; exit 1; }
kill -KILL "$pid" 2>/dev/null
wait "$pid" 2>/dev/null

# Wine's timestamps are seconds with milliseconds; the first second (the first
# frames, the vertical blank's probe) is left out.
grep ':trace:ddraw:ddraw_surface1_Lock ' "$trace" | awk -F: -v limit="$limit" '
  { t[n++] = $1 + 0 }
  END {
    if (n < 2) { print "FAIL: no presents in the trace (" n ")"; exit 1 }
    from = 0
    while (from < n && t[from] < t[0] + 1) from++
    span = t[n - 1] - t[from]
    if (span < 4) { printf "FAIL: presents over %.2f s only (%d in all)\n", span, n; exit 1 }
    # The most presents in any one second of Wine clock, beside the average.
    most = 0
    j = from
    for (i = from; i < n; i++) {
      while (t[i] - t[j] >= 1) j++
      if (i - j + 1 > most) most = i - j + 1
    }
    rate = (n - 1 - from) / span
    printf "%d presents over %.2f s: %.1f a second, at most %d in one second (limit %d)\n",
      n - from, span, rate, most, limit
    if (rate > limit || most > limit) { print "FAIL: the presents outrun the display"; exit 1 }
    print "the presents keep to the display'"'"'s refresh rate"
  }'
