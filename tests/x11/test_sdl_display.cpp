// The SDL display device in a real X server, looked at from outside: the window's
// geometry with xwininfo, the screen's pixels with xwd, the cursor with XFixes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "picture/display.h"
#include "platform/ddraw.h"
#include "platform/sdl/sdl_window.h"

// After gtest and our own headers: Xlib's macros (None, Bool, Status) clash with them.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <dlfcn.h>

// The frame's window code comes with show_core; the show itself is not wanted here.
void run_show() {}

// The D-Bus link SDL opens for its input helpers is never given back while the
// process lives; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

void pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// Pumps the window's messages until the check holds, for a few seconds at most:
// the window manager and the X server answer in their own time.
template <typename Check>
bool settle(Check check) {
  for (int i = 0; i < 300; ++i) {
    pump();
    if (check()) return true;
    SDL_Delay(10);
  }
  return false;
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

unsigned long x_window_id() {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(sdl_main_window(), &info) || info.subsystem != SDL_SYSWM_X11) return 0;
  return info.info.x11.window;
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

int field(const std::string& text, const char* label) {
  std::size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::strlen(label));
}

Geometry window_geometry() {
  char command[64];
  std::snprintf(command, sizeof command, "xwininfo -id 0x%lx", x_window_id());
  std::string text = run(command);
  return {field(text, "Absolute upper-left X:"), field(text, "Absolute upper-left Y:"),
          field(text, "Width:"), field(text, "Height:")};
}

// The root window's pixels as 0x00RRGGBB, read back with xwd.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int mask_shift(std::uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++shift;
  return shift;
}

Screenshot screenshot() {
  Screenshot shot;
  std::string xwd = run("xwd -root -silent");
  if (xwd.size() < 100) return shot;
  const std::uint32_t header_size = be32(xwd, 0), width = be32(xwd, 16), height = be32(xwd, 20),
                      byte_order = be32(xwd, 28), bits_per_pixel = be32(xwd, 44),
                      bytes_per_line = be32(xwd, 48), red_mask = be32(xwd, 56),
                      green_mask = be32(xwd, 60), blue_mask = be32(xwd, 64),
                      colours = be32(xwd, 76);
  const std::size_t start = header_size + std::size_t{colours} * 12;
  if (bits_per_pixel != 32 || xwd.size() < start + std::size_t{bytes_per_line} * height) return shot;
  shot.width = static_cast<int>(width);
  shot.height = static_cast<int>(height);
  shot.pixels.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = start + std::size_t{y} * bytes_per_line + x * 4;
      std::uint32_t v = be32(xwd, at);
      if (byte_order == 0) v = __builtin_bswap32(v);  // LSBFirst
      auto channel = [&](std::uint32_t mask) { return (v & mask) >> mask_shift(mask); };
      shot.pixels[std::size_t{y} * width + x] =
          channel(red_mask) << 16 | channel(green_mask) << 8 | channel(blue_mask);
    }
  }
  return shot;
}

// The cursor image the X server shows at the pointer; hidden means every pixel is
// fully transparent. libX11 and libXfixes come with SDL's X11 support.
struct CursorProbe {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xfixes = dlopen("libXfixes.so.3", RTLD_NOW);
  Display* display = nullptr;
  decltype(&XFixesGetCursorImage) get_image = nullptr;
  decltype(&XFree) x_free = nullptr;
  decltype(&XCloseDisplay) close = nullptr;

  CursorProbe() {
    if (!x11 || !xfixes) return;
    auto open = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(x11, "XOpenDisplay"));
    x_free = reinterpret_cast<decltype(&XFree)>(dlsym(x11, "XFree"));
    get_image = reinterpret_cast<decltype(&XFixesGetCursorImage)>(
        dlsym(xfixes, "XFixesGetCursorImage"));
    close = reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(x11, "XCloseDisplay"));
    if (open && close) display = open(nullptr);
  }
  ~CursorProbe() {
    if (display) close(display);
  }
  CursorProbe(const CursorProbe&) = delete;
  CursorProbe& operator=(const CursorProbe&) = delete;
  bool ready() const { return display && get_image && x_free; }
  // 1: something of the cursor shows, 0: all transparent, -1: no answer.
  int visible() const {
    XFixesCursorImage* image = get_image(display);
    if (!image) return -1;
    int shown = 0;
    for (int i = 0; i < image->width * image->height; ++i) {
      if ((image->pixels[i] >> 24) & 0xFF) shown = 1;
    }
    x_free(image);
    return shown;
  }
};

// Twelve blocks of 200x200 in four columns and three rows, each its own colour.
const Pixel block_colours[12] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00FFFFFF,
                                 0xAB000000, 0x00FFFF00, 0x0000FFFF, 0x00FF00FF,
                                 0x00123456, 0x00808080, 0xFF3CC864, 0x00F0A010};

std::vector<Pixel> block_frame() {
  std::vector<Pixel> frame(800 * 600);
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) frame[y * 800 + x] = block_colours[(y / 200) * 4 + x / 200];
  }
  return frame;
}

// What a screen of that depth can show of a colour, spread back to 8 bits.
std::uint32_t as_shown(Pixel p, int bits) {
  std::uint32_t r = p >> 16 & 0xFF, g = p >> 8 & 0xFF, b = p & 0xFF;
  if (bits == 16) {
    r = (r >> 3) << 3 | r >> 5;
    g = (g >> 2) << 2 | g >> 6;
    b = (b >> 3) << 3 | b >> 5;
  }
  return r << 16 | g << 8 | b;
}

// Compares points well inside each block (scaling is nearest-neighbour, so edges
// may shift by a pixel) with the colour the block should show.
void expect_blocks_on_screen(int bits, int tolerance) {
  Screenshot shot = screenshot();
  ASSERT_GT(shot.width, 0) << "no screenshot";
  const double scale = std::min(shot.width / 800.0, shot.height / 600.0);
  const double left = (shot.width - 800 * scale) / 2, top = (shot.height - 600 * scale) / 2;
  for (int block = 0; block < 12; ++block) {
    const std::uint32_t want = as_shown(block_colours[block], bits);
    for (int dy : {-60, 0, 60}) {
      for (int dx : {-60, 0, 60}) {
        const int fx = (block % 4) * 200 + 100 + dx, fy = (block / 4) * 200 + 100 + dy;
        const int sx = static_cast<int>(left + fx * scale), sy = static_cast<int>(top + fy * scale);
        const std::uint32_t got = shot.at(sx, sy);
        for (int shift : {16, 8, 0}) {
          const int g = static_cast<int>(got >> shift & 0xFF), w = static_cast<int>(want >> shift & 0xFF);
          EXPECT_LE(std::abs(g - w), tolerance)
              << "block " << block << " at screen (" << sx << "," << sy << "): got 0x" << std::hex
              << got << ", want 0x" << want;
        }
      }
    }
  }
}

class SdlDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer, llvmpipe's JIT can deadlock in the unwinder
    // (registering its code's unwind tables calls malloc, whose hook unwinds again).
    // Mesa's plain software rasteriser draws the same pixels without a JIT. It is
    // chosen when the window's GL visual is, so before the window is made.
    setenv("GALLIUM_DRIVER", "softpipe", 0);
#endif
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = kWindowTitle;
    ASSERT_NE(RegisterClassA(&window_class), 0);
    main_window = CreateWindowExA(0, kWindowTitle, kWindowTitle, WS_VISIBLE, 48, 48, 320, 240,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(main_window, nullptr);
    ASSERT_NE(x_window_id(), 0ul);
    small = Geometry{};
    settle([] { return window_geometry().width == 320; });
    small = window_geometry();
  }
  static Geometry small;
};
Geometry SdlDisplay::small;

TEST_F(SdlDisplay, TakesTheScreenAndGivesItBack) {
  ASSERT_EQ(small.width, 320);
  ASSERT_EQ(small.height, 240);
  const unsigned long id = x_window_id();

  ASSERT_EQ(display_open(kWindowTitle, 800, 600), 1);
  const Geometry full{0, 0, 1024, 768};
  EXPECT_TRUE(settle([&] { return window_geometry() == full; }))
      << "window at " << window_geometry().x << "," << window_geometry().y << " size "
      << window_geometry().width << "x" << window_geometry().height;
  EXPECT_EQ(x_window_id(), id) << "the X window must stay the same";

  display_close();
  EXPECT_TRUE(settle([&] { return window_geometry() == small; }))
      << "window at " << window_geometry().x << "," << window_geometry().y << " size "
      << window_geometry().width << "x" << window_geometry().height;
  EXPECT_EQ(x_window_id(), id);
}

TEST_F(SdlDisplay, APresentedFrameShowsOnTheScreen) {
  const std::vector<Pixel> frame = block_frame();
  ASSERT_EQ(display_open(kWindowTitle, 800, 600), 1);
  // The first present after the size change can still show the old size.
  settle([] { return window_geometry().width == 1024; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(display_present(frame.data()), 1);
    pump();
    SDL_Delay(50);
  }
  expect_blocks_on_screen(32, 0);
  display_close();
  settle([] { return window_geometry() == small; });
}

// The device itself at each depth: the masks its surface reports pick the converter
// whose bytes the texture expects.
TEST_F(SdlDisplay, EveryDepthShowsTheColoursItsMasksPromise) {
  const std::vector<Pixel> frame = block_frame();
  const struct {
    DWORD bits;
    int tolerance;
  } depths[] = {{32, 0}, {24, 0}, {16, 2}};
  for (const auto& depth : depths) {
    SCOPED_TRACE(depth.bits);
    HMODULE library = LoadLibraryA("ddraw.dll");
    ASSERT_NE(library, nullptr);
    auto create = reinterpret_cast<LPDIRECTDRAWCREATE>(GetProcAddress(library, "DirectDrawCreate"));
    ASSERT_NE(create, nullptr);
    IDirectDraw* device = nullptr;
    ASSERT_EQ(create(nullptr, &device, nullptr), DD_OK);
    ASSERT_EQ(device->SetCooperativeLevel(main_window, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN), DD_OK);
    ASSERT_EQ(device->SetDisplayMode(800, 600, depth.bits), DD_OK);
    DDSURFACEDESC desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    IDirectDrawSurface* surface = nullptr;
    ASSERT_EQ(device->CreateSurface(&desc, &surface, nullptr), DD_OK);
    DDPIXELFORMAT format{};
    format.dwSize = sizeof format;
    ASSERT_EQ(surface->GetPixelFormat(&format), DD_OK);
    EXPECT_TRUE(format.dwFlags & DDPF_RGB);
    EXPECT_EQ(format.dwRGBBitCount, depth.bits);
    PixelConverter converter = choose_pixel_converter(format.dwRGBBitCount, format.dwRBitMask,
                                                      format.dwGBitMask, format.dwBBitMask);
    ASSERT_NE(converter, nullptr);

    settle([] { return window_geometry().width == 1024; });
    for (int i = 0; i < 3; ++i) {
      DDSURFACEDESC lock{};
      lock.dwSize = sizeof lock;
      ASSERT_EQ(surface->Lock(nullptr, &lock, DDLOCK_WAIT, nullptr), DD_OK);
      ASSERT_GE(lock.lPitch, static_cast<LONG>(800 * depth.bits / 8));
      auto* row = static_cast<std::uint8_t*>(lock.lpSurface);
      for (int y = 0; y < 600; ++y, row += lock.lPitch) converter(&frame[y * 800], row, 800);
      surface->Unlock(lock.lpSurface);
      pump();
      SDL_Delay(50);
    }
    expect_blocks_on_screen(static_cast<int>(depth.bits), depth.tolerance);

    surface->Release();
    device->Release();
    FreeLibrary(library);
    EXPECT_TRUE(settle([] { return window_geometry() == small; }));
  }
}

// A picture wider than the screen's shape fills the width and keeps its aspect,
// with black bars above and below.
TEST_F(SdlDisplay, APictureOfAnotherShapeIsLetterboxed) {
  const int width = 800, height = 400;
  const std::vector<Pixel> frame(static_cast<std::size_t>(width) * height, 0x00FFFFFF);
  ASSERT_EQ(display_open(kWindowTitle, width, height), 1);
  settle([] { return window_geometry().width == 1024; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(display_present(frame.data()), 1);
    pump();
    SDL_Delay(50);
  }
  Screenshot shot = screenshot();
  ASSERT_EQ(shot.width, 1024);
  ASSERT_EQ(shot.height, 768);
  // 800x400 scaled by 1.28 is 1024x512, centred: rows 128 to 639.
  for (int x : {2, 300, 700, 1021}) {
    for (int y : {2, 64, 125}) EXPECT_EQ(shot.at(x, y), 0u) << x << "," << y;
    for (int y : {131, 384, 636}) EXPECT_EQ(shot.at(x, y), 0xFFFFFFu) << x << "," << y;
    for (int y : {643, 700, 765}) EXPECT_EQ(shot.at(x, y), 0u) << x << "," << y;
  }
  display_close();
  settle([] { return window_geometry() == small; });
}

// What the screen shows of a picture of that mode presented through the device with
// SDL_RENDER_DRIVER set to renderer: a fine pattern, every pixel its own neighbours'
// odd one out, so that a pixel taken from one column or row off shows.
Screenshot shown_through(const char* renderer, int width, int height, DWORD bits) {
  setenv("SDL_RENDER_DRIVER", renderer, 1);
  Screenshot shot;
  HMODULE library = LoadLibraryA("ddraw.dll");
  auto create = reinterpret_cast<LPDIRECTDRAWCREATE>(GetProcAddress(library, "DirectDrawCreate"));
  IDirectDraw* device = nullptr;
  IDirectDrawSurface* surface = nullptr;
  DDSURFACEDESC desc{};
  desc.dwSize = sizeof desc;
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  DDPIXELFORMAT format{};
  format.dwSize = sizeof format;
  if (create && create(nullptr, &device, nullptr) == DD_OK &&
      device->SetCooperativeLevel(main_window, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN) == DD_OK &&
      device->SetDisplayMode(static_cast<DWORD>(width), static_cast<DWORD>(height), bits) == DD_OK &&
      device->CreateSurface(&desc, &surface, nullptr) == DD_OK && surface->GetPixelFormat(&format) == DD_OK) {
    PixelConverter converter = choose_pixel_converter(format.dwRGBBitCount, format.dwRBitMask,
                                                      format.dwGBitMask, format.dwBBitMask);
    std::vector<Pixel> row(static_cast<std::size_t>(width));
    settle([] { return window_geometry().width == 1024; });
    for (int i = 0; i < 3 && converter; ++i) {
      DDSURFACEDESC lock{};
      lock.dwSize = sizeof lock;
      if (surface->Lock(nullptr, &lock, DDLOCK_WAIT, nullptr) != DD_OK) break;
      auto* out = static_cast<std::uint8_t*>(lock.lpSurface);
      for (int y = 0; y < height; ++y, out += lock.lPitch) {
        for (int x = 0; x < width; ++x) {
          row[static_cast<std::size_t>(x)] = static_cast<Pixel>((x * 37 + y * 11) % 256) << 16 |
                                             static_cast<Pixel>(x * 8 % 256) << 8 |
                                             static_cast<Pixel>(y * 8 % 256);
        }
        converter(row.data(), out, width);
      }
      surface->Unlock(lock.lpSurface);
      pump();
      SDL_Delay(50);
    }
    shot = screenshot();
  }
  if (surface) surface->Release();
  if (device) device->Release();
  if (library) FreeLibrary(library);
  unsetenv("SDL_RENDER_DRIVER");
  settle([] { return window_geometry().width == 320; });  // back to its small size
  return shot;
}

// Without the GL (a software GL, or the user's choice), the window-surface path puts
// the very pixels on the screen that the GL renderer does: each pixel scaled from the
// same source pixel, the same bars, the same colours at every depth.
TEST_F(SdlDisplay, TheWindowSurfaceShowsWhatTheRendererShows) {
  const struct {
    int width, height;
    DWORD bits;
  } modes[] = {{800, 600, 32}, {800, 600, 24}, {800, 600, 16}, {800, 400, 32}, {600, 600, 32}, {1000, 700, 32}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(std::to_string(mode.width) + "x" + std::to_string(mode.height) + "x" + std::to_string(mode.bits));
    const Screenshot gl = shown_through("opengl", mode.width, mode.height, mode.bits);
    const Screenshot surface = shown_through("software", mode.width, mode.height, mode.bits);
    ASSERT_EQ(gl.width, 1024);
    ASSERT_EQ(surface.width, gl.width);
    ASSERT_EQ(surface.height, gl.height);
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < gl.pixels.size(); ++i) {
      if (gl.pixels[i] != surface.pixels[i] && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << "first at (" << first % 1024 << "," << first / 1024 << "): GL 0x" << std::hex
                          << gl.pixels[first] << ", window surface 0x" << surface.pixels[first];
  }
}

TEST_F(SdlDisplay, TheCursorIsHiddenWhileOpen) {
  CursorProbe probe;
  ASSERT_TRUE(probe.ready()) << "libX11/libXfixes not available";
  // The pointer over the middle of the screen, where the full-screen window will be.
  run("xdotool mousemove 512 384");
  ASSERT_EQ(display_open(kWindowTitle, 800, 600), 1);
  settle([] { return window_geometry().width == 1024; });
  EXPECT_TRUE(settle([&] { return probe.visible() == 0; })) << "cursor still shows";
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);

  display_close();
  EXPECT_TRUE(settle([&] { return probe.visible() == 1; })) << "cursor does not come back";
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

}  // namespace
