// The display device on SDL: taking the screen makes the show's window
// desktop-fullscreen, and the picture of the mode is a streaming texture scaled to
// fit with its aspect kept (letterboxed). Each Unlock shows the frame.
#include <SDL.h>

#include <cstring>
#include <ctime>

#include "platform/backend.h"
#include "platform/ddraw.h"
#include "platform/sdl/sdl_window.h"

namespace {

SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
bool device_live = false;
bool surface_live = false;
bool screen_taken = false;
int mode_width = 0;
int mode_height = 0;
DWORD mode_bits = 0;
void* locked_pixels = nullptr;
int cursor_counter = 0;  // ShowCursor's display counter: the cursor shows while it is >= 0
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
  locked_pixels = nullptr;
}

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

// The display's renderer, with vsync where it has one; presents without vsync are
// paced to the display's refresh rate.
SDL_Renderer* create_renderer(SDL_Window* window) {
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_PRESENTVSYNC);
  if (!renderer) renderer = SDL_CreateRenderer(window, -1, 0);
  if (!renderer) return nullptr;
  SDL_RendererInfo info{};
  present_period_ns = 0;
  if (SDL_GetRendererInfo(renderer, &info) != 0 || !(info.flags & SDL_RENDERER_PRESENTVSYNC)) {
    SDL_DisplayMode mode{};
    int hz = SDL_GetWindowDisplayMode(window, &mode) == 0 && mode.refresh_rate > 0 ? mode.refresh_rate : 60;
    present_period_ns = 1000000000 / hz;
    next_present_ns = monotonic_ns();
  }
  return renderer;
}

void show_black() {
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
    if (!format || format->dwSize != sizeof(DDPIXELFORMAT)) return DDERR_INVALIDPARAMS;
    const ModeFormat* mode = mode_format(bits_);
    *format = DDPIXELFORMAT{};
    format->dwSize = sizeof(DDPIXELFORMAT);
    format->dwFlags = DDPF_RGB;
    format->dwRGBBitCount = mode->bits;
    format->dwRBitMask = mode->red;
    format->dwGBitMask = mode->green;
    format->dwBBitMask = mode->blue;
    return DD_OK;
  }

  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD /*flags*/, HANDLE /*event*/) override {
    if (rect || !desc || desc->dwSize != sizeof(DDSURFACEDESC) || locked_pixels) {
      return DDERR_INVALIDPARAMS;
    }
    // The texture goes when the mode changes or the device is released.
    if (!sdl_texture || mode_bits != bits_) return DDERR_SURFACELOST;
    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(sdl_texture, nullptr, &pixels, &pitch) != 0) return DDERR_SURFACELOST;
    locked_pixels = pixels;
    desc->dwFlags = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_LPSURFACE | DDSD_PIXELFORMAT;
    desc->dwWidth = static_cast<DWORD>(mode_width);
    desc->dwHeight = static_cast<DWORD>(mode_height);
    desc->lPitch = pitch;
    desc->lpSurface = pixels;
    desc->ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    GetPixelFormat(&desc->ddpfPixelFormat);
    return DD_OK;
  }

  HRESULT Unlock(void* surface_memory) override {
    if (!locked_pixels || surface_memory != locked_pixels) return DDERR_INVALIDPARAMS;
    SDL_UnlockTexture(sdl_texture);
    locked_pixels = nullptr;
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
    if (sdl_renderer) return DD_OK;
    screen_taken = true;
    if (SDL_SetWindowFullscreen(sdl_window, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
      give_screen_back();
      return DDERR_GENERIC;
    }
    sdl_renderer = create_renderer(sdl_window);
    if (!sdl_renderer) {
      give_screen_back();
      return DDERR_GENERIC;
    }
    show_black();
    return DD_OK;
  }

  HRESULT SetDisplayMode(DWORD width, DWORD height, DWORD bits) override {
    if (!sdl_renderer) return DDERR_GENERIC;
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return DDERR_INVALIDPARAMS;
    if (!mode_format(bits)) return DDERR_INVALIDMODE;
    if (SDL_RenderSetLogicalSize(sdl_renderer, static_cast<int>(width),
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
    if (!desc || !surface || outer || desc->dwSize != sizeof(DDSURFACEDESC) ||
        desc->dwFlags != DDSD_CAPS || desc->ddsCaps.dwCaps != DDSCAPS_PRIMARYSURFACE) {
      return DDERR_INVALIDPARAMS;
    }
    if (!sdl_renderer || mode_bits == 0 || surface_live) return DDERR_GENERIC;
    // Nearest-neighbour scaling keeps the pixels sharp.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    sdl_texture = SDL_CreateTexture(sdl_renderer, mode_format(mode_bits)->texture_format,
                                    SDL_TEXTUREACCESS_STREAMING, mode_width, mode_height);
    if (!sdl_texture) return DDERR_GENERIC;
    surface_live = true;
    *surface = new SdlSurface(mode_bits);
    return DD_OK;
  }

  ULONG Release() override {
    give_screen_back();
    device_live = false;
    delete this;
    return 0;
  }

 private:
  ~SdlDevice() = default;
};

HRESULT WINAPI sdl_direct_draw_create(GUID* device, IDirectDraw** object, IUnknown* outer) {
  if (!object) return DDERR_INVALIDPARAMS;
  *object = nullptr;
  if (device || outer) return DDERR_INVALIDPARAMS;
  // One device at a time: it owns the one window's screen.
  if (device_live || !sdl_main_window()) return DDERR_GENERIC;
  device_live = true;
  *object = new SdlDevice();
  return DD_OK;
}

}  // namespace

bool backend_display_load() { return true; }

void backend_display_unload() {}

FARPROC backend_display_proc(const char* name) {
  if (!name || std::strcmp(name, "DirectDrawCreate") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(&sdl_direct_draw_create);
}

void backend_display_reset() {}

int WINAPI ShowCursor(BOOL show) {
  cursor_counter += show ? 1 : -1;
  if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_ShowCursor(cursor_counter >= 0 ? SDL_ENABLE : SDL_DISABLE);
  return cursor_counter;
}
