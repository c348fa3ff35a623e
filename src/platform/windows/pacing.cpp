// A proxy of ddraw.dll's device and of its primary surfaces: every call goes on to
// the real object unchanged, and a primary surface's Lock first waits for the
// display's next refresh. Proxies and not patched vtables: ddraw.dll checks the
// vtable of the objects it is handed.
#include "platform/pacing.h"

#include <cstdint>
#include <new>

#include "platform/windows/module_threads.h"

namespace {

LPDIRECTDRAWCREATE pacing_real_create = nullptr;

std::int64_t pacing_frequency = 0;  // counter ticks per second; 0 until the first Lock
std::int64_t pacing_period = 0;     // counter ticks per refresh
std::int64_t pacing_next = 0;       // the earliest counter value of the next present
bool pacing_vertical_blank = false;  // the driver's wait holds presents to the display

std::int64_t pacing_now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// The display's refresh rate as the system reports it; 0 and 1 mean the hardware's
// default, which names no rate.
DWORD pacing_refresh_rate() {
  DEVMODEA mode{};
  mode.dmSize = sizeof mode;
  if (EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode) &&
      mode.dmDisplayFrequency >= 24 && mode.dmDisplayFrequency <= 1000)
    return mode.dmDisplayFrequency;
  if (HDC screen = GetDC(nullptr)) {
    int rate = GetDeviceCaps(screen, VREFRESH);
    ReleaseDC(nullptr, screen);
    if (rate >= 24 && rate <= 1000) return static_cast<DWORD>(rate);
  }
  return 60;
}

// Once, at the first present (the display mode is set by then): the refresh period,
// and whether the driver's WaitForVerticalBlank waits at all. Some return at once
// (Wine's does): two waits in a row that each take about a period say it is real.
void pacing_start(IDirectDraw* device) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  pacing_frequency = frequency.QuadPart;
  pacing_period = pacing_frequency / pacing_refresh_rate();
  bool waits = device->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr) == DD_OK;
  for (int i = 0; waits && i < 2; ++i) {
    std::int64_t before = pacing_now();
    waits = device->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr) == DD_OK;
    std::int64_t took = pacing_now() - before;
    waits = waits && took >= pacing_period / 2 && took <= pacing_period * 2;
  }
  pacing_vertical_blank = waits;
  pacing_next = pacing_now();
}

// Before a present: at most one refresh period, so that ESC still ends the show within
// a frame. Without the driver's wait the presents keep to a schedule of one a period;
// one that comes late starts the schedule anew rather than letting the next ones
// catch up.
void pacing_wait(IDirectDraw* device) {
  if (pacing_frequency == 0) pacing_start(device);
  if (pacing_vertical_blank) {
    device->WaitForVerticalBlank(DDWAITVB_BLOCKBEGIN, nullptr);
    return;
  }
  std::int64_t now = pacing_now();
  for (;;) {
    std::int64_t milliseconds = (pacing_next - now) * 1000 / pacing_frequency;
    if (milliseconds <= 0) break;
    Sleep(static_cast<DWORD>(milliseconds));
    now = pacing_now();
  }
  pacing_next = now - pacing_next >= pacing_period ? now + pacing_period
                                                    : pacing_next + pacing_period;
}

class PacedSurface final : public IDirectDrawSurface {
 public:
  PacedSurface(IDirectDrawSurface* real, IDirectDraw* device) : real_(real), device_(device) {
    if (device_) device_->AddRef();
  }

  // What the real calls take: a proxy handed back in is unwrapped.
  static IDirectDrawSurface* unwrap(IDirectDrawSurface* surface);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return real_->QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return real_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = real_->Release();
    if (left == 0) {
      device_->Release();
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE AddAttachedSurface(LPDIRECTDRAWSURFACE surface) override {
    return real_->AddAttachedSurface(unwrap(surface));
  }
  HRESULT STDMETHODCALLTYPE AddOverlayDirtyRect(LPRECT rect) override {
    return real_->AddOverlayDirtyRect(rect);
  }
  HRESULT STDMETHODCALLTYPE Blt(LPRECT target, LPDIRECTDRAWSURFACE source, LPRECT source_rect,
                                DWORD flags, LPDDBLTFX effects) override {
    return real_->Blt(target, unwrap(source), source_rect, flags, effects);
  }
  HRESULT STDMETHODCALLTYPE BltBatch(LPDDBLTBATCH batch, DWORD count, DWORD flags) override {
    return real_->BltBatch(batch, count, flags);
  }
  HRESULT STDMETHODCALLTYPE BltFast(DWORD x, DWORD y, LPDIRECTDRAWSURFACE source,
                                    LPRECT source_rect, DWORD flags) override {
    return real_->BltFast(x, y, unwrap(source), source_rect, flags);
  }
  HRESULT STDMETHODCALLTYPE DeleteAttachedSurface(DWORD flags,
                                                  LPDIRECTDRAWSURFACE surface) override {
    return real_->DeleteAttachedSurface(flags, unwrap(surface));
  }
  HRESULT STDMETHODCALLTYPE EnumAttachedSurfaces(LPVOID context,
                                                 LPDDENUMSURFACESCALLBACK callback) override {
    return real_->EnumAttachedSurfaces(context, callback);
  }
  HRESULT STDMETHODCALLTYPE EnumOverlayZOrders(DWORD flags, LPVOID context,
                                               LPDDENUMSURFACESCALLBACK callback) override {
    return real_->EnumOverlayZOrders(flags, context, callback);
  }
  HRESULT STDMETHODCALLTYPE Flip(LPDIRECTDRAWSURFACE target, DWORD flags) override {
    return real_->Flip(unwrap(target), flags);
  }
  HRESULT STDMETHODCALLTYPE GetAttachedSurface(LPDDSCAPS caps,
                                               LPDIRECTDRAWSURFACE* surface) override {
    return real_->GetAttachedSurface(caps, surface);
  }
  HRESULT STDMETHODCALLTYPE GetBltStatus(DWORD flags) override {
    return real_->GetBltStatus(flags);
  }
  HRESULT STDMETHODCALLTYPE GetCaps(LPDDSCAPS caps) override { return real_->GetCaps(caps); }
  HRESULT STDMETHODCALLTYPE GetClipper(LPDIRECTDRAWCLIPPER* clipper) override {
    return real_->GetClipper(clipper);
  }
  HRESULT STDMETHODCALLTYPE GetColorKey(DWORD flags, LPDDCOLORKEY key) override {
    return real_->GetColorKey(flags, key);
  }
  HRESULT STDMETHODCALLTYPE GetDC(HDC* dc) override { return real_->GetDC(dc); }
  HRESULT STDMETHODCALLTYPE GetFlipStatus(DWORD flags) override {
    return real_->GetFlipStatus(flags);
  }
  HRESULT STDMETHODCALLTYPE GetOverlayPosition(LPLONG x, LPLONG y) override {
    return real_->GetOverlayPosition(x, y);
  }
  HRESULT STDMETHODCALLTYPE GetPalette(LPDIRECTDRAWPALETTE* palette) override {
    return real_->GetPalette(palette);
  }
  HRESULT STDMETHODCALLTYPE GetPixelFormat(LPDDPIXELFORMAT format) override {
    return real_->GetPixelFormat(format);
  }
  HRESULT STDMETHODCALLTYPE GetSurfaceDesc(LPDDSURFACEDESC desc) override {
    return real_->GetSurfaceDesc(desc);
  }
  HRESULT STDMETHODCALLTYPE Initialize(LPDIRECTDRAW device, LPDDSURFACEDESC desc) override {
    return real_->Initialize(device, desc);
  }
  HRESULT STDMETHODCALLTYPE IsLost() override { return real_->IsLost(); }
  // The show writes each frame straight into the primary surface between Lock and
  // Unlock: the wait comes first, so the frame reaches the screen as soon as drawn.
  HRESULT STDMETHODCALLTYPE Lock(LPRECT rect, LPDDSURFACEDESC desc, DWORD flags,
                                 HANDLE event) override {
    pacing_wait(device_);
    return real_->Lock(rect, desc, flags, event);
  }
  HRESULT STDMETHODCALLTYPE ReleaseDC(HDC dc) override { return real_->ReleaseDC(dc); }
  HRESULT STDMETHODCALLTYPE Restore() override { return real_->Restore(); }
  HRESULT STDMETHODCALLTYPE SetClipper(LPDIRECTDRAWCLIPPER clipper) override {
    return real_->SetClipper(clipper);
  }
  HRESULT STDMETHODCALLTYPE SetColorKey(DWORD flags, LPDDCOLORKEY key) override {
    return real_->SetColorKey(flags, key);
  }
  HRESULT STDMETHODCALLTYPE SetOverlayPosition(LONG x, LONG y) override {
    return real_->SetOverlayPosition(x, y);
  }
  HRESULT STDMETHODCALLTYPE SetPalette(LPDIRECTDRAWPALETTE palette) override {
    return real_->SetPalette(palette);
  }
  HRESULT STDMETHODCALLTYPE Unlock(LPVOID memory) override { return real_->Unlock(memory); }
  HRESULT STDMETHODCALLTYPE UpdateOverlay(LPRECT source_rect, LPDIRECTDRAWSURFACE target,
                                          LPRECT target_rect, DWORD flags,
                                          LPDDOVERLAYFX effects) override {
    return real_->UpdateOverlay(source_rect, unwrap(target), target_rect, flags, effects);
  }
  HRESULT STDMETHODCALLTYPE UpdateOverlayDisplay(DWORD flags) override {
    return real_->UpdateOverlayDisplay(flags);
  }
  HRESULT STDMETHODCALLTYPE UpdateOverlayZOrder(DWORD flags,
                                                LPDIRECTDRAWSURFACE reference) override {
    return real_->UpdateOverlayZOrder(flags, unwrap(reference));
  }

 private:
  IDirectDrawSurface* real_;
  IDirectDraw* device_;  // the real device, held for the vertical blank's wait
};

// A COM object's first word is its vtable, so this tells a proxy from any other surface.
IDirectDrawSurface* PacedSurface::unwrap(IDirectDrawSurface* surface) {
  static PacedSurface sample(nullptr, nullptr);
  if (surface && *reinterpret_cast<void**>(surface) == *reinterpret_cast<void**>(&sample))
    return static_cast<PacedSurface*>(surface)->real_;
  return surface;
}

class PacedDevice final : public IDirectDraw {
 public:
  explicit PacedDevice(IDirectDraw* real) : real_(real) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    return real_->QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return real_->AddRef(); }
  // The last release: under Wine, wined3d's command thread is ending by now
  // (platform/windows/module_threads.h); it is waited for, a second at most.
  ULONG STDMETHODCALLTYPE Release() override {
    HMODULE wined3d = module_threads_on_wine() ? GetModuleHandleA("wined3d.dll") : nullptr;
    ULONG left = real_->Release();
    if (left == 0) {
      module_threads_wait(wined3d, 1000);
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE Compact() override { return real_->Compact(); }
  HRESULT STDMETHODCALLTYPE CreateClipper(DWORD flags, LPDIRECTDRAWCLIPPER* clipper,
                                          IUnknown* outer) override {
    return real_->CreateClipper(flags, clipper, outer);
  }
  HRESULT STDMETHODCALLTYPE CreatePalette(DWORD flags, LPPALETTEENTRY colours,
                                          LPDIRECTDRAWPALETTE* palette,
                                          IUnknown* outer) override {
    return real_->CreatePalette(flags, colours, palette, outer);
  }
  // Only the primary surface is what the display shows; any other stays ddraw.dll's.
  HRESULT STDMETHODCALLTYPE CreateSurface(LPDDSURFACEDESC desc, LPDIRECTDRAWSURFACE* surface,
                                          IUnknown* outer) override {
    HRESULT result = real_->CreateSurface(desc, surface, outer);
    if (result != DD_OK || !surface || !*surface || !desc || !(desc->dwFlags & DDSD_CAPS) ||
        !(desc->ddsCaps.dwCaps & DDSCAPS_PRIMARYSURFACE))
      return result;
    // Without the memory for a proxy the surface is handed out as it is, unpaced.
    if (auto* paced = new (std::nothrow) PacedSurface(*surface, real_)) *surface = paced;
    return result;
  }
  HRESULT STDMETHODCALLTYPE DuplicateSurface(LPDIRECTDRAWSURFACE surface,
                                             LPDIRECTDRAWSURFACE* copy) override {
    return real_->DuplicateSurface(PacedSurface::unwrap(surface), copy);
  }
  HRESULT STDMETHODCALLTYPE EnumDisplayModes(DWORD flags, LPDDSURFACEDESC desc, LPVOID context,
                                             LPDDENUMMODESCALLBACK callback) override {
    return real_->EnumDisplayModes(flags, desc, context, callback);
  }
  HRESULT STDMETHODCALLTYPE EnumSurfaces(DWORD flags, LPDDSURFACEDESC desc, LPVOID context,
                                         LPDDENUMSURFACESCALLBACK callback) override {
    return real_->EnumSurfaces(flags, desc, context, callback);
  }
  HRESULT STDMETHODCALLTYPE FlipToGDISurface() override { return real_->FlipToGDISurface(); }
  HRESULT STDMETHODCALLTYPE GetCaps(LPDDCAPS driver, LPDDCAPS emulation) override {
    return real_->GetCaps(driver, emulation);
  }
  HRESULT STDMETHODCALLTYPE GetDisplayMode(LPDDSURFACEDESC desc) override {
    return real_->GetDisplayMode(desc);
  }
  HRESULT STDMETHODCALLTYPE GetFourCCCodes(LPDWORD count, LPDWORD codes) override {
    return real_->GetFourCCCodes(count, codes);
  }
  HRESULT STDMETHODCALLTYPE GetGDISurface(LPDIRECTDRAWSURFACE* surface) override {
    return real_->GetGDISurface(surface);
  }
  HRESULT STDMETHODCALLTYPE GetMonitorFrequency(LPDWORD frequency) override {
    return real_->GetMonitorFrequency(frequency);
  }
  HRESULT STDMETHODCALLTYPE GetScanLine(LPDWORD line) override {
    return real_->GetScanLine(line);
  }
  HRESULT STDMETHODCALLTYPE GetVerticalBlankStatus(WINBOOL* in_blank) override {
    return real_->GetVerticalBlankStatus(in_blank);
  }
  HRESULT STDMETHODCALLTYPE Initialize(GUID* device) override {
    return real_->Initialize(device);
  }
  HRESULT STDMETHODCALLTYPE RestoreDisplayMode() override {
    return real_->RestoreDisplayMode();
  }
  HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD flags) override {
    return real_->SetCooperativeLevel(window, flags);
  }
  HRESULT STDMETHODCALLTYPE SetDisplayMode(DWORD width, DWORD height, DWORD bits) override {
    return real_->SetDisplayMode(width, height, bits);
  }
  HRESULT STDMETHODCALLTYPE WaitForVerticalBlank(DWORD flags, HANDLE event) override {
    return real_->WaitForVerticalBlank(flags, event);
  }

 private:
  IDirectDraw* real_;
};

HRESULT WINAPI pacing_create(GUID* driver, IDirectDraw** device, IUnknown* outer) {
  HRESULT result = pacing_real_create(driver, device, outer);
  if (result != DD_OK || !device || !*device) return result;
  if (auto* paced = new (std::nothrow) PacedDevice(*device)) *device = paced;
  return result;
}

}  // namespace

LPDIRECTDRAWCREATE pacing_wrap_create(LPDIRECTDRAWCREATE real) {
  if (!real) return nullptr;
  pacing_real_create = real;
  return pacing_create;
}
