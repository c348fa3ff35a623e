// The argument checks and descriptor filling that every emulated DirectDraw device
// does the same way; each backend keeps its own screen, surfaces and presenting.
// Internal to src/platform.
#pragma once

#include "platform/ddraw.h"

// DirectDrawCreate's checks before a device is made: DD_OK when the call may go
// on (object is then cleared), else the error to return.
HRESULT direct_draw_check_create(GUID* device, IDirectDraw** object, IUnknown* outer);
// Whether CreateSurface asks for the one thing these devices make: the primary surface.
bool direct_draw_primary_request(const DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                                 IUnknown* outer);
// Whether Lock's arguments are ones a whole-surface lock accepts.
inline bool direct_draw_lock_request(const RECT* rect, const DDSURFACEDESC* desc) {
  return !rect && desc && desc->dwSize == sizeof(DDSURFACEDESC);
}
// Whether GetPixelFormat was handed a DDPIXELFORMAT to fill.
inline bool direct_draw_format_request(const DDPIXELFORMAT* format) {
  return format && format->dwSize == sizeof(DDPIXELFORMAT);
}
// An RGB format with those masks, everything else cleared.
void direct_draw_fill_format(DDPIXELFORMAT* format, DWORD flags, DWORD bits, DWORD red,
                             DWORD green, DWORD blue);
// What Lock reports besides the pixel format, which the surface fills after.
void direct_draw_fill_lock(DDSURFACEDESC* desc, int width, int height, LONG pitch, void* pixels);
// A backend whose device owns its one screen lets one live at a time: claim is
// false while another lives; free when it is released.
bool direct_draw_claim_device();
void direct_draw_free_device();
// ShowCursor's display counter after one call; the cursor shows while it is >= 0.
int direct_draw_count_cursor(BOOL show);
// backend_display_proc's lookup: create for "DirectDrawCreate", else null.
FARPROC direct_draw_proc(const char* name,
                         HRESULT(WINAPI* create)(GUID*, IDirectDraw**, IUnknown*));
