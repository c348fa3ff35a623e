/*
 * Builds the results text from a fixed table of compos. All lines are first gathered in a list:
 * blank lead-in, opening, one block per compo, closing. Only then is each line checked against the
 * font and the strip and appended to the output, so blank, fixed and generated lines pass the same
 * tests. The first line that fails stops the work with a reason.
 */
#include <cstdio>

#include "base/rules.h"
#include "demo.h"

namespace {

struct Entry {
  const char* title;
  const char* group;
  int points;
};

// The order of entries is the ranking: ranks are counted from the position, not worked out from
// the points, so a new entry must be placed by its score.
struct Compo {
  const char* name;
  std::vector<Entry> entries;
};

const std::vector<Compo>& compos() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::vector<Compo> list = {
      {"Oldskool Demo",
       {{"Copper Dreams", "Nordlicht", 412},
        {"Raster Garden", "Pixel Cartel", 377},
        {"Eight Bit Lullaby", "Moss Dwellers", 301},
        {"Borderless", "Kvant", 244},
        {"Vblank Waltz", "Saffron Arc", 190}}},
      {"4k Intro",
       {{"Tiny Furnace", "Hexbloom", 389},
        {"Four Kilo Sky", "Rastafel", 352},
        {"Glass Orchard", "Vektorhaus", 296},
        {"Crumbs", "Null Pointer Club", 211}}},
      {"64k Intro",
       {{"Lantern Tide", "Aurora Forge", 436},
        {"Sunken Engines", "Kvant", 398},
        {"Paper Moons", "Glimmer", 305},
        {"Hollow Signal", "Moss Dwellers", 222}}},
      {"Tracked Music",
       {{"Night Bus to Ordavent", "dj Lumo", 341},
        {"Chip Tea Party", "Sofie^Rastafel", 320},
        {"Square Root of Funk", "Bitwise", 287},
        {"Arpeggio Street", "Toni Nacre", 260},
        {"Bass Lanterns", "kraken", 198}}},
      {"Pixel Graphics",
       {{"Harbour at Dusk", "Mira^Glimmer", 377},
        {"Sixteen Colours", "Ote", 333},
        {"The Old Lighthouse", "Wren", 290},
        {"Fox in the Snow", "Pixel Cartel", 245}}},
      {"Wild",
       {{"Demo on a Toaster", "Heat Sink", 402},
        {"Oscilloscope Ballet", "Lissajous", 366},
        {"Knitted Raytracer", "Wool & Vector", 271}}},
  };
  return list;
}

// Fits ranks up to 20; the longest list in the table has five entries.
const char* ordinal_suffix(int rank) {
  switch (rank) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

}  // namespace

bool demo_results_text(const FontgenImage& font, std::string& text, std::string& error) {
  // The scroll begins with the first line at the band's top, where the fade is
  // nearly black: a band's worth of empty lines first lets the title rise in from
  // the bottom and pass the middle, readable.
  const int band_lines = font.line_height > 0 ? (kBandRows + font.line_height - 1) / font.line_height : 0;
  // The division above rounds up, so a partly filled last line counts: 100 rows at a line height
  // of 16 would give 7 blank lines. A line height of 0 gives none and avoids dividing by zero.
  std::vector<std::string> lines(static_cast<std::size_t>(band_lines));
  for (const char* opening : {"Lumivarna #26 Ordavent", "", "Official results", "", "Thank you all for coming!", "", ""}) {
    lines.push_back(opening);
  }
  for (const Compo& compo : compos()) {
    lines.push_back("--- " + std::string(compo.name) + " ---");
    lines.push_back("");
    // Ranks restart at 1 in each compo. An entry yields two lines, such as "1st  Copper Dreams"
    // and "by Nordlicht - 412 pts", so five entries with heading and blanks take 14 lines.
    int rank = 0;
    for (const Entry& entry : compo.entries) {
      ++rank;
      char buf[128];
      std::snprintf(buf, sizeof buf, "%d%s  %s", rank, ordinal_suffix(rank), entry.title);
      lines.push_back(buf);
      std::snprintf(buf, sizeof buf, "by %s - %d pts", entry.group, entry.points);
      lines.push_back(buf);
    }
    lines.push_back("");
    lines.push_back("");
  }
  for (const char* closing : {"Organised by the Lumivarna crew", "Music, code and pixels",
                              "made for this show", "", "See you at Lumivarna #27!", "", "", ""}) {
    lines.push_back(closing);
  }

  // Whatever the caller had in text is dropped. After a failure it holds the lines before the
  // refused one, without the end mark, so it is usable only when the result is true.
  text.clear();
  for (const std::string& line : lines) {
    // Taking bytes as unsigned keeps values above 127 from turning negative where char is signed.
    for (unsigned char c : line) {
      if (!rules_has_glyph(c)) {
        error = "the results line \"" + line + "\" holds a character without a glyph";
        return false;
      }
    }
    // Measured only after the loop above has found a glyph for each character of the line.
    int width = fontgen_text_width(font, line);
    // A wider line would leave trails beside the strip the scroll restores.
    if (line.size() > static_cast<std::size_t>(kResultsLineChars) || !rules_line_fits_strip(width)) {
      error = "the results line \"" + line + "\" is " + std::to_string(width) +
              " pixels wide; lines must be at most " + std::to_string(kStripWidth);
      return false;
    }
    text += line;
    text += '\n';
  }
  // The end mark is added after the loop, so it does not go through the glyph and width checks.
  text += "[EOF]\n";
  return true;
}
