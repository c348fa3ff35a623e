/*
 * Turns the command line into a RenderOptions in one pass from left to right, stopping at the
 * first argument that is wrong or that asks for help or the version. Each argument is split into a
 * name and perhaps an inline value, then matched in one chain of comparisons, where small strict
 * parsers check the text before a field is set. Rules that join two options wait until the pass is
 * over. Nothing is printed here: the caller gets a result code, and the error text when usage was
 * bad.
 */
#include "options.h"

#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Plain decimal digits only: no sign, no spaces, no hex, within [low, high].
bool parse_unsigned(const char* text, std::uint64_t low, std::uint64_t high, std::uint64_t& out) {
  if (*text == '\0') return false;
  std::uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    // Checked after every digit, so value is at most high before the next multiplication and a
    // long run of digits cannot wrap around. With high 255, "2560" stops at its last digit.
    // Leading zeros pass, and out is untouched on failure.
    if (value > high) return false;
  }
  if (value < low) return false;
  out = value;
  return true;
}

// Seconds, whole or with a fraction ("2", "0.5"), kept in milliseconds.
bool parse_seconds(const char* text, std::uint32_t& out_ms) {
  if (*text == '\0' || *text == '-' || *text == '+' || std::strchr(text, ' ')) return false;
  // strtod alone would also take hex, exponents, "inf" and "nan"; letting through digits and dots
  // only rules these out.
  for (const char* p = text; *p; ++p) {
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  }
  errno = 0;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // The end check refuses what the character test lets by: "1.2.3" stops at its second dot, and
  // "." converts nothing. The upper bound of a day is 86,400,000 ms, which fits 32 bits.
  if (errno != 0 || *end != '\0' || !(seconds >= 0.0) || seconds > 86400.0) return false;
  // Rounded to the nearest millisecond, not cut: "2.0006" becomes 2001.
  out_ms = static_cast<std::uint32_t>(std::lround(seconds * 1000.0));
  return true;
}

bool parse_range(const char* text, RenderOptions& options) {
  // Split at the first colon; a second one lands in the right half and fails as a non-digit, as an
  // empty half does. "7:7" is a range of one frame.
  const char* colon = std::strchr(text, ':');
  if (!colon) return false;
  std::string first(text, colon);
  std::uint64_t a = 0, b = 0;
  if (!parse_unsigned(first.c_str(), 0, 999999, a) || !parse_unsigned(colon + 1, 0, 999999, b) ||
      a > b) {
    return false;
  }
  // Set only once both halves have passed, so a refused range leaves the options as they were.
  options.has_range = true;
  options.range_first = static_cast<std::uint32_t>(a);
  options.range_last = static_cast<std::uint32_t>(b);
  return true;
}

// WxH with both even (yuv420p halves them) and within 16..8192, or a video size's name.
bool parse_size(const char* text, RenderOptions& options) {
  struct Named { const char* name; int width, height; };
  static const Named names[] = {{"720p", 1280, 720}, {"1080p", 1920, 1080}, {"1440p", 2560, 1440},
                                {"2160p", 3840, 2160}, {"4k", 3840, 2160}};
  // Names match in any case, but the cross of WxH must be a small x: "4K" is taken, "1280X720" is
  // not.
  for (const Named& named : names) {
    if (strcasecmp(text, named.name) == 0) {
      options.width = named.width;
      options.height = named.height;
      return true;
    }
  }
  const char* cross = std::strchr(text, 'x');
  if (!cross) return false;
  std::string first(text, cross);
  std::uint64_t w = 0, h = 0;
  // Each side is checked alone, so any shape within the limits passes: "854x480" is taken,
  // "853x480" is refused for its odd width.
  if (!parse_unsigned(first.c_str(), 16, 8192, w) || !parse_unsigned(cross + 1, 16, 8192, h) || w % 2 ||
      h % 2) {
    return false;
  }
  options.width = static_cast<int>(w);
  options.height = static_cast<int>(h);
  return true;
}

}  // namespace

// The ranges and defaults in this text are written by hand. A change to a check in
// render_parse_options or to a default in RenderOptions needs the same change here.
const char* render_usage() {
  return "usage: show-render [options]\n"
         "Runs the show in the current directory (stuff.dat, data/) without a screen.\n"
         "Give at least one output; without any, the show only runs through.\n"
         "  -o, --video FILE MP4 with the tune (needs ffmpeg); FILE must end in .mp4\n"
         "  --frames DIR     every presented frame as DIR/NNNNNN.png\n"
         "  --range A:B      write only the frames A to B, both included; frames are\n"
         "                   numbered from 0 in the order the show presents them, about\n"
         "                   one per clock step, so frame N lies near N/fps seconds\n"
         "                   (--log gives each frame's tick)\n"
         "  --log FILE       CSV of frame, tick and music position\n"
         "  --fps N          clock steps per second, 1..1000 (60)\n"
         "  --start-tick T   the clock's first value, 0..4294967295 (0)\n"
         "  --hold S         seconds to keep the last picture before ESC (5)\n"
         "  --esc-at TICK    hold ESC from this tick on instead\n"
         "  --depth D        screen depths offered: 32, 24 (and 16) or 16 (32)\n"
         "  --rgb555         a 16-bit screen is 5-5-5 instead of 5-6-5\n"
         "  --jobs N         the cores the video takes, 1..256 (all): N segments encoded\n"
         "                   at once, their encoders' threads shared out of N (a short\n"
         "                   video: a fifth fewer, with twice the threads); fewer when\n"
         "                   the memory free cannot hold that many encoders at the size\n"
         "  --size WxH       video size, even numbers, or 720p, 1080p, 1440p, 2160p (4k);\n"
         "                   the picture is scaled to fit, centred on black, pixels kept\n"
         "                   sharp (800x600)\n"
         "  --smooth         scale with a smooth filter instead\n"
         "  --sound-pieces N the sound track's AAC encoded in N pieces at once, 1..256, and\n"
         "                   joined (one per 10 s of the show, at most one a core)\n"
         "  -q, --quiet      no progress bar\n"
         "  -h, --help       this text\n"
         "  --version        the program's version\n"
         "A show folder the show cannot write sound.dll to (read-only) is rendered from a\n"
         "temporary working folder that links to its stuff.dat and data/.\n"
         "The video and the log replace an earlier file of their name only once complete;\n"
         "on success the files written are named on standard output, the video's frames\n"
         "and length as read back from it.\n"
         "Exit status: 0 when the show ran and every output was written; 1 when the show\n"
         "could not start (its own one-line message, \"show: ...\") or an output failed\n"
         "(\"show-render: ...\"); 2 on a usage error; 130 or 143 after Ctrl+C or SIGTERM\n"
         "(nothing is written).\n";
}

RenderParse render_parse_options(int argc, char** argv, RenderOptions& options, std::string& error) {
  // Starts from the defaults whatever the caller passed in. An option given twice keeps its last
  // value.
  options = RenderOptions{};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline = false;
    // Only long options take the "--name=value" form, cut at the first equals sign: "--log=a=b"
    // names the file "a=b". "-o=x.mp4" is not split and ends as an unknown option.
    if (arg.rfind("--", 0) == 0) {
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        has_inline = true;
      }
    }
    // For options without a value: refuses "--quiet=1", which would otherwise pass with its value
    // ignored.
    auto flag = [&](const char* name) {
      if (has_inline) {
        error = std::string("option ") + name + " takes no value";
        return false;
      }
      return true;
    };
    // Leaves the option's value in value, from the inline part or from the next argument, which it
    // steps over by moving i. The next argument is taken whatever it looks like, so "--log
    // --quiet" names a log file "--quiet".
    auto take = [&](const char* name) {
      if (has_inline) return true;
      if (i + 1 >= argc) {
        error = std::string("option ") + name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    // Sets the error and hands back the result code, so a branch can return it in one statement.
    // It quotes the value last taken: --fps 0 gives: invalid --fps (1..1000): "0".
    auto bad = [&](const char* what) {
      error = "invalid " + std::string(what) + ": \"" + value + "\"";
      return kRenderBadUsage;
    };
    std::uint64_t number = 0;

    // Returns at once, so later arguments go unchecked: "--help --fps 0" shows the help, while
    // "--fps 0 --help" is a usage error.
    if (arg == "-h" || arg == "--help") {
      if (!flag("--help")) return kRenderBadUsage;
      return kRenderHelp;
    } else if (arg == "--version") {
      if (!flag("--version")) return kRenderBadUsage;
      return kRenderVersion;
    } else if (arg == "-q" || arg == "--quiet") {
      if (!flag("--quiet")) return kRenderBadUsage;
      options.quiet = true;
    } else if (arg == "--rgb555") {
      if (!flag("--rgb555")) return kRenderBadUsage;
      options.rgb555 = true;
    } else if (arg == "--frames") {
      if (!take("--frames")) return kRenderBadUsage;
      if (value.empty()) return bad("folder for --frames");
      options.frames_dir = value;
    } else if (arg == "--range") {
      if (!take("--range")) return kRenderBadUsage;
      if (!parse_range(value.c_str(), options)) return bad("--range (A:B with A <= B)");
    } else if (arg == "--log") {
      if (!take("--log")) return kRenderBadUsage;
      if (value.empty()) return bad("file for --log");
      options.log_path = value;
    } else if (arg == "-o" || arg == "--video") {
      if (!take("--video")) return kRenderBadUsage;
      if (value.empty()) return bad("file for --video");
      // The video is always MP4; another name would promise another format.
      if (value.size() < 5 || strcasecmp(value.c_str() + value.size() - 4, ".mp4") != 0) {
        return bad("file for --video (the video is MP4: give a name ending in .mp4)");
      }
      options.video_path = value;
    } else if (arg == "--fps") {
      if (!take("--fps")) return kRenderBadUsage;
      if (!parse_unsigned(value.c_str(), 1, 1000, number)) return bad("--fps (1..1000)");
      options.fps = static_cast<std::uint32_t>(number);
    } else if (arg == "--start-tick") {
      if (!take("--start-tick")) return kRenderBadUsage;
      // The bound is the largest 32-bit value, so the cast below loses nothing.
      if (!parse_unsigned(value.c_str(), 0, 4294967295u, number)) {
        return bad("--start-tick (0..4294967295)");
      }
      options.start_tick = static_cast<std::uint32_t>(number);
    } else if (arg == "--hold") {
      if (!take("--hold")) return kRenderBadUsage;
      if (!parse_seconds(value.c_str(), options.hold_ms)) return bad("--hold (seconds, 0..86400)");
    } else if (arg == "--esc-at") {
      if (!take("--esc-at")) return kRenderBadUsage;
      if (!parse_unsigned(value.c_str(), 0, 4294967295u, number)) {
        return bad("--esc-at (0..4294967295)");
      }
      // A flag of its own, because 0 is a valid tick and cannot stand for "not given".
      options.has_esc_at = true;
      options.esc_at = static_cast<std::uint32_t>(number);
    } else if (arg == "--smooth") {
      if (!flag("--smooth")) return kRenderBadUsage;
      options.smooth = true;
    } else if (arg == "--jobs") {
      if (!take("--jobs")) return kRenderBadUsage;
      if (!parse_unsigned(value.c_str(), 1, 256, number)) return bad("--jobs (1..256)");
      options.jobs = static_cast<int>(number);
    } else if (arg == "--sound-pieces") {
      if (!take("--sound-pieces")) return kRenderBadUsage;
      if (!parse_unsigned(value.c_str(), 1, 256, number)) return bad("--sound-pieces (1..256)");
      options.sound_pieces = static_cast<int>(number);
    } else if (arg == "--size") {
      if (!take("--size")) return kRenderBadUsage;
      if (!parse_size(value.c_str(), options)) {
        return bad("--size (WxH with even numbers from 16 to 8192, or 720p, 1080p, 1440p, 2160p, 4k)");
      }
    } else if (arg == "--depth") {
      if (!take("--depth")) return kRenderBadUsage;
      // Compared as text, so "032" is refused and atoi only sees one of these three.
      if (value == "32" || value == "24" || value == "16") {
        options.depth = std::atoi(value.c_str());
      } else {
        return bad("--depth (32, 24 or 16)");
      }
    } else {
      // Quotes argv[i] because arg has lost its inline value by now: "--foo=1" is shown whole. A
      // plain word without a dash ends here too.
      error = "unknown option \"" + std::string(argv[i]) + "\"";
      return kRenderBadUsage;
    }
  }
  // Checked after the loop so that --range may come before --frames.
  if (options.has_range && options.frames_dir.empty()) {
    error = "--range needs --frames";
    return kRenderBadUsage;
  }
  return kRenderRun;
}
