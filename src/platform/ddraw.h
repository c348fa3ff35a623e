// The display device the show takes the screen with: the first versions of the
// DirectDraw interfaces, only the members the show uses. Each backend offers it
// through LoadLibraryA("ddraw.dll") and GetProcAddress(.., "DirectDrawCreate").
#pragma once

#include "platform/win32.h"

#ifdef _WIN32
#include <ddraw.h>

// DirectDrawCreate as GetProcAddress gives it.
using LPDIRECTDRAWCREATE = HRESULT(WINAPI*)(GUID* device, IDirectDraw** object, IUnknown* outer);
#else

// Only pointers to these two types are passed here, so incomplete declarations are enough.
struct GUID;
struct IUnknown;

constexpr HRESULT DD_OK = 0;
constexpr HRESULT DDERR_GENERIC = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT DDERR_INVALIDPARAMS = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DDERR_INVALIDMODE = static_cast<HRESULT>(0x88760078u);
// The SDL surface's Lock returns this once the mode's picture is gone or its bit depth has
// changed; a new surface is then needed.
constexpr HRESULT DDERR_SURFACELOST = static_cast<HRESULT>(0x887601C2u);

// SDL's device takes exactly both flags together, 0x01 | 0x10 = 0x11; either alone gives
// DDERR_INVALIDPARAMS.
constexpr DWORD DDSCL_FULLSCREEN = 0x00000001;
constexpr DWORD DDSCL_EXCLUSIVE = 0x00000010;

constexpr DWORD DDSD_CAPS = 0x00000001;
constexpr DWORD DDSD_HEIGHT = 0x00000002;
constexpr DWORD DDSD_WIDTH = 0x00000004;
constexpr DWORD DDSD_PITCH = 0x00000008;
constexpr DWORD DDSD_PIXELFORMAT = 0x00001000;
constexpr DWORD DDSD_LPSURFACE = 0x00000800;

constexpr DWORD DDSCAPS_PRIMARYSURFACE = 0x00000200;

constexpr DWORD DDPF_ALPHAPIXELS = 0x00000001;
constexpr DWORD DDPF_FOURCC = 0x00000004;
constexpr DWORD DDPF_PALETTEINDEXED8 = 0x00000020;
constexpr DWORD DDPF_RGB = 0x00000040;

constexpr DWORD DDLOCK_WAIT = 0x00000001;

struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount;
  // In SDL's 16-bit mode the masks are 0xF800, 0x07E0 and 0x001F: five bits of red, six of green,
  // five of blue.
  DWORD dwRBitMask;
  DWORD dwGBitMask;
  DWORD dwBBitMask;
  DWORD dwRGBAlphaBitMask;
};

struct DDSCAPS {
  DWORD dwCaps;
};

struct DDSURFACEDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwHeight;
  DWORD dwWidth;
  // Bytes from one row to the next. Step rows by this, not by width times pixel size, since rows
  // may be padded.
  LONG lPitch;
  void* lpSurface;
  DDPIXELFORMAT ddpfPixelFormat;
  DDSCAPS ddsCaps;
};

struct IDirectDrawSurface {
  virtual HRESULT GetPixelFormat(DDPIXELFORMAT* format) = 0;
  virtual HRESULT Lock(RECT* rect, DDSURFACEDESC* desc, DWORD flags, HANDLE event) = 0;
  // SDL's surface accepts only the pointer Lock put in lpSurface, and presents the frame here.
  virtual HRESULT Unlock(void* surface_memory) = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected, so callers cannot delete through the interface and must use Release.
  ~IDirectDrawSurface() = default;
};

struct IDirectDraw {
  virtual HRESULT SetCooperativeLevel(HWND window, DWORD flags) = 0;
  virtual HRESULT SetDisplayMode(DWORD width, DWORD height, DWORD bits_per_pixel) = 0;
  // With SDL this fails until SetCooperativeLevel and then SetDisplayMode have succeeded, and
  // while an earlier surface is unreleased.
  virtual HRESULT CreateSurface(DDSURFACEDESC* desc, IDirectDrawSurface** surface,
                                IUnknown* outer) = 0;
  // SDL's device keeps no reference count: the first call restores the desktop and deletes the
  // object.
  virtual ULONG Release() = 0;

 protected:
  ~IDirectDraw() = default;
};

using LPDIRECTDRAWCREATE = HRESULT (WINAPI*)(GUID* device, IDirectDraw** object, IUnknown* outer);

#endif
