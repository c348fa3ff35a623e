// The SDL backend's one window, for its display device. Internal to src/platform/sdl.
#pragma once

struct SDL_Window;

SDL_Window* sdl_main_window();  // null before CreateWindowExA succeeded
// The window's small size and place, to go back to when the display is given back.
void sdl_window_restore_small();
