/*
 * Turns a UTF-8 results text into plain ASCII lines and refuses to write the result while any line
 * has an error. The command checks its arguments, reads the input whole, rules out UTF-16, then
 * takes the text line by line: tabs are expanded, iconv transliterates, and the result is measured
 * against the character limit and, when glyph rectangles were loaded, the strip's width. Empty
 * lines for the lead are added only after that loop, because their number depends on how many the
 * text already has, and the line limit is tested last so that it counts them. Errors are collected
 * along the way, so one run reports them together.
 */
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
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "assets/font.h"
#include "base/rules.h"
#include "base/types.h"
#include "picture/text.h"
#include "grouped.h"
#include "stuffpack_archive.h"

namespace {

// Applied to the line after transliteration, which can be longer than what was typed.
constexpr std::size_t kMaxChars = kResultsLineChars;
// A 16-byte header, then four 32-bit numbers for each glyph: 16 + 96 * 16 = 1552 bytes.
constexpr std::size_t kGlyphFileSize = 16 + kGlyphCount * 16;

const char kTextHelp[] =
    "usage: stuffpack text UTF8FILE [-o FILE] [--glyphs FAN] [--tabs N] [--lead N] [--allow-wide]\n"
    "\n"
    "Turns a results text written in UTF-8 (accented names, typographic quotes and\n"
    "dashes) into the show's 8-bit text. Every character the font has no glyph for is\n"
    "transliterated with the system's iconv tables (o for \xc3\xb8, ss for \xc3\x9f, e for \xc3\xa9,\n"
    "\" for \xe2\x80\x9c, ... for \xe2\x80\xa6); CR LF line ends become LF, a byte-order mark is\n"
    "dropped, and an [EOF] line is added when there is none. Every changed line is\n"
    "shown before and after. A UTF-16 text is refused whole: save it as UTF-8.\n"
    "\n"
    "Each line is checked against the 58 characters the show keeps of a line and,\n"
    "with the glyph rectangles FAN (default data/font.bmp.fan, when it exists),\n"
    "against the 416-pixel strip the scroll restores; the text against the 1000 lines\n"
    "the show reads. With the glyphs, a text that starts with fewer empty lines than\n"
    "fill the 344-row band gets the missing ones in front, so its first line rises in\n"
    "readable.\n"
    "\n"
    "  -o FILE        where to write the text (default data/lmv26.txt)\n"
    "  --glyphs FAN   the font's glyph rectangles, for the width check and the lead\n"
    "  --tabs N       expand tabs into spaces, to every N-th column (the font has no\n"
    "                 glyph for a tab)\n"
    "  --lead N       start the text with at least N empty lines (0: add none)\n"
    "  --allow-wide   write lines wider than the strip all the same (their traces\n"
    "                 stay on the screen to the end of the show)\n"
    "\n"
    "FILE is written only when every line suits the show. Status 0 when it is\n"
    "written, 1 when a line is longer than 58 characters, wider than the strip,\n"
    "holds a character with no transliteration or a control character (a tab among\n"
    "them), or is not UTF-8, when the text has more than 1000 lines, or on a file\n"
    "error; 2 on a usage error.\n";

#ifndef _WIN32
// One UTF-8 sequence's length from its first byte; 0 for a byte no sequence starts with.
std::size_t sequence_length(unsigned char c) {
  // Bytes 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms,
  // and anything above 0xF4 would pass U+10FFFF; these all give 0. The bytes after the first are
  // not looked at here: transliterate has iconv judge the whole sequence.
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
  // The caller needs three cases told apart when the result is empty: valid false means broken
  // UTF-8, mark true means an accent to drop silently, and neither means a character that must be
  // reported.
  mark = false;
  // Validity first: a strict conversion to UTF-32 refuses what is not UTF-8.
  {
    unsigned char out[16];
    char* in = const_cast<char*>(character.data());
    std::size_t in_left = character.size(), out_left = sizeof out;
    char* o = reinterpret_cast<char*>(out);
    // A call with null buffers puts the converter back in its initial state. The same two handles
    // serve every character of a line, so nothing may carry over from the one before.
    iconv(check, nullptr, nullptr, nullptr, nullptr);
    // Exactly one code point must come out: UTF-32LE takes 4 bytes for it and writes no byte-order
    // mark, so 12 of the 16 bytes stay free.
    valid = iconv(check, &in, &in_left, &o, &out_left) != static_cast<std::size_t>(-1) && in_left == 0 &&
            out_left == sizeof out - 4;
    if (!valid) return "";
    // Put together from its little-endian bytes, so the host's byte order does not matter: C3 A9
    // comes out as E9 00 00 00, which is 0xE9.
    const std::uint32_t code = std::uint32_t{out[0]} | std::uint32_t{out[1]} << 8 | std::uint32_t{out[2]} << 16 |
                               std::uint32_t{out[3]} << 24;
    mark = is_combining_mark(code);
    if (mark) return "";
  }
  // A transliteration longer than 64 bytes makes iconv fail and so counts as none.
  char out[64];
  char* in = const_cast<char*>(character.data());
  std::size_t in_left = character.size(), out_left = sizeof out;
  char* o = out;
  iconv(to_ascii, nullptr, nullptr, nullptr, nullptr);
  if (iconv(to_ascii, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) return "";
  // The length comes from how far iconv moved o; the buffer has no NUL at its end.
  std::string ascii(out, static_cast<std::size_t>(o - out));
  // iconv writes "?" for a character it has no transliteration for.
  if (ascii.find('?') != std::string::npos) return "";
  // A question mark the user typed is not lost to the test above: text_from_utf8 copies ASCII
  // itself and calls this function only for bytes from 0x80 up.
  return ascii;
}

#endif

bool read_glyph_widths(const std::string& path, GlyphRect (&rects)[kGlyphCount], std::string& error) {
  StuffBytes bytes;
  if (!stuffpack_read_file(path, bytes, error)) return false;
  // Checked once for the whole table, so the reads below need no bounds test of their own. A
  // longer file is accepted and its tail ignored.
  if (bytes.size() < kGlyphFileSize) {
    error = path + " is " + std::to_string(bytes.size()) + " bytes, shorter than the " +
            std::to_string(kGlyphFileSize) + " of 96 glyph rectangles";
    return false;
  }
  // Reads a signed 32-bit little-endian number at a byte offset; the caller keeps at + 3 inside
  // the file.
  auto i32 = [&](std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                                     std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24);
  };
  for (std::size_t i = 0; i < kGlyphCount; ++i) {
    // Skips the header: glyph 0 starts at byte 16, glyph 1 at byte 32.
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
  // The text stays empty and the problem is set, so a caller that looks at problems cannot take
  // this for a converted empty line.
  TextLine result;
  result.original = line;
  result.problems.push_back("no transliteration tables on Windows");
  return result;
}
#else
// ASCII is copied byte by byte and only longer sequences go through iconv. Problems do not stop
// the work, except for broken UTF-8, so text may hold a partial line: use it only when problems is
// empty. The first call also changes LC_CTYPE for the whole process, since glibc picks its
// transliterations by that locale.
TextLine text_from_utf8(const std::string& line) {
  TextLine result;
  result.original = line;
  // The tables of the C.UTF-8 locale, which every Debian system has; the plain C
  // locale transliterates almost nothing.
  static const bool tables = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  // A line of ASCII alone never needs the tables, so a missing locale is no problem for it.
  const bool plain = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!tables && !plain) result.problems.push_back("the system lacks the C.UTF-8 locale, whose tables transliterate");
  iconv_t to_ascii = iconv_open("ASCII//TRANSLIT", "UTF-8");
  iconv_t check = iconv_open("UTF-32LE", "UTF-8");
  // iconv_open reports failure as -1, not null. Either handle may have opened without the other,
  // so each is closed on its own condition.
  if (to_ascii == reinterpret_cast<iconv_t>(-1) || check == reinterpret_cast<iconv_t>(-1)) {
    result.problems.push_back("the system's iconv cannot convert UTF-8 to ASCII");
    if (to_ascii != reinterpret_cast<iconv_t>(-1)) iconv_close(to_ascii);
    if (check != reinterpret_cast<iconv_t>(-1)) iconv_close(check);
    return result;
  }
  // Counts characters, not bytes, and is raised before use, so messages number from 1.
  std::size_t column = 0;
  // Control codes are told once a line: a tab with its fix, the others by their first place.
  std::size_t first_tab = 0, tab_count = 0, first_control = 0, control_count = 0;
  unsigned char control = 0;
  for (std::size_t at = 0; at < line.size();) {
    const unsigned char c = static_cast<unsigned char>(line[at]);
    ++column;
    if (c < 0x80) {
      // Tabs and control codes are not copied into text; they are only counted here and reported
      // after the loop.
      if (c == '\t') {
        if (tab_count++ == 0) first_tab = column;
      } else if (c < 32 || c == 127) {
        if (control_count++ == 0) {
          first_control = column;
          control = c;
        }
      } else {
        result.text += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    const std::size_t length = sequence_length(c);
    // substr stops at the end of the line, so a sequence cut off there arrives short and fails the
    // validity check. A byte that starts no sequence is taken alone, just to be reported.
    const std::string character = line.substr(at, length ? length : 1);
    bool valid = false, mark = false;
    // With length 0 transliterate is not called and valid stays false, which leads to the same
    // report.
    const std::string ascii = length ? transliterate(to_ascii, check, character, valid, mark) : "";
    if (!valid) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02X", c);
      result.problems.push_back("not UTF-8 at character " + std::to_string(column) + " (byte " + byte +
                                "); save the text as UTF-8");
      // Past a broken byte there is no sure place to go on from, so the rest of the line is left
      // unread. The handles are still closed below.
      break;
    }
    // An accent of its own also gives an empty string but is no problem: in "e" followed by U+0301
    // the letter has already been copied, and the accent only sets changed.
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
  if (tab_count > 0) {
    const std::string more = tab_count > 1 ? " and " + std::to_string(tab_count - 1) + " more" : "";
    result.problems.push_back("a tab (character " + std::to_string(first_tab) + more +
                              "), which the font has no glyph for; expand tabs into spaces with "
                              "`stuffpack text --tabs 8 FILE` (or `expand -t 8 FILE`)");
  }
  if (control_count > 0) {
    result.problems.push_back("character " + std::to_string(first_control) + " is the control code " +
                              std::to_string(control) +
                              (control_count > 1 ? " (and " + std::to_string(control_count - 1) + " more control codes)"
                                                 : std::string()) +
                              ", which the font has no glyph for");
  }
  if (result.text.size() > kMaxChars) {
    result.problems.push_back("it has " + std::to_string(result.text.size()) + " characters; the show keeps " +
                              std::to_string(kMaxChars) + " of a line");
  }
  return result;
}
#endif

// The result starts with a verb, so that the caller can put the subject in front. A height below 1
// means no usable font size, and then there is nothing to advise.
std::string text_lead_in_advice(std::uint32_t empty, int line_height) {
  if (line_height < 1) return "";
  const std::uint32_t needed = text_lead_needed(line_height);
  if (empty >= needed) return "";
  return "starts with " + std::to_string(empty) + " empty line" + (empty == 1 ? "" : "s") + "; with this font's " +
         std::to_string(line_height) + "-row lines, " + std::to_string(needed) + " empty lines fill the " +
         std::to_string(kBandRows) +
         "-row band, so the first line rises in from the bottom where it can be read (the scroll starts with the "
         "first line at the band's top, where it is faded nearly black)";
}

// An empty line counts as blank; a tab does not.
bool text_line_blank(const char* line) { return line[std::strspn(line, " \r")] == '\0'; }

#ifdef _WIN32
bool text_is_utf8(const std::string& bytes) {
  // Checked in pieces that end on a sequence's start, as MultiByteToWideChar takes an int.
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Pieces of at most 16 MiB, well inside an int.
    std::size_t end = std::min(bytes.size(), at + (std::size_t{1} << 24));
    while (end < bytes.size() && end > at && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    // Stepping back reached the start of the piece, so it held nothing but continuation bytes;
    // going on would never advance.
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
// Converts only to see whether iconv objects; the output is thrown away. An empty text passes.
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
    // E2BIG only means that the 4096 bytes are full: in and in_left have moved on, and the next
    // round continues from there. Any other error, a sequence cut off at the end included, means
    // the bytes are not UTF-8.
    if (iconv(check, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1)) ok = errno == E2BIG;
  }
  iconv_close(check);
  return ok;
}
#endif

std::string text_utf16_kind(const std::string& bytes) {
  if (bytes.size() >= 2) {
    const unsigned char a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
    // Neither 0xFF nor 0xFE can occur in UTF-8, so this pair cannot be mistaken for it.
    if (a == 0xFF && b == 0xFE) return "UTF-16 (little-endian, with a byte-order mark)";
    if (a == 0xFE && b == 0xFF) return "UTF-16 (big-endian, with a byte-order mark)";
  }
  // Without a mark: the Latin letters of UTF-16 each have a zero byte beside them,
  // always on the same side; a file of zero bytes alone has them on both.
  const std::size_t pairs = std::min<std::size_t>(bytes.size() / 2, 4096);
  // Needed for more than certainty: with no pairs at all, 0 * 2 >= 0 and 0 * 10 <= 0 both hold,
  // and an empty file would be called UTF-16.
  if (pairs < 2) return "";
  std::size_t zero_even = 0, zero_odd = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    zero_even += bytes[2 * i] == '\0';
    zero_odd += bytes[2 * i + 1] == '\0';
  }
  // At least half the pairs on one side and at most a tenth on the other. "Hi" and a line feed in
  // little-endian form give 3 pairs with zero_odd 3 and zero_even 0, so it is recognised; plain
  // ASCII has no zeros and fails the first test.
  const auto most = [&](std::size_t n) { return n * 2 >= pairs; };
  const auto few = [&](std::size_t n) { return n * 10 <= pairs; };
  if (most(zero_odd) && few(zero_even)) return "UTF-16 (little-endian)";
  if (most(zero_even) && few(zero_odd)) return "UTF-16 (big-endian)";
  return "";
}

// stop must be at least 1, as it divides below; the command calls this only when tabs is above 0.
std::string text_expand_tabs(const std::string& line, int stop) {
  std::string out;
  std::size_t column = 0;
  for (const char ch : line) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t') {
      // Always moves on by at least one column: with stops of 8, a tab at column 3 becomes 5
      // spaces, and one at column 8 becomes 8.
      const std::size_t to = (column / static_cast<std::size_t>(stop) + 1) * static_cast<std::size_t>(stop);
      out.append(to - column, ' ');
      column = to;
      continue;
    }
    out += ch;
    if ((c & 0xC0) != 0x80) ++column;  // a UTF-8 character counts once, at its first byte
  }
  return out;
}

// Rounds up, so a partly covered row counts: 344 rows need 18 lines of 20 rows, but exactly 8 of
// 43. The 0 for a height below 1 also serves the command when it has no glyphs.
std::uint32_t text_lead_needed(int line_height) {
  if (line_height < 1) return 0;
  return static_cast<std::uint32_t>((kBandRows + line_height - 1) / line_height);
}

namespace {

// Takes the whole argument or nothing: "8x", an empty string and a number too big for long are
// refused, and out is then left as it was. errno is cleared first because strtol sets it only on
// failure. The range is tested on the long, before it is narrowed to int.
bool parse_count(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

// A line as a user may recognise it in a message: printable, not too long.
std::string text_quoted(const std::string& line) {
  // Cuts by bytes, which could split a UTF-8 character; the callers here pass converted text,
  // where each character is one byte.
  std::string shown = line.size() > 60 ? line.substr(0, 57) + "..." : line;
  return "\"" + shown + "\"";
}

}  // namespace

int stuffpack_text_command(int argc, char** argv) {
  std::string input, output = std::string(kDataFolder) + "/" + kTextAsset, glyphs;
  bool glyphs_given = false, allow_wide = false;
  // tabs 0 means tabs are left in, and each line holding one becomes an error. lead -1 means the
  // option was not given, which differs from 0, where the user asks for no added lines.
  int tabs = 0, lead = -1;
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
    } else if (arg == "--tabs" || arg == "--lead") {
      int& value = arg == "--tabs" ? tabs : lead;
      // 0 is refused for --tabs because it would divide by zero and already stands for the option
      // not being given.
      const int low = arg == "--tabs" ? 1 : 0;
      if (i + 1 >= argc || !parse_count(argv[i + 1], low, kResultsMaxLines, value)) {
        std::fprintf(stderr, "stuffpack: %s needs a number from %d to %d\n\n%s", arg.c_str(), low, kResultsMaxLines,
                     kTextHelp);
        return 2;
      }
      ++i;
    } else if (arg == "--allow-wide") {
      // Lets only the width pass; every other error still prevents writing.
      allow_wide = true;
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
  // Placed after the argument loop, so --help and usage errors behave the same on Windows.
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
  // Left unset until read_glyph_widths fills it; each use below depends on have_glyphs.
  GlyphRect rects[kGlyphCount];
  bool have_glyphs = false;
  std::error_code ec;
  const std::string loose_glyphs = std::string(kDataFolder) + "/" + kGlyphsAsset;
  // A missing default file only turns the width check off, while a file named with --glyphs must
  // be readable or the command fails. With ec given, exists reports trouble as false instead of
  // throwing.
  if (!glyphs_given && std::filesystem::exists(loose_glyphs, ec)) glyphs = loose_glyphs;
  if (!glyphs.empty()) {
    if (!read_glyph_widths(glyphs, rects, error)) {
      std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
      return 1;
    }
    have_glyphs = true;
  }

  std::string text(bytes.begin(), bytes.end());
  // Read line by line as UTF-8, UTF-16 would give an error for every character.
  const std::string utf16 = text_utf16_kind(text);
  if (!utf16.empty()) {
    std::printf("  error: %s is %s: this text is UTF-16; save it as UTF-8 (an editor's \"Save as\" offers the "
                "encoding) and run stuffpack text again\n",
                input.c_str(), utf16.c_str());
    std::printf("stuffpack: %s not written: 1 error\n", output.c_str());
    return 1;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    text.erase(0, 3);
    std::printf("  dropped the byte-order mark\n");
  }
  // One glyph's height stands for every line's. Without glyphs it is 0, and text_lead_needed then
  // asks for no lines.
  const int line_height = have_glyphs ? rects[33].bottom - rects[33].top : 0;
  bool crlf = false, has_marker = false, leading = true;
  std::uint32_t empty_first = 0;
  int errors = 0, warnings = 0, changed = 0;
  std::vector<std::string> error_lines;  // told a few of each kind, then counted
  std::vector<std::string> lines;        // the show's lines, before the marker
  std::size_t number = 0;
  // A last line without a line feed still counts, while a final line feed starts no further line:
  // "a\\nb\\n" gives two lines.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    ++number;
    // Takes off one CR only; another one before it stays and is reported as a control code.
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
      crlf = true;
    }
    // Must come before the conversion, which reports tabs instead of copying them. The spaces then
    // count towards the line's length and width.
    if (tabs > 0) line = text_expand_tabs(line, tabs);
    TextLine converted = text_from_utf8(line);
    if (converted.changed) {
      ++changed;
      std::printf("  line %zu: \"%s\" -> \"%s\"\n", number, line.c_str(), converted.text.c_str());
    }
    // Each problem counts as an error, so one line can add several to the total.
    for (const std::string& p : converted.problems) {
      error_lines.push_back("line " + std::to_string(number) + ": " + p);
      ++errors;
    }
    // The start of the marker is enough. Whatever follows it is not read or checked, and the
    // marker itself is not kept, since a fresh one is written at the end.
    if (converted.text.rfind("[EOF", 0) == 0) {
      has_marker = true;
      break;
    }
    // A line with problems may lack characters, so its width would mislead.
    if (have_glyphs && converted.problems.empty()) {
      const int width = text_width(converted.text.c_str(), rects);
      if (!rules_line_fits_strip(width)) {
        const std::string what = "line " + std::to_string(number) + " is " + std::to_string(width) +
                                 " pixels wide in " + glyphs + ", wider than the " + std::to_string(kStripWidth) +
                                 "-pixel strip: it leaves traces beside the strip that stay on the screen to the "
                                 "end of the show (" + text_quoted(converted.text) + ")";
        if (allow_wide) {
          std::printf("  warning: %s\n", what.c_str());
          ++warnings;
        } else {
          error_lines.push_back(what + "; shorten it, or take a smaller font (--allow-wide writes it all the same)");
          ++errors;
        }
      }
    }
    // Only the unbroken run of blank lines at the top counts; the first line that shows something
    // ends it for good.
    if (leading && text_line_blank(converted.text.c_str())) {
      ++empty_first;
    } else {
      leading = false;
    }
    lines.push_back(converted.text);
  }
  // Told only now, after the changed lines and width warnings, which are printed as the loop meets
  // them.
  grouped_tell(error_lines, [](const std::string& line) { std::printf("  error: %s\n", line.c_str()); });

  // The empty lines in front: as many as asked, else as many as the font needs.
  std::uint32_t added = 0;
  const std::uint32_t needed = text_lead_needed(line_height);
  // --lead is a minimum, so empty lines already there are counted and none are removed: with
  // --lead 5 and 2 present, 3 are added. Without the option the font decides: 18 needed and 2
  // present adds 16.
  if (lead >= 0 && empty_first < static_cast<std::uint32_t>(lead)) {
    added = static_cast<std::uint32_t>(lead) - empty_first;
    std::printf("  added %u empty line%s in front, for the %d asked (--lead)\n", added, added == 1 ? "" : "s", lead);
  } else if (lead < 0 && have_glyphs && empty_first < needed) {
    added = needed - empty_first;
    std::printf("  added %u empty line%s in front: the text started with %u, and with this font's %d-row lines %u "
                "fill the %d-row band, so the first line rises in from the bottom where it can be read (--lead 0 "
                "adds none)\n",
                added, added == 1 ? "" : "s", empty_first, line_height, needed, kBandRows);
  } else if (lead >= 0 && have_glyphs && static_cast<std::uint32_t>(lead) < needed && empty_first < needed) {
    std::printf("  warning: the text %s\n", text_lead_in_advice(empty_first, line_height).c_str());
    ++warnings;
  }
  // Done before the limit is tested, as the added lines use up some of the lines the show reads.
  lines.insert(lines.begin(), added, std::string());

  // The show reads at most so many lines: refuse what it would cut, naming the lines lost.
  if (lines.size() > static_cast<std::size_t>(kResultsMaxLines)) {
    const std::size_t first_lost = kResultsMaxLines - added + 1;  // in the file as written
    const std::size_t last = lines.size() - added;
    const std::string extra = added > 0 ? " with the " + std::to_string(added) + " empty lines added in front" : "";
    std::printf("  error: the text has %zu lines%s; the show reads the first %d and would never show lines %zu to "
                "%zu (the first: %s); shorten the text to %d lines before [EOF], the empty ones in front included\n",
                lines.size(), extra.c_str(), kResultsMaxLines, first_lost, last,
                text_quoted(lines[kResultsMaxLines]).c_str(), kResultsMaxLines);
    ++errors;
  }
  if (crlf) std::printf("  CR LF line ends became LF\n");
  if (!has_marker) std::printf("  added the [EOF] line that ends the text\n");
  if (!have_glyphs) std::printf("  no glyph rectangles (--glyphs FAN): line widths not checked\n");
  // The only way out for errors in the text after the loop, and it comes before anything is
  // written, so an existing output file keeps its content.
  if (errors > 0) {
    std::printf("stuffpack: %s not written: %d error%s\n", output.c_str(), errors, errors == 1 ? "" : "s");
    return 1;
  }
  std::string out;
  // Each line gets a plain LF whatever the input used, and the marker is written whether or not
  // the input had one.
  for (const std::string& line : lines) out += line + "\n";
  out += "[EOF]\n";
  StuffBytes written(out.begin(), out.end());
  if (!stuffpack_write_file(output, written, error)) {
    std::fprintf(stderr, "stuffpack: %s\n", error.c_str());
    return 1;
  }
  // The line count includes the empty lines added in front but not the marker.
  std::printf("stuffpack: wrote %s: %zu lines, %d changed by transliteration, %d warning%s\n", output.c_str(),
              lines.size(), changed, warnings, warnings == 1 ? "" : "s");
  return 0;
}
