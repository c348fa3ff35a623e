/*
 * Holds the device rules that need no knowledge of a backend's screen: which requests are
 * accepted, how descriptors are filled, and two pieces of process-wide state, the device claim and
 * the cursor counter. A successful claim must be paired with a free, or later claims keep failing.
 */
#include "platform/common/direct_draw.h"

#include <cstring>

namespace {

bool device_live = false;
int cursor_counter = 0;

}  // namespace

HRESULT direct_draw_check_create(GUID* device, IDirectDraw** object, IUnknown* outer) {
  // Clearing the result before the next check means a refused device or outer still leaves the
  // caller a null pointer.
  if (!object) return DDERR_INVALIDPARAMS;
  *object = nullptr;
  if (device || outer) return DDERR_INVALIDPARAMS;
  return DD_OK;
}

bool direct_draw_primary_request(const DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                                 IUnknown* outer) {
  // Flags and caps are compared for equality, so a request with any extra bit is refused too.
  return desc && surface && !outer && desc->dwSize == sizeof(DDSURFACEDESC) &&
         desc->dwFlags == DDSD_CAPS && desc->ddsCaps.dwCaps == DDSCAPS_PRIMARYSURFACE;
}

void direct_draw_fill_format(DDPIXELFORMAT* format, DWORD flags, DWORD bits, DWORD red,
                             DWORD green, DWORD blue) {
  *format = DDPIXELFORMAT{};
  format->dwSize = sizeof(DDPIXELFORMAT);
  format->dwFlags = flags;
  format->dwRGBBitCount = bits;
  format->dwRBitMask = red;
  format->dwGBitMask = green;
  format->dwBBitMask = blue;
}

void direct_draw_fill_lock(DDSURFACEDESC* desc, int width, int height, LONG pitch, void* pixels) {
  desc->dwFlags = DDSD_WIDTH | DDSD_HEIGHT | DDSD_PITCH | DDSD_LPSURFACE | DDSD_PIXELFORMAT;
  desc->dwWidth = static_cast<DWORD>(width);
  desc->dwHeight = static_cast<DWORD>(height);
  desc->lPitch = pitch;
  desc->lpSurface = pixels;
  // Only the nested size is set; desc's own dwSize is left as the caller gave it.
  desc->ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
}

bool direct_draw_claim_device() {
  if (device_live) return false;
  device_live = true;
  return true;
}

void direct_draw_free_device() { device_live = false; }

int direct_draw_count_cursor(BOOL show) {
  // Calls nest: from 0, two hides reach -2, and two shows are needed to return to 0.
  cursor_counter += show ? 1 : -1;
  return cursor_counter;
}

FARPROC direct_draw_proc(const char* name,
                         HRESULT(WINAPI* create)(GUID*, IDirectDraw**, IUnknown*)) {
  if (!name || std::strcmp(name, "DirectDrawCreate") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(create);
}
