// The headless display device: a configurable stand-in for DirectDraw that hands
// every presented frame to a sink and counts what was created and released.
#include <cstdlib>
#include <vector>

#include "platform/backend.h"
#include "platform/common/direct_draw.h"
#include "platform/ddraw.h"
#include "platform/virtual/virtual.h"

namespace {

VirtualDisplayConfig display_config;
VirtualDisplayStats display_stats{};
void (*display_sink)(const VirtualFrame&, void*) = nullptr;
void* display_sink_user = nullptr;
void (*lock_hook)(void*) = nullptr;
void* lock_hook_user = nullptr;
std::uint32_t display_presented = 0;  // frames handed to the sink since the last reset
long display_lock_calls = 0;          // Lock calls since the last reset, failed ones included

// The pointer leads into display_config, so what it shows follows later configuration changes.
// GetPixelFormat and Unlock use the result without a null check: a surface is made only with a
// depth that passed depth_accepted, which is 32, 24 or 16.
const VirtualSurfaceFormat* format_for(DWORD bits) {
  switch (bits) {
    case 32: return &display_config.format32;
    case 24: return &display_config.format24;
    case 16: return &display_config.format16;
    default: return nullptr;
  }
}

// Slot in mode_attempts: 32 bits count in 0, 24 in 1, 16 in 2. The -1 for other depths must not be
// used as an index.
int depth_index(DWORD bits) {
  switch (bits) {
    case 32: return 0;
    case 24: return 1;
    case 16: return 2;
    default: return -1;
  }
}

bool depth_accepted(DWORD bits) {
  switch (bits) {
    case 32: return display_config.accept32;
    case 24: return display_config.accept24;
    case 16: return display_config.accept16;
    default: return false;
  }
}

class VirtualSurface final : public IDirectDrawSurface {
 public:
  // The pitch is fixed here, so a later change of extra_pitch reaches new surfaces only. At 640
  // pixels, 24 bits and an extra_pitch of 8, a row takes 640 * 3 + 8 = 1928 bytes; a negative
  // extra_pitch counts as 0.
  VirtualSurface(std::int32_t width, std::int32_t height, DWORD bits)
      : width_(width), height_(height), bits_(bits),
        pitch_(width * static_cast<std::int32_t>(bits / 8) +
               (display_config.extra_pitch > 0 ? display_config.extra_pitch : 0)),
        // A pattern, so that bytes the display must not write stand out.
        memory_(static_cast<std::size_t>(pitch_) * static_cast<std::size_t>(height), 0xCD) {}

  HRESULT GetPixelFormat(DDPIXELFORMAT* format) override {
    if (!direct_draw_format_request(format)) return DDERR_INVALIDPARAMS;
    if (display_config.fail_get_pixel_format) return DDERR_GENERIC;
    // The reported format comes from the configuration and may differ from bits_, which alone sets
    // the size of a pixel in memory.
    const VirtualSurfaceFormat& reported = *format_for(bits_);
    direct_draw_fill_format(format, reported.flags, reported.bits, reported.red_mask,
                            reported.green_mask, reported.blue_mask);
    return DD_OK;
  }

  HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD /*flags*/, HANDLE /*event*/) override {
    // A request refused here, a second Lock before Unlock included, neither runs the hook nor
    // advances the call count.
    if (!direct_draw_lock_request(rect, desc) || locked_) return DDERR_INVALIDPARAMS;
    // Runs before the configuration is consulted, so a hook that changes lock_fails_from affects
    // this very call.
    if (lock_hook) lock_hook(lock_hook_user);
    // Calls are numbered from 0 across all surfaces. With lock_fails_from at 2, calls 0 and 1
    // succeed and call 2 and later ones report a lost surface; a negative value turns this failure
    // off.
    long call = display_lock_calls++;
    if (display_config.lock_fails_from >= 0 && call >= display_config.lock_fails_from) {
      ++display_stats.failed_locks;
      return DDERR_SURFACELOST;
    }
    ++display_stats.locks;
    locked_ = true;
    direct_draw_fill_lock(desc, width_, height_, pitch_, memory_.data());
    GetPixelFormat(&desc->ddpfPixelFormat);
    return DD_OK;
  }

  HRESULT Unlock(void* surface_memory) override {
    // Only the address Lock gave out is accepted; after a refusal the surface stays locked.
    if (!locked_ || surface_memory != memory_.data()) return DDERR_INVALIDPARAMS;
    locked_ = false;
    ++display_stats.unlocks;
    // Unlock is what presents a frame. The index advances even without a sink, so a sink set after
    // three unlocks first sees index 3.
    std::uint32_t index = display_presented++;
    if (display_sink) {
      const VirtualSurfaceFormat& reported = *format_for(bits_);
      VirtualFrame frame{};
      frame.index = index;
      frame.tick = virtual_last_tick();
      frame.bits = reported.bits;
      frame.red_mask = reported.red_mask;
      frame.green_mask = reported.green_mask;
      frame.blue_mask = reported.blue_mask;
      frame.width = width_;
      frame.height = height_;
      frame.pitch = pitch_;
      // This is the surface's own memory, not a copy: the next frame overwrites it and Release
      // frees it, so a sink that keeps a frame must copy the bytes.
      frame.bytes = memory_.data();
      display_sink(frame, display_sink_user);
    }
    return DD_OK;
  }

  // There is no reference count: the first Release destroys the surface.
  ULONG Release() override {
    ++display_stats.surfaces_released;
    delete this;
    return 0;
  }

 private:
  ~VirtualSurface() = default;

  std::int32_t width_, height_;
  DWORD bits_;
  // Must stay declared before memory_: members are initialised in declaration order, and the size
  // of memory_ is computed from pitch_.
  std::int32_t pitch_;
  std::vector<std::uint8_t> memory_;  // allocated once, reused by every frame
  bool locked_ = false;
};

// Calls build on each other: SetCooperativeLevel, then SetDisplayMode, then CreateSurface. A
// surface copies the size and depth, so later mode changes or the device's release do not touch
// it.
class VirtualDevice final : public IDirectDraw {
 public:
  HRESULT SetCooperativeLevel(HWND window, DWORD flags) override {
    ++display_stats.cooperative_level_calls;
    if (!window || flags != (DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN)) return DDERR_INVALIDPARAMS;
    if (display_config.fail_cooperative_level) return DDERR_GENERIC;
    exclusive_ = true;
    return DD_OK;
  }

  HRESULT SetDisplayMode(DWORD width, DWORD height, DWORD bits) override {
    int index = depth_index(bits);
    // Counted before any check, so refused attempts show up too.
    if (index >= 0) ++display_stats.mode_attempts[index];
    if (!exclusive_ || width == 0 || height == 0 || width > 16384 || height > 16384) {
      return DDERR_INVALIDPARAMS;
    }
    // A refused depth leaves the mode set earlier in force.
    if (!depth_accepted(bits)) return DDERR_INVALIDMODE;
    width_ = static_cast<std::int32_t>(width);
    height_ = static_cast<std::int32_t>(height);
    bits_ = bits;
    display_stats.mode_bits = bits;
    return DD_OK;
  }

  HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                        IUnknown* outer) override {
    if (!direct_draw_primary_request(desc, surface, outer)) return DDERR_INVALIDPARAMS;
    if (bits_ == 0) return DDERR_GENERIC;  // no mode of ours is in force
    if (display_config.fail_create_surface) return DDERR_GENERIC;
    *surface = new VirtualSurface(width_, height_, bits_);
    ++display_stats.surfaces_created;
    return DD_OK;
  }

  ULONG Release() override {
    ++display_stats.devices_released;
    // Giving the device back gives the screen back in its earlier mode.
    if (bits_ != 0) display_stats.mode_bits = 0;
    delete this;
    return 0;
  }

 private:
  ~VirtualDevice() = default;

  bool exclusive_ = false;
  std::int32_t width_ = 0, height_ = 0;
  DWORD bits_ = 0;
};

HRESULT WINAPI virtual_direct_draw_create(GUID* device, IDirectDraw** object, IUnknown* outer) {
  if (HRESULT refused = direct_draw_check_create(device, object, outer); refused != DD_OK) {
    return refused;
  }
  if (display_config.fail_create) return DDERR_GENERIC;
  *object = new VirtualDevice();
  ++display_stats.devices_created;
  return DD_OK;
}

}  // namespace

bool backend_display_load() {
  if (display_config.fail_load) return false;
  display_stats.library_loaded = true;
  return true;
}

void backend_display_unload() { display_stats.library_loaded = false; }

FARPROC backend_display_proc(const char* name) {
  // Lets the library load while every lookup in it fails, a different case from fail_load.
  if (display_config.no_direct_draw_create) return nullptr;
  return direct_draw_proc(name, &virtual_direct_draw_create);
}

// Devices still alive keep working (the core may hold them); only the record starts over.
void backend_display_reset() {
  display_config = VirtualDisplayConfig{};
  // Objects that outlive the reset still count their release, so the released counts can then
  // exceed the created ones.
  display_stats = VirtualDisplayStats{};
  display_sink = nullptr;
  display_sink_user = nullptr;
  lock_hook = nullptr;
  lock_hook_user = nullptr;
  display_presented = 0;
  display_lock_calls = 0;
}

// Read by the device at every call, so a change takes effect at once.
void virtual_set_display(const VirtualDisplayConfig& config) { display_config = config; }

VirtualDisplayStats virtual_display_stats() { return display_stats; }

void virtual_set_frame_sink(void (*sink)(const VirtualFrame& frame, void* user), void* user) {
  // The user pointer is handed back as given and must stay usable until the sink is replaced or
  // reset. A null sink stops delivery.
  display_sink = sink;
  display_sink_user = user;
}

void virtual_set_lock_hook(void (*hook)(void* user), void* user) {
  lock_hook = hook;
  lock_hook_user = user;
}

// Like the system's: a display counter, the cursor shows while it is at least 0.
int WINAPI ShowCursor(BOOL show) {
  // Calls add up: from 0, two hides give -2, and it takes two shows to bring the cursor back.
  display_stats.cursor_count += show ? 1 : -1;
  return display_stats.cursor_count;
}
