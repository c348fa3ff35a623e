#include "text_utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "assets/font.h"
#include "base/types.h"
#include "picture/text.h"
#include "stuffpack_archive.h"

namespace {

constexpr std::size_t kMaxChars = kResultsLineChars;
constexpr std::size_t kGlyphFileSize = 16 + kGlyphCount * 16;

const char kTextHelp[] =
    "usage: stuffpack text UTF8FILE [-o FILE] [--glyphs FAN]\n"
    "\n"
    "Turns a results text written in UTF-8 (accented names, typographic quotes and\n"
    "dashes) into the show's 8-bit text. Every character the font has no glyph for is\n"
    "transliterated with the system's iconv tables (o for \xc3\xb8, ss for \xc3\x9f, e for \xc3\xa9,\n"
    "\" for \xe2\x80\x9c, ... for \xe2\x80\xa6); CR LF line ends become LF, a byte-order mark is\n"
    "dropped, and an [EOF] line is added when there is none. Every changed line is\n"
    "shown before and after.\n"
    "\n"
    "Each line is checked against the 58 characters the show keeps of a line and,\n"
    "with the glyph rectangles FAN (default data/font.bmp.fan, when it exists),\n"
    "against the 416-pixel strip the scroll restores, and the text against the empty\n"
    "lines it needs in front to rise in readable (344 rows' worth).\n"
    "\n"
    "  -o FILE        where to write the text (default data/lmv26.txt)\n"
    "  --glyphs FAN   the font's glyph rectangles, for the width check\n"
    "\n"
    "FILE is written only when every line suits the show. Status 0 when it is\n"
    "written (wide lines are warnings), 1 when a line is longer than 58 characters,\n"
    "holds a character with no transliteration or a control character, or is not\n"
    "UTF-8, or on a file error; 2 on a usage error.\n";

#ifndef _WIN32
// One UTF-8 sequence's length from its first byte; 0 for a byte no sequence starts with.
std::size_t sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Accents written as characters of their own after their letter (decomposed text):
// the letter alone is their transliteration.
bool is_combining_mark(std::uint32_t code) {
  return (code >= 0x300 && code <= 0x36F) || (code >= 0x1AB0 && code <= 0x1AFF) ||
         (code >= 0x1DC0 && code <= 0x1DFF) || (code >= 0x20D0 && code <= 0x20FF) ||
         (code >= 0xFE20 && code <= 0xFE2F);
}

// The ASCII iconv makes of one character (a whole UTF-8 sequence): empty when it
// has none, when the sequence is not UTF-8 (told apart by valid), or when it is an
// accent of its own (mark), which goes.
std::string transliterate(iconv_t to_ascii, iconv_t check, const std::string& character, bool& valid,
                          bool& mark) {
  mark = false;
  // Validity first: a strict conversion to UTF-32 refuses what is not UTF-8.
  {
    unsigned char out[16];
    char* in = const_cast<char*>(character.data());
    std::size_t in_left = character.size(), out_left = sizeof out;
    char* o = reinterpret_cast<char*>(out);
    iconv(check, nullptr, nullptr, nullptr, nullptr);
    valid = iconv(check, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1) && in_left == 0 &&
            out_left == sizeof out - 4;
    if (!valid) return "";
    const std::uint32_t code = std::uint32_t{out[0]} | std::uint32_t{out[1]} << 8 | std::uint32_t{out[2]} << 16 |
                               std::uint32_t{out[3]} << 24;
    mark = is_combining_mark(code);
    if (mark) return "";
  }
  char out[64];
  char* in = const_cast<char*>(character.data());
  std::size_t in_left = character.size(), out_left = sizeof out;
  char* o = out;
  iconv(to_ascii, nullptr, nullptr, nullptr, nullptr);
  if (iconv(to_ascii, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) return "";
  std::string ascii(out, static_cast<std::size_t>(o - out));
  // iconv writes "?" for a character it has no transliteration for.
  if (ascii.find('?') != std::string::npos) return "";
  return ascii;
}

#endif

bool read_glyph_widths(const std::string& path, GlyphRect (&rects)[kGlyphCount], std::string& error) {
  StuffBytes bytes;
  if (!stuffpack_read_file(path, bytes, error)) return false;
  if (bytes.size() < kGlyphFileSize) {
    error = path + " is " + std::to_string(bytes.size()) + " bytes, shorter than the " +
            std::to_string(kGlyphFileSize) + " of 96 glyph rectangles";
    return false;
  }
  auto i32 = [&](std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                     std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24);
  };
  for (std::size_t i = 0; i < kGlyphCount; ++i) {
    const std::size_t at = 16 + 16 * i;
    rects[i] = GlyphRect{i32(at), i32(at + 4), i32(at + 8), i32(at + 12)};
  }
  return true;
}

}  // namespace

#ifdef _WIN32
// Windows has no iconv and its own tables transliterate differently: the command
// refuses to run there (stuffpack_text_command).
TextLine text_from_utf8(const std::string& line) {
  TextLine result;
  result.original = line;
  result.problems.push_back("no transliteration tables on Windows");
  return result;
}
#else
TextLine text_from_utf8(const std::string& line) {
  TextLine result;
  result.original = line;
  // The tables of the C.UTF-8 locale, which every Debian system has; the plain C
  // locale transliterates almost nothing.
  static const bool tables = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!tables && !plain) result.problems.push_back("the system lacks the C.UTF-8 locale, whose tables transliterate");
  iconv_t to_ascii = iconv_open("ASCII//TRANSLIT", "UTF-8");
  iconv_t check = iconv_open("UTF-32LE", "UTF-8");
  if (to_ascii == reinterpret_cast<iconv_t>(-1) || check == reinterpret_cast<iconv_t>(-1)) {
    result.problems.push_back("the system's iconv cannot convert UTF-8 to ASCII");
    if (to_ascii != reinterpret_cast<iconv_t>(-1)) iconv_close(to_ascii);
    if (check != reinterpret_cast<iconv_t>(-1)) iconv_close(check);
    return result;
  }
  std::size_t column = 0;
  for (std::size_t at = 0; at < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[at]);
    ++column;
    if (c < 0x80) {
      if (c < 32 || c == 127) {
        result.problems.push_back("character " + std::to_string(column) + " is the control code " +
                                  std::to_string(c) + ", which the font has no glyph for");
      } else {
        result.text += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(c);
    const std::string character = line.substr(at, length ? length : 1);
    bool valid = false, mark = false;
    const std::string ascii = length ? transliterate(to_ascii, check, character, valid, mark) : "";
    if (!valid) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", c);
      result.problems.push_back("not UTF-8 at character " + std::to_string(column) + " (byte " + byte +
                                "); save the text as UTF-8");
      break;
    }
    if (ascii.empty() && !mark) {
      result.problems.push_back("\"" + character + "\" (character " + std::to_string(column) +
                                ") has no transliteration into the font's characters");
    }
    result.text += ascii;
    result.changed = true;
    at += length;
  }
  iconv_close(to_ascii);
  iconv_close(check);
  if (result.text.size() > kMaxChars) {
    result.problems.push_back("it has " + std::to_string(result.text.size()) + " characters; the show keeps " +
                              std::to_string(kMaxChars) + " of a line");
  }
  return result;
}
#endif

std::string text_lead_in_advice(std::uint32_t empty, int line_height) {
  if (line_height < 1) return "";
  const std::uint32_t needed = static_cast<std::uint32_t>((kBandRows + line_height - 1) / line_height);
  if (empty >= needed) return "";
  return "starts with " + std::to_string(empty) + " empty line" + (empty == 1 ? "" : "s") + "; with this font's " +
         std::to_string(line_height) + "-row lines, " + std::to_string(needed) + " empty lines fill the " +
         std::to_string(kBandRows) +
         "-row band, so the first line rises in from the bottom where it can be read (the scroll starts with the "
         "first line at the band's top, where it is faded nearly black)";
}

bool text_line_blank(const char* line) { return line[std::strspn(line, " \r")] == '\0'; }

#ifdef _WIN32
bool text_is_utf8(const std::string& bytes) {
  // Checked in pieces that end on a sequence's start, as MultiByteToWideChar takes an int.
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end = std::min(bytes.size(), at + (std::size_t{1} << 24));
    while (end < bytes.size() && end > at && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    if (end == at) return false;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data() + at, static_cast<int>(end - at), nullptr,
                            0) == 0) {
      return false;
    }
    at = end;
  }
  return true;
}
#else
bool text_is_utf8(const std::string& bytes) {
  iconv_t check = iconv_open("UTF-32LE", "UTF-8");
  if (check == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool ok = true;
  while (ok && in_left > 0) {
    char out[4096];
    char* o = out;
    std::size_t out_left = sizeof out;
    if (iconv(check, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1)) ok = errno == E2BIG;
  }
  iconv_close(check);
  return ok;
}
#endif

int stuffpack_text_command(int argc, char** argv) {
  std::string input, output = "data/lmv26.txt", glyphs;
  bool glyphs_given = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kTextHelp, stdout);
      return 0;
    } else if (arg == "-o" || arg == "--glyphs") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "stuffpack: %s needs a file\n\n%s", arg.c_str(), kTextHelp);
        return 2;
      }
      (arg == "-o" ? output : glyphs) = argv[++i];
      if (arg == "--glyphs") glyphs_given = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "stuffpack: unknown option %s\n\n%s", arg.c_str(), kTextHelp);
      return 2;
    } else if (input.empty()) {
      input = arg;
    } else {
      std::fprintf(stderr, "stuffpack: text takes one input file\n\n%s", kTextHelp);
      return 2;
    }
  }
  if (input.empty()) {
    std::fprintf(stderr, "stuffpack: text needs a UTF-8 file\n\n%s", kTextHelp);
    return 2;
  }

#ifdef _WIN32
  std::fprintf(stderr,
               "stuffpack: text is not available on Windows: it transliterates with the iconv tables of a Linux "
               "system, which Windows lacks; run stuffpack text on Linux\n");
  return 1;
#endif
  std::string error;
  StuffBytes bytes;
  if (!stuffpack_read_file(input, bytes, error)) {
    std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
    return 1;
  }
  GlyphRect rects[kGlyphCount];
  bool have_glyphs = false;
  std::error_code ec;
  if (!glyphs_given && std::filesystem::exists("data/font.bmp.fan", ec)) glyphs = "data/font.bmp.fan";
  if (!glyphs.empty()) {
    if (!read_glyph_widths(glyphs, rects, error)) {
      std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
      return 1;
    }
    have_glyphs = true;
  }

  std::string text(bytes.begin(), bytes.end());
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    text.erase(0, 3);
    std::printf("  dropped the byte-order mark\n");
  }
  bool crlf = false, has_marker = false, leading = true;
  std::uint32_t empty_first = 0;
  int errors = 0, warnings = 0, changed = 0;
  std::string out;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      crlf = true;
    }
    TextLine converted = text_from_utf8(line);
    if (converted.changed) {
      ++changed;
      std::printf("  line %zu: \"%s\" -> \"%s\"\n", number, line.c_str(), converted.text.c_str());
    }
    for (const std::string& p : converted.problems) {
      std::printf("  error: line %zu: %s\n", number, p.c_str());
      ++errors;
    }
    if (converted.text.rfind("[EOF", 0) == 0) {
      has_marker = true;
      out += converted.text + "\n";
      break;
    }
    if (have_glyphs && converted.problems.empty()) {
      const int width = text_width(converted.text.c_str(), rects);
      if (!rules_line_fits_strip(width)) {
        std::printf("  warning: line %zu is %d pixels wide in %s, wider than the %d-pixel strip: it "
                    "leaves trails beside it (\"%s\")\n",
                    number, width, glyphs.c_str(), kStripWidth, converted.text.c_str());
        ++warnings;
      }
    }
    if (leading && text_line_blank(converted.text.c_str())) {
      ++empty_first;
    } else {
      leading = false;
    }
    out += converted.text + "\n";
  }
  if (have_glyphs) {
    const std::string advice = text_lead_in_advice(empty_first, rects[33].bottom - rects[33].top);
    if (!advice.empty()) {
      std::printf("  warning: the text %s\n", advice.c_str());
      ++warnings;
    }
  }
  if (crlf) std::printf("  CR LF line ends became LF\n");
  if (!has_marker) {
    out += "[EOF]\n";
    std::printf("  added the [EOF] line that ends the text\n");
  }
  if (!have_glyphs) std::printf("  no glyph rectangles (--glyphs FAN): line widths not checked\n");
  if (errors > 0) {
    std::printf("stuffpack: %s not written: %d error%s\n", output.c_str(), errors, errors == 1 ? "" : "s");
    return 1;
  }
  StuffBytes written(out.begin(), out.end());
  if (!stuffpack_write_file(output, written, error)) {
    std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
    return 1;
  }
  std::printf("stuffpack: wrote %s: %zu lines, %d changed by transliteration, %d warning%s\n", output.c_str(),
              number - (has_marker ? 1 : 0), changed, warnings, warnings == 1 ? "" : "s");
  return 0;
}
