/*
 * Takes the screen through DirectDraw and copies finished frames straight onto the primary
 * surface. display_open loads the library, creates the device, sets a mode and picks a converter
 * from the pixel format the surface reports; display_present then locks the surface, converts the
 * rows and unlocks it. The steps share the static variables below, so there is one display at a
 * time, and a frame may be presented only after display_open has returned 1 and before
 * display_close.
 */
#include "picture/display.h"

#include <cstdint>

#include "base/reason.h"
#include "frame/frame.h"
#include "picture/convert.h"
#include "platform/ddraw.h"
#include "platform/win32.h"

namespace {

HMODULE display_library = nullptr;
IDirectDraw* display_device = nullptr;
IDirectDrawSurface* display_surface = nullptr;
// Set as the last step of display_open and called without a null check for every frame.
PixelConverter display_converter = nullptr;
std::int32_t display_width = 0;
std::int32_t display_height = 0;
// Bytes per screen pixel, used only to tell whether the rows lie without gaps.
std::int32_t display_pixel_bytes = 0;

struct ConverterRow {
  std::uint32_t bits, red, green, blue;
  PixelConverter converter;
};

// Tried in this order; the first row that matches all four values wins.
const ConverterRow converter_rows[] = {
    {32, 0x00FF0000, 0x0000FF00, 0x000000FF, convert_row_32},
    {24, 0x00FF0000, 0x0000FF00, 0x000000FF, convert_row_24},
    {16, 0x0000F800, 0x000007E0, 0x0000001F, convert_row_565},
    {16, 0x00007C00, 0x000003E0, 0x0000001F, convert_row_555},
};

// Deepest first, since the loop in display_open stops at the first depth accepted.
const DWORD mode_depths[] = {32, 24, 16};

}  // namespace

PixelConverter choose_pixel_converter(std::uint32_t bits, std::uint32_t red, std::uint32_t green,
                                      std::uint32_t blue) {
  for (const ConverterRow& row : converter_rows) {
    // The depth alone cannot decide: a 16-bit screen with red mask 0x7C00 fails the 5-6-5 row and
    // matches the 5-5-5 one. Masks with red and blue exchanged match no row.
    if (row.bits == bits && row.red == red && row.green == green && row.blue == blue) {
      return row.converter;
    }
  }
  return nullptr;
}

// Whatever is taken stays held on failure; display_close gives it all back.
int display_open(const char* /*title*/, std::int32_t width, std::int32_t height) {
  display_width = width;
  display_height = height;
  ShowCursor(FALSE);

  display_library = LoadLibraryA("ddraw.dll");
  if (!display_library) {
    reason_set("cannot load ddraw.dll");
    return 0;
  }
  // The step through void* avoids the compiler's warning about casting between unrelated function
  // pointer types.
  auto create = reinterpret_cast<LPDIRECTDRAWCREATE>(
      reinterpret_cast<void*>(GetProcAddress(display_library, "DirectDrawCreate")));
  if (!create) {
    reason_set("ddraw.dll has no DirectDrawCreate");
    return 0;
  }
  HRESULT result = create(nullptr, &display_device, nullptr);
  if (result != DD_OK) {
    // The out pointer is not trusted after a failure.
    display_device = nullptr;
    reason_set("DirectDrawCreate failed (0x%08X)", static_cast<unsigned>(result));
    return 0;
  }
  // Must come before SetDisplayMode, which needs exclusive full-screen use, and needs main_window
  // to exist already.
  result = display_device->SetCooperativeLevel(main_window, DDSCL_EXCLUSIVE | DDSCL_FULLSCREEN);
  if (result != DD_OK) {
    reason_set("exclusive full-screen use refused (0x%08X)", static_cast<unsigned>(result));
    return 0;
  }

  bool mode_set = false;
  // A refused depth is no error by itself; only when all three are refused does opening fail.
  for (DWORD depth : mode_depths) {
    if (display_device->SetDisplayMode(static_cast<DWORD>(width), static_cast<DWORD>(height),
                                       depth) == DD_OK) {
      mode_set = true;
      break;
    }
  }
  if (!mode_set) {
    reason_set("no %dx%d mode at 32, 24 or 16 bits", static_cast<int>(width),
               static_cast<int>(height));
    return 0;
  }

  DDSURFACEDESC desc{};
  // DirectDraw checks dwSize in the structures it is handed and rejects a call where it is not
  // set.
  desc.dwSize = sizeof(DDSURFACEDESC);
  // Only the caps are given: a primary surface takes its size and format from the display mode
  // just set.
  desc.dwFlags = DDSD_CAPS;
  desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  result = display_device->CreateSurface(&desc, &display_surface, nullptr);
  if (result != DD_OK) {
    display_surface = nullptr;
    reason_set("cannot create the primary surface (0x%08X)", static_cast<unsigned>(result));
    return 0;
  }

  DDPIXELFORMAT format{};
  format.dwSize = sizeof(DDPIXELFORMAT);
  result = display_surface->GetPixelFormat(&format);
  if (result != DD_OK) {
    reason_set("cannot read the screen's pixel format (0x%08X)", static_cast<unsigned>(result));
    return 0;
  }
  // The bit count and masks read below describe red, green and blue only when this flag is set.
  if (!(format.dwFlags & DDPF_RGB)) {
    reason_set("unsupported pixel format: not RGB (flags 0x%X)",
               static_cast<unsigned>(format.dwFlags));
    return 0;
  }
  // 32, 24 and 16 bits give 4, 3 and 2 bytes.
  display_pixel_bytes = static_cast<std::int32_t>(format.dwRGBBitCount / 8);
  display_converter = choose_pixel_converter(format.dwRGBBitCount, format.dwRBitMask,
                                             format.dwGBitMask, format.dwBBitMask);
  if (!display_converter) {
    reason_set("unsupported pixel format: %u bits, masks 0x%08X 0x%08X 0x%08X",
               static_cast<unsigned>(format.dwRGBBitCount), static_cast<unsigned>(format.dwRBitMask),
               static_cast<unsigned>(format.dwGBitMask), static_cast<unsigned>(format.dwBBitMask));
    return 0;
  }
  return 1;
}

int display_present(const Pixel* frame) {
  DDSURFACEDESC desc{};
  desc.dwSize = sizeof(DDSURFACEDESC);
  // A lost surface is not restored: the frame is skipped and the next one tries again.
  if (display_surface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr) != DD_OK) return 0;

  const Pixel* source = frame;
  auto* destination = static_cast<std::uint8_t*>(desc.lpSurface);
  // Rows that lie back to back on the screen are one long row: the 32-bit copy is then
  // one block copy, which the C library does faster than the same bytes row by row.
  std::int32_t rows = display_height;
  // 64 bits wide so that the product with rows cannot overflow before it is compared with
  // INT32_MAX.
  std::int64_t row_pixels = display_width;
  // At 800x600 and 32 bits, a pitch of 3200 equals 800 * 4, so one call converts 480000 pixels. A
  // pitch of 4096 leaves 896 bytes after each row, so 600 calls of 800 pixels are made and the
  // gaps stay untouched.
  if (desc.lPitch == display_width * display_pixel_bytes && row_pixels * rows <= INT32_MAX) {
    row_pixels *= rows;
    rows = 1;
  }
  for (std::int32_t row = 0; row < rows; ++row) {
    display_converter(source, destination, static_cast<std::uint32_t>(row_pixels));
    source += row_pixels;
    // Advances by the pitch, not by the bytes written, while the source has no gaps.
    destination += desc.lPitch;
  }
  // Nothing between Lock and here returns early, so each successful Lock is matched by an Unlock.
  display_surface->Unlock(desc.lpSurface);
  return 1;
}

// Releases in the reverse order of taking. The library goes last because the code behind both
// Release calls lives in it, and each pointer is cleared so that a second call skips it.
void display_close() {
  if (display_surface) {
    display_surface->Release();
    display_surface = nullptr;
  }
  if (display_device) {
    display_device->Release();
    display_device = nullptr;
  }
  if (display_library) {
    FreeLibrary(display_library);
    display_library = nullptr;
  }
  display_converter = nullptr;
  display_pixel_bytes = 0;
  ShowCursor(TRUE);
}
