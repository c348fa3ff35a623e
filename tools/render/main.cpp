// show-render: the show in the current directory, played on the virtual backend
// with a scripted clock and written out frame by frame.
#include <cstdio>

#include "platform/descriptors.h"
#include "frame/frame.h"
#include "options.h"
#include "platform/virtual/virtual.h"
#include "render.h"
#include "workdir.h"

int main(int argc, char** argv) {
  descriptors_fill_standard();
  RenderOptions options;
  std::string error;
  switch (render_parse_options(argc, argv, options, error)) {
    case kRenderHelp:
      std::fputs(render_usage(), stdout);
      return 0;
    case kRenderVersion:
      std::printf("show-render %s\n", SHOW_RENDER_VERSION);
      return 0;
    case kRenderBadUsage:
      // The reason and one hint: the whole help would push the reason off the screen.
      std::fprintf(stderr, "show-render: %s\nusage: show-render [options]; show-render --help lists them\n",
                   error.c_str());
      return 2;
    case kRenderRun:
      break;
  }

  if (!workdir_prepare(options, error)) {
    std::fprintf(stderr, "show-render: %s\n", error.c_str());
    return 1;
  }

  virtual_reset();
  virtual_set_clock(options.start_tick, options.fps);
  VirtualDisplayConfig display;
  display.accept32 = options.depth == 32;
  display.accept24 = options.depth == 24;
  display.accept16 = options.depth == 24 || options.depth == 16;
  if (options.rgb555) display.format16 = VirtualSurfaceFormat{0x40, 16, 0x7C00, 0x03E0, 0x001F};
  virtual_set_display(display);
  if (options.has_esc_at) virtual_hold_esc_from(options.esc_at);

  if (!render_begin(options)) {
    workdir_remove();
    return 1;
  }
  virtual_set_frame_sink(render_frame, nullptr);
  virtual_set_lock_hook(render_lock, nullptr);
  virtual_set_exit_callback(render_exit, nullptr);

  char command_line[] = "";
  int status = WinMain(nullptr, nullptr, command_line, 0);
  // Only when the window could not be made; the show ends the process itself otherwise.
  render_exit(static_cast<unsigned>(status), nullptr);
  return status;
}
