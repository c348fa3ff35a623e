// `stuffpack text`: a results text written in UTF-8 turned into the show's 8-bit text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What became of one line.
struct TextLine {
  std::string text;       // the show's bytes, codes 32 to 126
  std::string original;   // the line as written (UTF-8, without its line end)
  bool changed = false;   // transliterated or had characters dropped
  std::vector<std::string> problems;  // what keeps it from the show as it is
};

// Transliterates one line of UTF-8 into codes 32 to 126 with iconv's tables.
// Problems: not UTF-8, a control character, a character without a transliteration.
TextLine text_from_utf8(const std::string& line);

// Whether bytes are UTF-8 throughout (checked with iconv).
bool text_is_utf8(const std::string& bytes);

// "UTF-16 (little-endian, ...)" when bytes look like UTF-16 (a byte-order mark, or
// a zero byte beside nearly every character), else "".
std::string text_utf16_kind(const std::string& bytes);

// Tabs into spaces, to the next multiple of `stop` characters (UTF-8 characters
// counted, not bytes).
std::string text_expand_tabs(const std::string& line, int stop);

// The empty lines the font's lines need in front to fill the band.
std::uint32_t text_lead_needed(int line_height);

// The scroll starts with a text's first line at the band's top, where the fade is
// nearly black: a band's worth of empty lines first lets it rise in from below.
// The advice for a text that starts with `empty` of them in lines `line_height`
// rows high, or "" when it has enough.
std::string text_lead_in_advice(std::uint32_t empty, int line_height);

// Lines of spaces, or of a CR alone, show nothing either.
bool text_line_blank(const char* line);

// The command: stuffpack text UTF8FILE [-o FILE] [--glyphs FAN] [--tabs N] [--lead N] [--allow-wide].
int stuffpack_text_command(int argc, char** argv);
