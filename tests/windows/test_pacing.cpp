// The paced DirectDraw device (platform/pacing.h) under Wine: its last release returns
// only once wined3d's command thread has ended, so that the process end that follows
// the show's never meets a thread on its way out.
#include "platform/pacing.h"

#include <gtest/gtest.h>

#include "platform/windows/module_threads.h"
#include "slow_thread_ends.h"

TEST(PacedDevice, TheLastReleaseReturnsOnceWined3dsThreadHasEnded) {
  HMODULE ddraw = LoadLibraryA("ddraw.dll");
  ASSERT_NE(ddraw, nullptr);
  auto real = reinterpret_cast<LPDIRECTDRAWCREATE>(
      reinterpret_cast<void*>(GetProcAddress(ddraw, "DirectDrawCreate")));
  ASSERT_NE(real, nullptr);
  IDirectDraw* device = nullptr;
  ASSERT_EQ(pacing_wrap_create(real)(nullptr, &device, nullptr), DD_OK);
  // The module is found first: the loader's lookup would wait for an ending thread.
  HMODULE wined3d = GetModuleHandleA("wined3d.dll");
  ASSERT_NE(wined3d, nullptr);
  ASSERT_GT(module_threads_wait(wined3d, 0), 0) << "the device runs no thread of wined3d's";
  slow_thread_ends = true;
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(module_threads_wait(wined3d, 0), 0) << "a thread of wined3d's is still ending";
  slow_thread_ends = false;
  FreeLibrary(ddraw);
}
