// The show presents a frame whenever it has drawn one; DirectDraw's primary surface
// shows whatever is written into it at once, so without a limit the scroll draws
// hundreds of frames a second that the display never shows. Windows only: the entry
// point hands the core a DirectDrawCreate whose primary surfaces wait, before each
// Lock, for the display's vertical blank where the driver waits for it, or else for
// the next refresh period (the display's refresh rate, 60 Hz when it names none).
// Nothing else changes: every call goes to ddraw.dll's own objects.
#pragma once

#include "platform/ddraw.h"

// The DirectDrawCreate to hand out in place of ddraw.dll's own (real): the device it
// makes is real's, behind a thin proxy that paces its primary surfaces.
LPDIRECTDRAWCREATE pacing_wrap_create(LPDIRECTDRAWCREATE real);
