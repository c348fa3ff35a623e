#include "check_dir.h"
#include "pe_exports.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "assets/archive.h"
#include "assets/file_kind.h"
#include "assets/font.h"
#include "assets/jpeg.h"
#include "audio/decode.h"
#include "audio/entry_points.h"
#include "base/reason.h"
#include "base/rules.h"
#include "base/types.h"
#include "picture/text.h"
#include "platform/files.h"
#include "platform/win32.h"
#include "show_folder.h"
#include "stuffpack_archive.h"
#include "grouped.h"
#include "text_utf8.h"

namespace {

constexpr std::size_t kMaxLineChars = kResultsLineChars;
constexpr std::uint32_t kMaxTextLines = kResultsMaxLines;
// Slower than this the scroll looks stuck rather than moving.
constexpr double kSlowScroll = 5.0;
// Faster than this a line crosses the band in under three seconds: too quick to read.
constexpr double kFastScroll = 120.0;

int errors = 0;
int warnings = 0;

// mingw-w64's own printf (C99 formats) on Windows, not msvcrt's.
#ifdef _WIN32
#define CHECK_PRINTF_FORMAT __attribute__((format(gnu_printf, 1, 2)))
#else
#define CHECK_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#endif

void error(const char* format, ...) CHECK_PRINTF_FORMAT;
void error(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("  error: ", stdout);
  std::vprintf(format, args);
  std::fputc('\n', stdout);
  va_end(args);
  ++errors;
}

void warning(const char* format, ...) CHECK_PRINTF_FORMAT;
void warning(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("  warning: ", stdout);
  std::vprintf(format, args);
  std::fputc('\n', stdout);
  va_end(args);
  ++warnings;
}

// The asset's loose copy, as the show names it.
std::string in_data(const std::string& name) { return std::string(kDataFolder) + "/" + name; }

std::string why(const char* fallback) {
  const char* r = reason_get();
  return (r && *r) ? r : fallback;
}

// What the archive in the folder looks like to the show.
enum class ArchiveState { kNone, kBadMagic, kUsable };
ArchiveState archive_state = ArchiveState::kNone;
std::vector<StuffEntry> archive_entries;
StuffBytes archive_bytes;

// A loose copy that differs from the archive's is a show not packed again since a
// change: the show uses the archive's.
void warn_if_loose_differs(const std::string& name, const AssetPlace& place) {
  StuffBytes loose;
  std::string ignored;
  if (place.offset + place.size > archive_bytes.size() || !stuffpack_read_file(in_data(name), loose, ignored)) return;
  if (loose.size() == place.size &&
      std::equal(loose.begin(), loose.end(), archive_bytes.begin() + place.offset)) {
    return;
  }
  // Packing data/ again mends it only when data/ makes a whole archive.
  std::string lacking;
  std::error_code ec;
  for (const char* asset : kAssetNames) {
    if (!std::filesystem::is_regular_file(in_data(asset), ec)) {
      lacking += (lacking.empty() ? "" : ", ") + std::string(asset);
    }
  }
  if (lacking.empty()) {
    warning("%s/%s differs from the %s in %s; the show uses the one in %s (pack "
            "again: stuffpack create %s --from %s)",
            kDataFolder, name.c_str(), name.c_str(), kArchiveName, kArchiveName, kArchiveName, kDataFolder);
  } else {
    warning("%s/%s differs from the %s in %s; the show uses the one in %s. %s/ lacks %s, "
            "so it cannot be packed again as it is: put %s back first (stuffpack extract %s NAME -C %s), "
            "or pack the files one by one",
            kDataFolder, name.c_str(), name.c_str(), kArchiveName, kArchiveName, kDataFolder, lacking.c_str(),
            lacking.find(',') == std::string::npos ? "it" : "them", kArchiveName, kDataFolder);
  }
}

// Where the show's lookup finds an asset, in words; empty when it finds none (the
// lookup's reason then says why, in the show's words, and not_found tells it).
AssetPlace last_place;

std::string origin_of(const std::string& name) {
  reason_clear();
  const AssetPlace place = last_place = asset_find(name.c_str());
  switch (place.from) {
    case AssetFrom::kArchive:
      warn_if_loose_differs(name, place);
      return std::string(kArchiveName) + " (offset " + std::to_string(place.offset) + ", " +
             std::to_string(place.size) + " bytes)";
    case AssetFrom::kFolder:
      return in_data(name) + " (" + std::to_string(place.size) + " bytes)";
    case AssetFrom::kNowhere:
      break;
  }
  return "";
}

void not_found(const std::string& name) {
  if (archive_state == ArchiveState::kBadMagic) {
    error("%s: not found: the %s in %s does not begin with \"DATA\", so the show finds no asset at all",
          name.c_str(), kArchiveName, file_working_folder());
    return;
  }
  error("%s: %s%s", name.c_str(), last_place.missing ? "not found: " : "", why("cannot be found").c_str());
}

bool archive_bytes_begin_with_magic(const std::string& path) {
  unsigned char head[sizeof kArchiveMagic] = {};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return archive_has_magic(head, got);
}

// Edits between two short names, letters compared without regard to case.
std::size_t name_distance(const std::string& a, const std::string& b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// With no stuff.dat, what may have been meant for it: the name in other letter case,
// a near miss (stuf.dat), or the archive put into data/. The show reads only the one
// name, beside data/.
void report_archive_lookalikes() {
  std::error_code ec;
  for (const char* folder : {".", kDataFolder}) {
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (!it->is_regular_file(kind_ec)) continue;
      const std::string name = it->path().filename().string();
      const std::size_t distance = name_distance(name, kArchiveName);
      if (std::strcmp(folder, kDataFolder) == 0) {
        if (distance == 0) {
          warning("no %s here, but %s/%s: the show reads the archive beside %s/, not in it (move it "
                  "up here)",
                  kArchiveName, kDataFolder, name.c_str(), kDataFolder);
        }
      } else if (distance == 0) {
        warning("no %s, but %s: the show reads the archive only by the name %s, in small letters "
                "(rename it)",
                kArchiveName, name.c_str(), kArchiveName);
      } else if (distance <= 2) {
        warning("no %s, but %s: the show reads only the name %s (rename it%s)", kArchiveName, name.c_str(),
                kArchiveName, archive_bytes_begin_with_magic(name) ? ": it is an archive" : " if it is the archive");
      }
    }
  }
}

// Temporary files of stuffpack runs that were killed: the archive's beside it, the
// assets' (extract, make-demo-assets) in data/.
void report_leftovers() {
  std::vector<std::string> targets = {kArchiveName};
  for (const char* name : kAssetNames) targets.push_back(in_data(name));
  for (const std::string& target : targets) {
    for (const StuffLeftover& l : stuffpack_leftovers(target)) {
      if (l.in_use) {
        std::printf("  %s\n", stuffpack_leftover_words(l, target).c_str());
      } else {
        warning("%s", stuffpack_leftover_words(l, target).c_str());
      }
    }
  }
}

#ifndef _WIN32
// Runs work in a child process, so that a library that crashes on being loaded
// cannot take the check with it.
// The child's result text and anything it printed come back; the result is the
// child's exit status, or -1 when it died.
int in_child(const std::function<int(std::string&)>& work, std::string& result, std::string& printed) {
  int result_pipe[2], printed_pipe[2];
  if (pipe(result_pipe) != 0) return -1;
  if (pipe(printed_pipe) != 0) {
    close(result_pipe[0]);
    close(result_pipe[1]);
    return -1;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(result_pipe[0]);
    close(printed_pipe[0]);
    dup2(printed_pipe[1], 1);
    dup2(printed_pipe[1], 2);
    std::string text;
    int status = work(text);
    std::fflush(nullptr);
    ssize_t ignored = write(result_pipe[1], text.data(), text.size());
    (void)ignored;
    _exit(status);
  }
  close(result_pipe[1]);
  close(printed_pipe[1]);
  auto drain = [](int fd, std::string& out) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
  };
  result.clear();
  printed.clear();
  if (pid < 0) {
    close(result_pipe[0]);
    close(printed_pipe[0]);
    return -1;
  }
  drain(result_pipe[0], result);
  drain(printed_pipe[0], printed);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  for (std::size_t at; (at = printed.find('\n')) != std::string::npos;) printed.replace(at, 1, "; ");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}
#endif

// Decoded as the show decodes it (the rows it shows), in this process: the reader
// returns whatever libjpeg makes of the file.
void check_jpeg(const std::string& name) {
  reason_clear();
  std::FILE* stream = open_asset(name.c_str());
  if (!stream) {
    error("%s: %s", name.c_str(), why("cannot open it").c_str());
    return;
  }
  std::int32_t w = 0, h = 0;
  jpeg_set_row_limit(rules_picture_rows_shown(name.c_str()));
  Pixel* pixels = load_jpeg_picture(stream, &w, &h);
  jpeg_set_row_limit(0);
  if (!pixels) {
    error("%s: %s", name.c_str(), why("not a JPEG the show can decode").c_str());
    return;
  }
  std::free(pixels);
  std::printf("      JPEG %d x %d\n", w, h);
  if (const char* problem = rules_check_picture(name.c_str(), w, h)) error("%s: %s", name.c_str(), problem);
}

// What the show's audio library makes of the tune: the same scan.
bool decodes_as_mp3(const void* data, std::uint32_t size, double& seconds, std::uint64_t& bytes,
                    std::string& problem) {
  DecodeScan scan;
  if (!decode_scan(static_cast<const std::uint8_t*>(data), size, scan)) {
    problem = scan.problem;
    return false;
  }
  bytes = scan.length;
  seconds = static_cast<double>(scan.frames) / scan.rate;
  return true;
}

// A Windows bass.dll cannot be loaded here; its export table says whether the
// show on Windows would find the eight entry points in it.
void check_windows_library(const void* data, std::uint32_t size) {
  PeExports exports;
  std::string problem;
  if (!pe_read_exports(data, size, exports, problem)) {
    error("%s: a Windows library, but %s", kLibraryAsset, problem.c_str());
    return;
  }
  if (exports.machine != 0x8664 || !exports.dll) {
    error("%s: a Windows %s %s, but the show for Windows is a 64-bit x86-64 program",
          kLibraryAsset, pe_machine_name(exports.machine).c_str(), exports.dll ? "library" : "program");
    return;
  }
  std::string missing;
  for (const char* fn : kAudioEntryNames) {
    bool found = false;
    for (const std::string& name : exports.names) found = found || name == fn;
    if (!found) missing += std::string(missing.empty() ? "" : ", ") + fn;
  }
  if (!missing.empty()) {
    error("%s: the Windows library does not export %s", kLibraryAsset, missing.c_str());
    return;
  }
  std::printf("      a Windows library (x86-64) exporting all eight BASS_ entry points: for the show on "
              "Windows\n");
}

void check_library(const void* data, std::uint32_t size) {
  if (pe_looks_like(data, size)) {
    check_windows_library(data, size);
    return;
  }
#ifdef _WIN32
  error("%s: not a Windows library; stuffpack for Windows checks only Windows libraries (check this "
        "one with stuffpack on the system it is for)", kLibraryAsset);
#else
  std::string result, printed;
  int status = in_child(
      [&](std::string& out) {
        // Written and loaded the way the show does it, so a file the show refuses is
        // refused here; in a folder of its own, which goes with it.
        std::string folder = (std::filesystem::temp_directory_path() / "stuffpack-check.XXXXXX").string();
        if (!mkdtemp(folder.data())) {
          out = "cannot make a temporary folder to load a copy from";
          return 3;
        }
        const std::string path = folder + "/" + kShowLibraryFile;
        OwnFile* file = file_create_own(path.c_str());
        bool written = file && file_write_own(file, data, size);
        HMODULE library = written ? file_load_own(file) : nullptr;
        if (!file) {
          rmdir(folder.c_str());
          out = "cannot write a temporary copy to load";
          return 3;
        }
        if (!library) {
          file_delete_own(file);
          rmdir(folder.c_str());
          out = "not a loadable library";
          return 4;
        }
        std::string missing;
        for (const char* fn : kAudioEntryNames) {
          if (!GetProcAddress(library, fn)) missing += std::string(missing.empty() ? "" : ", ") + fn;
        }
        FreeLibrary(library);
        file_delete_own(file);
        rmdir(folder.c_str());
        if (!missing.empty()) {
          out = "the library does not export " + missing;
          return 5;
        }
        return 0;
      },
      result, printed);
  if (status != 0) {
    error("%s: %s", kLibraryAsset, !result.empty() ? result.c_str() : "loading it crashed");
  } else {
    std::printf("      a loadable library with all eight BASS_ entry points\n");
  }
#endif
}

// The closing messages are drawn in the show's font: a large one is cut at the
// screen's edges or covers its picture.
void check_closing_messages() {
  for (const ClosingMessage* message : kClosingMessages) {
    char why[320];
    if (!rules_closing_message_fits(*message, glyph_table(), why, sizeof why)) {
      warning("%s: %s; a smaller font makes it fit", kGlyphsAsset, why);
    }
  }
}

// One kind of finding in the results text: how many, and the first few places.
struct TextFinding {
  std::size_t count = 0;
  std::vector<std::string> places;
  std::size_t first_line = 0;
  std::string first_text;  // what the first one says of itself
  void add(std::size_t line, const std::string& place, const std::string& text = "") {
    if (count++ == 0) {
      first_line = line;
      first_text = text;
    }
    if (places.size() < kGroupedShown) places.push_back(place);
  }
};

// Where the show's reader leaves off: it takes at most kResultsMaxLines lines, as
// fgets with a limit of one slot. Empty when it reaches the marker or the end
// first; else the place in the file (line and character) of the first line it
// never reads.
struct TextCut {
  bool cut = false;
  std::size_t line = 0, column = 0;
  std::size_t at = 0;  // its byte in the file
};

TextCut text_cut(const std::string& text) {
  TextCut cut;
  std::size_t at = 0, line = 1, column = 1;
  for (std::uint32_t k = 0;; ++k) {
    if (at >= text.size()) return cut;
    const std::size_t start = at;
    std::size_t taken = 0;
    bool ended = false;
    while (taken < static_cast<std::size_t>(kResultsSlot - 1) && at < text.size()) {
      ++taken;
      if (text[at++] == '\n') {
        ended = true;
        break;
      }
    }
    // The reader drops the last byte it took, then looks for the marker's four letters.
    if (taken > 4 && text.compare(start, 4, "[EOF") == 0) return cut;
    if (k == kMaxTextLines) {
      cut.cut = true;
      cut.line = line;
      cut.column = column;
      cut.at = start;
      return cut;
    }
    if (ended) {
      ++line;
      column = 1;
    } else {
      column += taken;
    }
  }
}

// The results text as written, line by line in the file, against what the show
// makes of it: the lines it splits or never reads, the characters it has no glyph
// for, the marker, and the empty lines that let the first line rise in readable.
// What goes wrong many times is told once per kind, with the first places.
void check_text(bool have_glyphs) {
  std::uint64_t size = 0;
  std::string text;
  if (std::FILE* stream = open_asset_sized(kTextAsset, &size)) {
    text.resize(static_cast<std::size_t>(size));
    text.resize(std::fread(text.data(), 1, text.size(), stream));
    std::fclose(stream);
  }
  const std::uint32_t shown = results_line_count();
  const std::string utf16 = text_utf16_kind(text);
  std::size_t file_lines = 0;
  bool marker = false, high_bytes = false;
  std::size_t first_high = 0;
  std::string high_example;
  TextFinding crlf, crlf_split, longer, wide, tabs, controls, nuls;
  for (std::size_t at = 0; at < text.size() && !marker;) {
    const std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const std::size_t n = ++file_lines;
    if (line.rfind("[EOF", 0) == 0) {
      marker = true;
      break;
    }
    // The show keeps a CR as part of its line: it counts, but draws nothing.
    const bool has_cr = !line.empty() && line.back() == '\r';
    const std::string drawn = has_cr ? line.substr(0, line.size() - 1) : line;
    if (has_cr) {
      crlf.add(n, std::to_string(n));
      // With its CR the line fills the slot: the LF left over reads as an empty line.
      if (drawn.size() == kMaxLineChars) crlf_split.add(n, std::to_string(n));
    }
    if (drawn.size() > kMaxLineChars) {
      longer.add(n, "line " + std::to_string(n) + ": " + std::to_string(drawn.size()) + " characters",
                 std::to_string(drawn.size()));
    }
    bool tab = false;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(drawn[i]);
      if (c >= 128) {
        if (!high_bytes) {
          first_high = n;
          high_example = drawn;
        }
        high_bytes = true;
      } else if (c == '\t') {
        tab = true;
      } else if (c == 0) {
        nuls.add(n, "line " + std::to_string(n) + " character " + std::to_string(i + 1), std::to_string(i + 1));
      } else if (!rules_has_glyph(c)) {
        controls.add(n, "line " + std::to_string(n) + " character " + std::to_string(i + 1) + ": code " +
                            std::to_string(c),
                     std::to_string(i + 1) + " is the control code " + std::to_string(c));
      }
    }
    if (tab) tabs.add(n, std::to_string(n));
    if (have_glyphs) {
      // Each piece the show makes of the line: 58 characters, then the rest after the lost one.
      int widest = 0;
      for (std::size_t from = 0; from < line.size(); from += kMaxLineChars + 1) {
        widest = std::max(widest, static_cast<int>(text_width(line.substr(from, kMaxLineChars).c_str(), glyph_table())));
      }
      if (!rules_line_fits_strip(widest)) {
        wide.add(n, "line " + std::to_string(n) + ": " + std::to_string(widest) + " pixels",
                 std::to_string(widest) + " pixels wide (\"" + stuffpack_printable(drawn) + "\")");
      }
    }
  }
  if (file_lines > 0 && shown != file_lines - (marker ? 1 : 0)) {
    std::printf("      %u lines as the show reads them (%zu in the file)\n", shown, file_lines - (marker ? 1 : 0));
  } else {
    std::printf("      %u lines\n", shown);
  }

  // What the text is first: an editor's export wants `stuffpack text`, and the
  // findings below are then what the show would make of it as it is.
  if (!utf16.empty()) {
    warning("%s is %s: this text is UTF-16; save it as UTF-8 and make the show's text with "
            "`stuffpack text FILE` (as it is, the show draws next to nothing of it)",
            kTextAsset, utf16.c_str());
  } else if (high_bytes && text_is_utf8(text)) {
    warning("%s is UTF-8 (line %zu: \"%s\"): the font has glyphs for codes 32 to 127 only, so accented "
            "letters are not drawn; `stuffpack text FILE` turns a UTF-8 text into the show's characters",
            kTextAsset, first_high, high_example.c_str());
  } else if (high_bytes) {
    warning("%s holds characters above code 127 (first on line %zu, \"%s\"), which have no glyph and "
            "are not drawn",
            kTextAsset, first_high, stuffpack_printable(high_example).c_str());
  }
  if (crlf.count > 0) {
    std::string split;
    if (crlf_split.count == 1) {
      split = "; line " + crlf_split.places[0] + " has " + std::to_string(kMaxLineChars) +
              " characters before its CR, so the show draws an empty line after it";
    } else if (crlf_split.count > 1) {
      split = "; " + std::to_string(crlf_split.count) + " lines (" + grouped_places(crlf_split.places, crlf_split.count) +
              ") have " + std::to_string(kMaxLineChars) +
              " characters before their CR, so the show draws an empty line after each";
    }
    warning("%s has CR LF line ends (%zu line%s): the show keeps each CR as a character of its line; it has "
            "no glyph, so the show skips it and draws the line as without it, but it is one of the %zu characters "
            "a line may have%s; `stuffpack text FILE` writes LF line ends",
            kTextAsset, crlf.count, crlf.count == 1 ? "" : "s", kMaxLineChars, split.c_str());
  }
  if (tabs.count > 0) {
    const std::string where = tabs.count == 1 ? "line " + tabs.places[0] + " holds a tab"
                                              : std::to_string(tabs.count) + " lines hold tabs (lines " +
                                                    grouped_places(tabs.places, tabs.count) + ")";
    warning("%s: %s: a tab has no glyph and is not drawn, so the words on either side run together; "
            "expand the tabs into spaces: `stuffpack text --tabs 8 FILE` or `expand -t 8 FILE`",
            kTextAsset, where.c_str());
  }
  if (utf16.empty()) {
    if (nuls.count == 1) {
      warning("%s line %zu: character %s is a NUL byte: the show's line ends there, so the rest of it is "
              "not drawn",
              kTextAsset, nuls.first_line, nuls.first_text.c_str());
    } else if (nuls.count > 1) {
      warning("%s holds %zu NUL bytes (%s): the show's line ends at a NUL, so the rest of each such line "
              "is not drawn",
              kTextAsset, nuls.count, grouped_places(nuls.places, nuls.count).c_str());
    }
    if (controls.count == 1) {
      warning("%s line %zu: character %s, which has no glyph and is not drawn", kTextAsset, controls.first_line,
              controls.first_text.c_str());
    } else if (controls.count > 1) {
      warning("%s holds %zu control codes, which have no glyph and are not drawn (%s)", kTextAsset, controls.count,
              grouped_places(controls.places, controls.count).c_str());
    }
  }
  if (longer.count == 1) {
    warning("%s line %zu has %s characters; the show shows %zu of them, drops the %zuth and starts "
            "a new line with the rest",
            kTextAsset, longer.first_line, longer.first_text.c_str(), kMaxLineChars, kMaxLineChars + 1);
  } else if (longer.count > 1) {
    warning("%s has %zu lines of more than %zu characters (%s); the show shows %zu of each, drops the "
            "%zuth and starts a new line with the rest",
            kTextAsset, longer.count, kMaxLineChars, grouped_places(longer.places, longer.count).c_str(),
            kMaxLineChars, kMaxLineChars + 1);
  }
  if (wide.count == 1) {
    warning("%s line %zu is %s: wider than the %d-pixel strip the scroll restores, it leaves traces "
            "beside the strip that stay on the screen to the end of the show, the closing included",
            kTextAsset, wide.first_line, wide.first_text.c_str(), kStripWidth);
  } else if (wide.count > 1) {
    warning("%s has %zu lines wider than the %d-pixel strip the scroll restores (%s): each leaves traces "
            "beside the strip that stay on the screen to the end of the show, the closing included",
            kTextAsset, wide.count, kStripWidth, grouped_places(wide.places, wide.count).c_str());
  }

  // The lines past the reader's limit are never shown, however the text ends.
  const TextCut cut = text_cut(text);
  if (cut.cut) {
    std::size_t last = cut.line;
    for (std::size_t at = cut.at, n = cut.line; at < text.size(); ++n) {
      if (text.compare(at, 4, "[EOF") == 0 && n > cut.line) break;
      last = n;
      const std::size_t end = text.find('\n', at);
      at = end == std::string::npos ? text.size() : end + 1;
    }
    std::string first = text.substr(cut.at, text.find('\n', cut.at) - cut.at);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.size() > 60) first = first.substr(0, 57) + "...";
    const std::string from = cut.column > 1 ? "line " + std::to_string(cut.line) + " from its character " +
                                                  std::to_string(cut.column)
                                            : "line " + std::to_string(cut.line);
    const std::string range = last > cut.line ? from + " to line " + std::to_string(last) : from;
    warning("%s is longer than the show reads: it takes the first %u lines and never shows %s (%zu "
            "line%s, the first \"%s\"); keep the text to %u lines before [EOF], the empty ones in front included",
            kTextAsset, kMaxTextLines, range.c_str(), last - cut.line + 1, last > cut.line ? "s" : "",
            stuffpack_printable(first).c_str(), kMaxTextLines);
  } else if (!marker) {
    warning("%s has no [EOF] line: the show reads it to its end; end the text with a line [EOF]", kTextAsset);
  }
  if (have_glyphs && shown > 0) {
    std::uint32_t empty = 0;
    while (empty < shown && text_line_blank(results_line(empty))) ++empty;
    const std::string advice = text_lead_in_advice(empty, line_height());
    if (!advice.empty()) warning("%s %s", kTextAsset, advice.c_str());
  }
}

}  // namespace

int stuffpack_check_dir(const std::string& dir) {
  errors = 0;
  warnings = 0;
  const std::string above = show_folder_above(dir);
  if (chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "stuffpack: cannot enter \"%s\": %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  // Named in full too: the show reads the folder it is started in, whatever it is called here.
  const std::string full = file_working_folder();
  if (full == dir) {
    std::printf("stuffpack: checking the show folder %s\n", dir.c_str());
  } else {
    std::printf("stuffpack: checking the show folder %s (%s)\n", dir.c_str(), full.c_str());
  }
  if (const std::string data_like = show_folder_data_like("."); !data_like.empty()) {
    warning("this looks like a %s/ folder (%s); start in the folder above: stuffpack check %s", kDataFolder,
            data_like.c_str(), above.c_str());
  }

  StuffBytes& archive = archive_bytes;
  archive.clear();
  archive_entries.clear();
  std::string read_error;
  std::error_code ec;
  if (!std::filesystem::exists(kArchiveName, ec)) {
    archive_state = ArchiveState::kNone;
    std::printf("  no %s: every asset comes from %s/\n", kArchiveName, kDataFolder);
    report_archive_lookalikes();
  } else if (!stuffpack_read_file(kArchiveName, archive, read_error)) {
    // The show cannot open it either, and then reads data/.
    archive_state = ArchiveState::kNone;
    warning("%s: %s; the show reads %s/ instead", kArchiveName, read_error.c_str(), kDataFolder);
  } else {
    std::vector<std::string> problems;
    stuffpack_parse(archive, archive_entries, problems);
    archive_state = archive_has_magic(archive.data(), archive.size()) ? ArchiveState::kUsable
                                                                                          : ArchiveState::kBadMagic;
    if (archive_state == ArchiveState::kUsable) {
      std::printf("  %s: %zu entries\n", kArchiveName, archive_entries.size());
    }
    // Damage the show never runs into is only worth a warning; what it does run
    // into shows up below, at the asset it breaks.
    // A few of each kind: a damaged directory of a million entries is one story.
    grouped_tell(problems, [](const std::string& p) { warning("%s: %s", kArchiveName, p.c_str()); });
  }

  report_leftovers();

  // The JPEG pictures, each with the size the show draws it at.
  for (const char* name : {kBackgroundAsset, kFirstClosingAsset, kSecondClosingAsset}) {
    std::string origin = origin_of(name);
    if (origin.empty()) {
      not_found(name);
      continue;
    }
    std::printf("  %-13s from %s\n", name, origin.c_str());
    check_jpeg(name);
  }

  // The font image and its glyph rectangles.
  std::int32_t font_width = 0, font_height = 0;
  bool have_font = false;
  std::string origin = origin_of(kFontImageAsset);
  if (origin.empty()) {
    not_found(kFontImageAsset);
  } else {
    std::printf("  %-13s from %s\n", kFontImageAsset, origin.c_str());
    reason_clear();
    Pixel* font = load_bmp_picture(open_asset(kFontImageAsset), &font_width, &font_height);
    if (!font) {
      error("%s: %s", kFontImageAsset, why("not a BMP the show can read (uncompressed, 8 or 24 bits)").c_str());
    } else {
      std::free(font);
      std::printf("      BMP %d x %d\n", font_width, font_height);
      if (const char* problem = rules_check_picture(kFontImageAsset, font_width, font_height)) {
        error("%s: %s", kFontImageAsset, problem);
      } else {
        have_font = true;
      }
    }
  }
  bool have_glyphs = false;
  origin = origin_of(kGlyphsAsset);
  if (origin.empty()) {
    not_found(kGlyphsAsset);
  } else {
    std::printf("  %-13s from %s\n", kGlyphsAsset, origin.c_str());
    reason_clear();
    if (!load_glyph_table(kGlyphsAsset)) {
      error("%s: %s", kGlyphsAsset, why("cannot be read as 96 glyph rectangles").c_str());
    } else {
      have_glyphs = true;
      std::printf("      line height %d\n", line_height());
      if (const char* problem = rules_check_line_height(line_height())) error("%s: %s", kGlyphsAsset, problem);
      if (have_font) {
        const GlyphRect* glyphs = glyph_table();
        // Every glyph that does not fit, not only the first.
        for (int i = 0; i < kGlyphCount; ++i) {
          if (const char* problem = rules_check_glyph(kFirstGlyphCode + i, glyphs[i], font_width, font_height))
            error("%s: %s", kGlyphsAsset, problem);
        }
      }
      check_closing_messages();
    }
  }

  // The results text, with the lines that will not draw cleanly.
  std::uint32_t text_lines = 0;
  origin = origin_of(kTextAsset);
  if (origin.empty()) {
    not_found(kTextAsset);
  } else {
    std::printf("  %-13s from %s\n", kTextAsset, origin.c_str());
    reason_clear();
    if (!load_results_text(kTextAsset)) {
      error("%s: %s", kTextAsset, why("cannot be read").c_str());
    } else {
      text_lines = results_line_count();
      check_text(have_glyphs && rules_check_line_height(line_height()) == nullptr);
    }
  }

  // The two assets read whole: the tune and the audio library.
  origin = origin_of(kTuneAsset);
  if (origin.empty()) {
    not_found(kTuneAsset);
  } else {
    std::printf("  %-13s from %s\n", kTuneAsset, origin.c_str());
    std::uint32_t size = 0;
    void* tune = load_asset(kTuneAsset, &size);
    std::string problem;
    double seconds = 0;
    std::uint64_t bytes = 0;
    if (!tune) {
      error("%s: cannot be read", kTuneAsset);
    } else if (!decodes_as_mp3(tune, size, seconds, bytes, problem)) {
      // In the show's words for a sound of another kind.
      const char* kind = file_kind(static_cast<const unsigned char*>(tune), size);
      if (kind && std::strcmp(kind, kMp3Kind) != 0) {
        error("%s is %s, not an MP3 stream", kTuneAsset, kind);
      } else {
        error("%s: %s", kTuneAsset, problem.c_str());
      }
    } else {
      std::printf("      MP3, %.1f s\n", seconds);
      // The scroll measures the tune in units of 256 bytes of audio.
      if (bytes < 256) {
        warning("%s is too short to scroll by: the show plays it but shows no text", kTuneAsset);
      } else if (have_glyphs && text_lines > 0 && seconds > 0) {
        // The scroll spreads the text's lines evenly over the whole tune.
        const double speed = static_cast<double>(text_lines) * line_height() / seconds;
        std::printf("      scroll: %.1f pixels a second (%u lines of %d rows over %.1f s)\n", speed, text_lines,
                    line_height(), seconds);
        if (speed < kSlowScroll) {
          warning("the text crawls at %.1f pixels a second: the scroll stretches its %u lines over the "
                  "whole %.0f s tune; more lines or a shorter tune make it move",
                  speed, text_lines, seconds);
        } else if (speed > kFastScroll) {
          warning("the text races at %.1f pixels a second, too fast to read (above about %.0f): the scroll "
                  "runs its %u lines through the band in the %.1f s of the tune; a longer tune or fewer lines "
                  "slow it",
                  speed, kFastScroll, text_lines, seconds);
        }
      }
    }
    std::free(tune);
  }
  origin = origin_of(kLibraryAsset);
  if (origin.empty()) {
    not_found(kLibraryAsset);
  } else {
    std::printf("  %-13s from %s\n", kLibraryAsset, origin.c_str());
    std::uint32_t size = 0;
    void* library = load_asset(kLibraryAsset, &size);
    if (!library) {
      error("%s: cannot be read", kLibraryAsset);
    } else {
      check_library(library, size);
    }
    std::free(library);
  }
  // The show unpacks the library into the folder it runs in.
  const std::string unwritable = show_folder_unwritable(".");
  if (!unwritable.empty()) {
    error("the show cannot write %s in this folder (%s): it unpacks its audio library there while "
          "it runs; run it from a folder you can write to (show-render renders this one as it is)",
          kShowLibraryFile, unwritable.c_str());
  }

  if (errors > 0) {
    std::printf("stuffpack: the show would not start: %d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s",
                warnings, warnings == 1 ? "" : "s");
    return 1;
  }
  std::printf("stuffpack: the show would start (%d warning%s)\n", warnings, warnings == 1 ? "" : "s");
  return 0;
}
