// What the browser backend's parts say to each other and to the page (web/page.js,
// reached as Module.page). Internal to src/platform.
#pragma once

#include "platform/win32.h"

// Hands control back to the browser until its next animation frame: the show's
// loops are busy loops, and the page only draws, takes keys and plays sound while
// they are suspended (ASYNCIFY).
void web_yield_frame();
// Whether the backend yielded since the last call (the display's present waits
// for the frame itself, so the pump after it need not).
bool web_take_yielded();
