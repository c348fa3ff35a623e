// The display device on SDL: taking the screen makes the show's window
// desktop-fullscreen, and the picture of the mode is scaled to fit with its aspect
// kept (letterboxed), nearest pixel. Each Unlock shows the frame. The picture is a
// streaming texture of SDL's renderer, or, where the GL draws in software, a plain
// surface scaled here into the window's own surface (the X server's shared memory):
// the same pixels for a fraction of the processor time.
#include <SDL.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "platform/backend.h"
#include "platform/common/direct_draw.h"
#include "platform/ddraw.h"
#include "platform/sdl/sdl_window.h"

namespace {

SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
// The window-surface path: no renderer, the mode's picture in a surface of its own,
// and a copy in the window's format when the two differ.
bool window_path = false;
SDL_Surface* mode_picture = nullptr;
SDL_Surface* converted_picture = nullptr;
bool surface_live = false;
bool screen_taken = false;
int mode_width = 0;
int mode_height = 0;
DWORD mode_bits = 0;
void* locked_pixels = nullptr;
// Without the display's vsync, presents are held to its refresh rate here: the next
// one goes out no earlier than this (monotonic nanoseconds); 0 when vsync paces them.
std::int64_t present_period_ns = 0;
std::int64_t next_present_ns = 0;

struct ModeFormat {
  DWORD bits;
  Uint32 texture_format;
  DWORD red, green, blue;
};

// Each texture's bytes are exactly what the converter for its masks writes. BGR24 is
// blue, green, red in memory, the layout of a 24-bit screen with red mask 0xFF0000.
const ModeFormat mode_formats[] = {
    {32, SDL_PIXELFORMAT_RGB888, 0x00FF0000, 0x0000FF00, 0x000000FF},
    {24, SDL_PIXELFORMAT_BGR24, 0x00FF0000, 0x0000FF00, 0x000000FF},
    {16, SDL_PIXELFORMAT_RGB565, 0x0000F800, 0x000007E0, 0x0000001F},
};

const ModeFormat* mode_format(DWORD bits) {
  for (const ModeFormat& format : mode_formats) {
    if (format.bits == bits) return &format;
  }
  return nullptr;
}

void destroy_texture() {
  if (sdl_texture) {
    if (locked_pixels) SDL_UnlockTexture(sdl_texture);
    SDL_DestroyTexture(sdl_texture);
    sdl_texture = nullptr;
  }
  SDL_FreeSurface(mode_picture);
  SDL_FreeSurface(converted_picture);
  mode_picture = converted_picture = nullptr;
  locked_pixels = nullptr;
}

bool picture_live() { return sdl_texture != nullptr || mode_picture != nullptr; }

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for the present's turn when nothing else paces them. A present long overdue
// (a slow frame) starts the count again instead of letting the next ones run ahead.
void wait_for_present_turn() {
  if (present_period_ns == 0) return;
  std::int64_t now = monotonic_ns();
  if (now < next_present_ns) {
    const timespec until{static_cast<time_t>(next_present_ns / 1000000000),
                         static_cast<long>(next_present_ns % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    next_present_ns += present_period_ns;
  } else {
    next_present_ns = (now - next_present_ns > present_period_ns ? now : next_present_ns) +
                      present_period_ns;
  }
}

void present() {
  wait_for_present_turn();
  SDL_RenderPresent(sdl_renderer);
}

// Mesa's software rasterisers: drawing the frame through one costs several times
// what the window-surface path does, most of it in threads of their own.
bool renderer_is_software_gl(SDL_Renderer* renderer) {
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0 || !info.name ||
      std::strncmp(info.name, "opengl", 6) != 0) {
    return false;
  }
  using GetStringFn = const unsigned char* (*)(unsigned);
  auto get_string = reinterpret_cast<GetStringFn>(SDL_GL_GetProcAddress("glGetString"));
  if (!get_string) return false;
  constexpr unsigned kGlRenderer = 0x1F01;
  const char* name = reinterpret_cast<const char*>(get_string(kGlRenderer));
  if (!name) return false;
  for (const char* software : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"}) {
    if (std::strstr(name, software)) return true;
  }
  return false;
}

void pace_presents(SDL_Window* window, bool vsync) {
  present_period_ns = 0;
  if (vsync) return;
  SDL_DisplayMode mode{};
  int hz = SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0 ? mode.refresh_rate : 60;
  present_period_ns = 1000000000 / hz;
  next_present_ns = monotonic_ns();
}

// The display's renderer, with vsync where it has one, or the window-surface path:
// where the GL draws in software, or where the user names SDL's "software" renderer
// (SDL_RENDER_DRIVER). A renderer the user names otherwise is kept. Presents without
// vsync are paced to the display's refresh rate.
bool start_presenting(SDL_Window* window) {
  // The window's surface in the X server's shared memory, not in a texture of the GL.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  const char* named = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  window_path = named && SDL_strcasecmp(named, "software") == 0;
  if (!window_path) {
    sdl_renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!sdl_renderer) sdl_renderer = SDL_CreateRenderer(window, -1, 0);
    if (!sdl_renderer) return false;
    if ((!named || !named[0]) && renderer_is_software_gl(sdl_renderer)) {
      SDL_DestroyRenderer(sdl_renderer);
      sdl_renderer = nullptr;
      window_path = true;
    }
  }
  if (window_path) {
    if (!SDL_GetWindowSurface(window)) {
      window_path = false;
      return false;
    }
    pace_presents(window, false);
    return true;
  }
  SDL_RendererInfo info{};
  pace_presents(window, SDL_GetRendererInfo(sdl_renderer, &info) == 0 &&
                            (info.flags & SDL_RENDERER_PRESENTVSYNC));
  return true;
}

bool presenting() { return sdl_renderer != nullptr || window_path; }

struct Viewport {
  int x, y, width, height;
};

// Where the mode's picture lands in a window of that size: SDL's own letterbox for a
// logical size (the renderer's), so that both paths put each pixel in one place.
Viewport letterbox(int width, int height) {
  Viewport view{0, 0, width, height};
  const float want = static_cast<float>(mode_width) / static_cast<float>(mode_height);
  const float real = static_cast<float>(width) / static_cast<float>(height);
  if (std::fabs(want - real) < 0.0001f) return view;
  if (want > real) {
    const float scale = static_cast<float>(width) / static_cast<float>(mode_width);
    view.height = static_cast<int>(std::floor(static_cast<float>(mode_height) * scale));
    view.y = (height - view.height) / 2;
  } else {
    const float scale = static_cast<float>(height) / static_cast<float>(mode_height);
    view.width = static_cast<int>(std::floor(static_cast<float>(mode_width) * scale));
    view.x = (width - view.width) / 2;
  }
  return view;
}

// The source column or row that the centre of the viewport's one at offset i falls
// on, the picture stretched over the whole viewport, as a GL samples the nearest
// texel of a quad that fills it.
int nearest_source(int i, int view_size, int size) {
  const std::int64_t at = (2 * std::int64_t{i} + 1) * size / (2 * std::int64_t{view_size});
  return at >= size ? size - 1 : static_cast<int>(at);
}

template <typename Pixel>
void gather_row(std::uint8_t* to, const std::uint8_t* from, const std::vector<int>& columns) {
  Pixel* out = reinterpret_cast<Pixel*>(to);
  const Pixel* in = reinterpret_cast<const Pixel*>(from);
  for (std::size_t x = 0; x < columns.size(); ++x) out[x] = in[columns[x]];
}

void gather_row_24(std::uint8_t* to, const std::uint8_t* from, const std::vector<int>& columns) {
  for (int column : columns) {
    std::memcpy(to, from + column * 3, 3);
    to += 3;
  }
}

// Scales the picture (in the screen's format) into the viewport, nearest pixel: a
// row the one above repeats is copied from it.
void scale_into(const SDL_Surface* picture, SDL_Surface* screen, const Viewport& view) {
  static std::vector<int> columns;
  const int bytes = screen->format->BytesPerPixel;
  columns.resize(static_cast<std::size_t>(view.width));
  for (int x = 0; x < view.width; ++x) columns[static_cast<std::size_t>(x)] = nearest_source(x, view.width, mode_width);
  auto* base = static_cast<std::uint8_t*>(screen->pixels) + view.y * screen->pitch + view.x * bytes;
  int previous = -1;
  for (int y = 0; y < view.height; ++y) {
    std::uint8_t* row = base + y * screen->pitch;
    const int source = nearest_source(y, view.height, mode_height);
    if (source == previous) {
      std::memcpy(row, row - screen->pitch, static_cast<std::size_t>(view.width * bytes));
      continue;
    }
    previous = source;
    const auto* from = static_cast<const std::uint8_t*>(picture->pixels) + source * picture->pitch;
    if (bytes == 4) gather_row<std::uint32_t>(row, from, columns);
    else if (bytes == 2) gather_row<std::uint16_t>(row, from, columns);
    else if (bytes == 3) gather_row_24(row, from, columns);
    else gather_row<std::uint8_t>(row, from, columns);
  }
}

// Black around the viewport: the letterbox bars.
void fill_bars(SDL_Surface* screen, const Viewport& view) {
  const Uint32 black = SDL_MapRGB(screen->format, 0, 0, 0);
  const SDL_Rect bars[] = {
      {0, 0, screen->w, view.y},
      {0, view.y + view.height, screen->w, screen->h - view.y - view.height},
      {0, view.y, view.x, view.height},
      {view.x + view.width, view.y, screen->w - view.x - view.width, view.height},
  };
  for (const SDL_Rect& bar : bars) {
    if (bar.w > 0 && bar.h > 0) SDL_FillRect(screen, &bar, black);
  }
}

void present_window_surface(bool with_picture) {
  SDL_Window* window = sdl_main_window();
  SDL_Surface* screen = window ? SDL_GetWindowSurface(window) : nullptr;
  if (!screen) return;
  if (SDL_MUSTLOCK(screen) && SDL_LockSurface(screen) != 0) return;
  const SDL_Surface* picture = with_picture ? mode_picture : nullptr;
  if (picture && picture->format->format != screen->format->format) {
    if (!converted_picture || converted_picture->format->format != screen->format->format) {
      SDL_FreeSurface(converted_picture);
      converted_picture = SDL_CreateRGBSurfaceWithFormat(0, mode_width, mode_height, screen->format->BitsPerPixel,
                                                         screen->format->format);
    }
    if (converted_picture &&
        SDL_ConvertPixels(mode_width, mode_height, mode_picture->format->format, mode_picture->pixels,
                          mode_picture->pitch, converted_picture->format->format,
                          converted_picture->pixels, converted_picture->pitch) == 0) {
      picture = converted_picture;
    } else {
      picture = nullptr;
    }
  }
  if (picture) {
    const Viewport view = letterbox(screen->w, screen->h);
    fill_bars(screen, view);
    scale_into(picture, screen, view);
  } else {
    SDL_FillRect(screen, nullptr, SDL_MapRGB(screen->format, 0, 0, 0));
  }
  if (SDL_MUSTLOCK(screen)) SDL_UnlockSurface(screen);
  wait_for_present_turn();
  SDL_UpdateWindowSurface(window);
}

void show_black() {
  if (window_path) {
    present_window_surface(false);
    return;
  }
  SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
  SDL_RenderClear(sdl_renderer);
  present();
}

// Everything the device took, given back: the desktop returns and the window goes
// back to its small size.
void give_screen_back() {
  destroy_texture();
  if (sdl_renderer) {
    SDL_DestroyRenderer(sdl_renderer);
    sdl_renderer = nullptr;
  }
  window_path = false;
  if (screen_taken) {
    if (SDL_Window* window = sdl_main_window()) SDL_SetWindowFullscreen(window, 0);
    sdl_window_restore_small();
    screen_taken = false;
  }
  mode_width = mode_height = 0;
  mode_bits = 0;
}

class SdlSurface final : public IDirectDrawSurface {
 public:
  HRESULT GetPixelFormat(DDPIXELFORMAT* format) override {
    if (!direct_draw_format_request(format)) return DDERR_INVALIDPARAMS;
    const ModeFormat* mode = mode_format(bits_);
    direct_draw_fill_format(format, DDPF_RGB, mode->bits, mode->red, mode->green, mode->blue);
    return DD_OK;
  }

  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD /*flags*/, HANDLE /*event*/) override {
    if (!direct_draw_lock_request(rect, desc) || locked_pixels) return DDERR_INVALIDPARAMS;
    // The texture goes when the mode changes or the device is released.
    if (!picture_live() || mode_bits != bits_) return DDERR_SURFACELOST;
    void* pixels = nullptr;
    int pitch = 0;
    if (mode_picture) {
      pixels = mode_picture->pixels;
      pitch = mode_picture->pitch;
    } else if (SDL_LockTexture(sdl_texture, nullptr, &pixels, &pitch) != 0) {
      return DDERR_SURFACELOST;
    }
    locked_pixels = pixels;
    direct_draw_fill_lock(desc, mode_width, mode_height, pitch, pixels);
    GetPixelFormat(&desc->ddpfPixelFormat);
    return DD_OK;
  }

  HRESULT Unlock(void* surface_memory) override {
    if (!locked_pixels || surface_memory != locked_pixels) return DDERR_INVALIDPARAMS;
    locked_pixels = nullptr;
    if (mode_picture) {
      present_window_surface(true);
      return DD_OK;
    }
    SDL_UnlockTexture(sdl_texture);
    SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
    SDL_RenderClear(sdl_renderer);  // the letterbox bars
    SDL_RenderCopy(sdl_renderer, sdl_texture, nullptr, nullptr);
    present();
    return DD_OK;
  }

  ULONG Release() override {
    if (mode_bits == bits_) destroy_texture();
    surface_live = false;
    delete this;
    return 0;
  }

  explicit SdlSurface(DWORD bits) : bits_(bits) {}

 private:
  ~SdlSurface() = default;
  DWORD bits_;
};

class SdlDevice final : public IDirectDraw {
 public:
  HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
    SDL_Window* sdl_window = sdl_main_window();
    if (!window || !sdl_window || flags != (DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN)) {
      return DDERR_INVALIDPARAMS;
    }
    if (presenting()) return DD_OK;
    screen_taken = true;
    if (SDL_SetWindowFullscreen(sdl_window, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
      give_screen_back();
      return DDERR_GENERIC;
    }
    if (!start_presenting(sdl_window)) {
      give_screen_back();
      return DDERR_GENERIC;
    }
    show_black();
    return DD_OK;
  }

  HRESULT SetDisplayMode(DWORD width, DWORD height, DWORD bits) override {
    if (!presenting()) return DDERR_GENERIC;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return DDERR_INVALIDPARAMS;
    if (!mode_format(bits)) return DDERR_INVALIDMODE;
    if (sdl_renderer && SDL_RenderSetLogicalSize(sdl_renderer, static_cast<int>(width),
                                 static_cast<int>(height)) != 0) {
      return DDERR_INVALIDMODE;
    }
    if (static_cast<int>(width) != mode_width || static_cast<int>(height) != mode_height ||
        bits != mode_bits) {
      destroy_texture();  // a surface of the old mode is lost
    }
    mode_width = static_cast<int>(width);
    mode_height = static_cast<int>(height);
    mode_bits = bits;
    return DD_OK;
  }

  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                        IUnknown* outer) override {
    if (!direct_draw_primary_request(desc, surface, outer)) return DDERR_INVALIDPARAMS;
    if (!presenting() || mode_bits == 0 || surface_live) return DDERR_GENERIC;
    const ModeFormat* format = mode_format(mode_bits);
    if (window_path) {
      mode_picture = SDL_CreateRGBSurfaceWithFormat(0, mode_width, mode_height, static_cast<int>(mode_bits),
                                                    format->texture_format);
      if (!mode_picture) return DDERR_GENERIC;
      surface_live = true;
      *surface = new SdlSurface(mode_bits);
      return DD_OK;
    }
    // Nearest-neighbour scaling keeps the pixels sharp.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    sdl_texture = SDL_CreateTexture(sdl_renderer, format->texture_format,
                                    SDL_TEXTUREACCESS_STREAMING, mode_width, mode_height);
    if (!sdl_texture) return DDERR_GENERIC;
    surface_live = true;
    *surface = new SdlSurface(mode_bits);
    return DD_OK;
  }

  ULONG Release() override {
    give_screen_back();
    direct_draw_free_device();
    delete this;
    return 0;
  }

 private:
  ~SdlDevice() = default;
};

HRESULT WINAPI sdl_direct_draw_create(GUID* device, IDirectDraw** object, IUnknown* outer) {
  if (HRESULT refused = direct_draw_check_create(device, object, outer); refused != DD_OK) {
    return refused;
  }
  // One device at a time: it owns the one window's screen.
  if (!sdl_main_window() || !direct_draw_claim_device()) return DDERR_GENERIC;
  *object = new SdlDevice();
  return DD_OK;
}

}  // namespace

bool backend_display_load() { return true; }

void backend_display_unload() {}

FARPROC backend_display_proc(const char* name) {
  return direct_draw_proc(name, &sdl_direct_draw_create);
}

void backend_display_reset() {}

int WINAPI ShowCursor(BOOL show) {
  int counter = direct_draw_count_cursor(show);
  if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_ShowCursor(counter >= 0 ? SDL_ENABLE : SDL_DISABLE);
  return counter;
}
