// The display device in a page: taking the screen shows the page's canvas, whose
// backing pixels are the mode's (800x600); the page scales it to the window with
// CSS, sharp and letterboxed. The surface is 32-bit XRGB in memory; each Unlock
// puts the frame into the canvas and waits for the browser's next animation frame,
// which paces the show at the display's rate.
#include <emscripten.h>

#include <vector>

#include "platform/backend.h"
#include "platform/common/direct_draw.h"
#include "platform/ddraw.h"
#include "platform/web/web.h"

namespace {

bool surface_live = false;
bool screen_taken = false;
int mode_width = 0;
int mode_height = 0;
DWORD mode_bits = 0;
std::vector<std::uint32_t> pixels;  // the surface, rows of mode_width pixels
bool locked = false;

// clang-format off
EM_JS(void, page_take_screen, (int width, int height), {
  Module.page.takeScreen(width, height);
});
EM_JS(void, page_give_screen_back, (), {
  Module.page.giveScreenBack();
});
EM_JS(void, page_present, (const void* frame, int width, int height), {
  Module.page.present(frame, width, height);
});
EM_JS(void, page_show_cursor, (int show), {
  Module.page.showCursor(show != 0);
});
// clang-format on

void give_screen_back() {
  pixels.clear();
  pixels.shrink_to_fit();
  locked = false;
  if (screen_taken) page_give_screen_back();
  screen_taken = false;
  mode_width = mode_height = 0;
  mode_bits = 0;
}

class WebSurface final : public IDirectDrawSurface {
 public:
  HRESULT GetPixelFormat(DDPIXELFORMAT* format) override {
    if (!direct_draw_format_request(format)) return DDERR_INVALIDPARAMS;
    direct_draw_fill_format(format, DDPF_RGB, 32, 0x00FF0000, 0x0000FF00, 0x000000FF);
    return DD_OK;
  }

  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD, HANDLE) override {
    if (!direct_draw_lock_request(rect, desc) || locked) return DDERR_INVALIDPARAMS;
    if (pixels.empty() || generation_ != generation) return DDERR_SURFACELOST;
    locked = true;
    direct_draw_fill_lock(desc, mode_width, mode_height, mode_width * 4, pixels.data());
    GetPixelFormat(&desc->ddpfPixelFormat);
    return DD_OK;
  }

  HRESULT Unlock(void* surface_memory) override {
    if (!locked || surface_memory != pixels.data()) return DDERR_INVALIDPARAMS;
    locked = false;
    page_present(pixels.data(), mode_width, mode_height);
    web_yield_frame();
    return DD_OK;
  }

  ULONG Release() override {
    if (generation_ == generation) {
      pixels.clear();
      locked = false;
    }
    surface_live = false;
    delete this;
    return 0;
  }

  WebSurface() : generation_(generation) {}

  // A new mode or a released device makes older surfaces lost.
  static inline unsigned generation = 0;

 private:
  ~WebSurface() = default;
  unsigned generation_;
};

class WebDevice final : public IDirectDraw {
 public:
  HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
    if (!window || flags != (DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN)) return DDERR_INVALIDPARAMS;
    screen_taken = true;
    return DD_OK;
  }

  HRESULT SetDisplayMode(DWORD width, DWORD height, DWORD bits) override {
    if (!screen_taken) return DDERR_GENERIC;
    if (width == 0 || height == 0 || width > 8192 || height > 8192) return DDERR_INVALIDPARAMS;
    // A canvas holds 32-bit pixels; the show takes 32 bits first.
    if (bits != 32) return DDERR_INVALIDMODE;
    if (static_cast<int>(width) != mode_width || static_cast<int>(height) != mode_height) {
      pixels.clear();
      ++WebSurface::generation;
    }
    mode_width = static_cast<int>(width);
    mode_height = static_cast<int>(height);
    mode_bits = bits;
    page_take_screen(mode_width, mode_height);
    return DD_OK;
  }

  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                        IUnknown* outer) override {
    if (!direct_draw_primary_request(desc, surface, outer)) return DDERR_INVALIDPARAMS;
    if (!screen_taken || mode_bits == 0 || surface_live) return DDERR_GENERIC;
    pixels.assign(static_cast<std::size_t>(mode_width) * static_cast<std::size_t>(mode_height), 0);
    surface_live = true;
    *surface = new WebSurface();
    return DD_OK;
  }

  ULONG Release() override {
    ++WebSurface::generation;
    give_screen_back();
    direct_draw_free_device();
    delete this;
    return 0;
  }

 private:
  ~WebDevice() = default;
};

HRESULT WINAPI web_direct_draw_create(GUID* device, IDirectDraw** object, IUnknown* outer) {
  if (HRESULT refused = direct_draw_check_create(device, object, outer); refused != DD_OK) {
    return refused;
  }
  if (!direct_draw_claim_device()) return DDERR_GENERIC;  // one device: it owns the page's screen
  *object = new WebDevice();
  return DD_OK;
}

}  // namespace

bool backend_display_load() { return true; }

void backend_display_unload() {}

FARPROC backend_display_proc(const char* name) {
  return direct_draw_proc(name, &web_direct_draw_create);
}

void backend_display_reset() {}

int WINAPI ShowCursor(BOOL show) {
  int counter = direct_draw_count_cursor(show);
  page_show_cursor(counter >= 0 ? 1 : 0);
  return counter;
}
