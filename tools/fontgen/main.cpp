// fontgen: a TrueType/OpenType font into the show's font image and glyph file.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/descriptors.h"
#include "fontgen_render.h"

namespace {

const char kHelp[] =
    "usage: fontgen FONTFILE -o font.bmp [--size PX] [--color RRGGBB | --gradient TOP:BOTTOM]\n"
    "               [--outline PX] [--bits 8|24]\n"
    "\n"
    "Renders the characters 32 to 127 of a TrueType/OpenType font, anti-aliased, into a\n"
    "BMP exactly 256 pixels wide (as tall as needed) and writes the glyph rectangles\n"
    "next to it as FILE.fan (for -o font.bmp: font.bmp.fan).\n"
    "\n"
    "Every glyph's rectangle is as high as a whole line of the font, so the rectangle of\n"
    "'A' gives the line height the show scrolls by; its width is the glyph's advance.\n"
    "Glyphs are drawn in colour on black (black adds nothing on the screen). Code 127\n"
    "(a control code) gets an empty rectangle.\n"
    "\n"
    "  -o FILE              the BMP to write (required); FILE.fan is written too\n"
    "  --size PX            pixels per em (default 18; DejaVu Sans Bold gives 22-row lines)\n"
    "  --color RRGGBB       glyph colour in hex (default FFFFFF)\n"
    "  --gradient TOP:BOTTOM  colour running from TOP at a line's first row to BOTTOM at\n"
    "                       its last, both RRGGBB\n"
    "  --outline PX         a rim PX pixels wide around each glyph, in the glyph colour at\n"
    "                       half brightness\n"
    "  --bits 8|24          bits per pixel of the BMP (default 24; 8 uses a palette)\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "Fails with a message and writes nothing when the file is not a readable font, when\n"
    "a character of 32..126 is missing from it, or when a glyph or line does not fit\n"
    "(256 pixels wide, lines of at most 128 rows). Warns when the show's closing\n"
    "messages, drawn in this font, would be cut at the screen's edges or drawn over\n"
    "their closing pictures (a smaller --size makes them fit). Exit status 0 on\n"
    "success, 1 on failure, 2 on a usage error.\n";

// Returns 2 so main can end with return usage_error(...); failures while rendering or writing
// return 1 instead.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "fontgen: %s\n(see fontgen --help)\n", message.c_str());
  return 2;
}

// Length and digits are checked first because strtoul would also take leading spaces, a sign or a
// 0x prefix. "FFD080" gives 0xFFD080. On false, out keeps its value.
bool parse_colour(const std::string& text, std::uint32_t& out) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  out = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

// Takes plain digits only, so a sign or a space is refused. Six digits are at most 999999, which
// atoi can return without overflow; "0018" is accepted as 18. out is set only when the value lies
// in low..high, both ends included.
bool parse_int(const std::string& text, int low, int high, int& out) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int v = std::atoi(text.c_str());
  if (v < low || v > high) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  descriptors_fill_standard();
  // The defaults stand for options that are not given: 18 pixels, white, no rim, 24 bits.
  FontgenOptions options;
  std::string font, output;
  bool have_colour = false, have_gradient = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current option and moves i on, so the loop does not read it
    // again as an option or a font file. False means the option was the last argument.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("fontgen %s\n", SHOW_VERSION);
      return 0;
    } else if (arg == "-o") {
      if (!value(output)) return usage_error("-o needs a file name");
    } else if (arg == "--size") {
      // Passing this test does not mean the size fits: fontgen_render still refuses one whose
      // lines or glyphs come out too large.
      if (!value(v) || !parse_int(v, 1, 1000, options.size)) {
        return usage_error("--size needs a number of pixels from 1 to 1000");
      }
    } else if (arg == "--color") {
      if (!value(v) || !parse_colour(v, options.top)) return usage_error("--color needs RRGGBB in hex");
      // Equal ends make the gradient in fontgen_render a single flat colour.
      options.bottom = options.top;
      have_colour = true;
    } else if (arg == "--gradient") {
      std::size_t colon;
      // The order of the tests matters: v is filled before it is searched, and colon is known to
      // be found before it splits v. A second colon ends up in the BOTTOM part, where parse_colour
      // refuses it.
      if (!value(v) || (colon = v.find(':')) == std::string::npos ||
          !parse_colour(v.substr(0, colon), options.top) ||
          !parse_colour(v.substr(colon + 1), options.bottom)) {
        return usage_error("--gradient needs TOP:BOTTOM, each RRGGBB in hex");
      }
      have_gradient = true;
    } else if (arg == "--outline") {
      if (!value(v) || !parse_int(v, 0, 64, options.outline)) {
        return usage_error("--outline needs a number of pixels from 0 to 64");
      }
    } else if (arg == "--bits") {
      if (!value(v) || (v != "8" && v != "24")) return usage_error("--bits takes 8 or 24");
      options.bits = std::atoi(v.c_str());
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else if (font.empty()) {
      font = arg;
    } else {
      return usage_error("more than one font file given");
    }
  }
  // Checked after the loop so that the order of the options does not matter. Both options set top
  // and bottom, so without this the later one would quietly win.
  if (have_colour && have_gradient) return usage_error("give --color or --gradient, not both");
  if (font.empty()) return usage_error("no font file given");
  if (output.empty()) return usage_error("no output given (-o font.bmp)");

  FontgenImage image;
  std::string error;
  // Writing is tried only after the render succeeded, so a refused font leaves existing output
  // files untouched. Whichever step fails has put its reason in error.
  if (!fontgen_render(font, options, image, error) || !fontgen_write(output, image, options.bits, error)) {
    std::fprintf(stderr, "fontgen: %s\n", error.c_str());
    return 1;
  }
  // The message after this one divides the band's height by the line height and rounds up: a band
  // of 100 rows with 22-row lines would need (100 + 21) / 22 = 5 empty lines, which cover 110
  // rows.
  std::printf("fontgen: wrote %s (256 x %d, %d bits) and %s.fan; line height %d\n", output.c_str(),
              image.height, options.bits, output.c_str(), image.line_height);
  // The scroll starts with a text's first line at the band's top, faded nearly black.
  std::printf("fontgen: with this font a results text starts with %d empty lines, which fill the %d-row "
              "band, so its first line rises in readable\n",
              (kBandRows + image.line_height - 1) / image.line_height, kBandRows);
  // The show draws its two closing messages in this font too.
  for (const ClosingMessage* message : kClosingMessages) {
    char why[320];
    // The check works from the glyph rectangles alone, not the pixels, and why carries the text of
    // the warning when a message does not fit.
    if (!rules_closing_message_fits(*message, image.rects, why, sizeof why)) {
      std::printf("fontgen: warning: %s; a smaller --size makes it fit\n", why);
    }
  }
  // Warnings leave the exit status at 0, since both files have been written by now.
  return 0;
}
