// A VST3 editor's output meter in a real X11 window: audio streams through our
// mimic effect on a worker thread, the level it reports reaches its controller
// on the main thread, and the editor draws it. Checked by the editor window's
// pixels as read back from the X server on a connection of the test's own.
// Every wait is for the loop's events (the main queue's descriptor, the X
// connections, the editor's timer), bounded by a time only a fault outlasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/desktop/gtk_ui.h"
#include "app/desktop/x11_editor_windows.h"
#include "hosting/vst3_host.h"
#include "platform/dispatch/main_queue.h"
#include "plugins/vst3_mimic_probe.h"
#include "plugins/x11_test_editor.h"
#include "scan_fixture.h"
#include "support/plugin_blocks.h"
#include "support/test_dir.h"
#include "support/vst3_test_id.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <glib-unix.h>

namespace bridge {
namespace {

using test::testDir;

// The editor's size (vst3_mimic.cpp's View).
constexpr int kWidth = 160, kHeight = 120;

std::string mimicId() { return test::vst3IdOf(kMimicEffectUid); }

class Vst3MeterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KREVLO_TEST_X11_EDITOR", "1", 1);
    ASSERT_TRUE(openDisplay()) << "no X display";
    xdpy = XOpenDisplay(nullptr);
    ASSERT_NE(xdpy, nullptr);
    setEditorWindows(&windows);
    // The main queue is served by the same loop as the windows, as in the
    // application: a job posted wakes it.
    queueSource = g_unix_fd_add(queue.fd(), G_IO_IN, +[](gint, GIOCondition, gpointer q) -> gboolean {
      static_cast<MainQueue*>(q)->drain();
      return G_SOURCE_CONTINUE;
    }, &queue);

    const auto dir = testDir() / "plugins";
    pluginFile = test::copyBundle("vst3_mimic.vst3", dir);
    host = makeVst3Host(testDir() / "data", {dir.string()},
                        [this](std::function<void()> job) { queue.post(std::move(job)); }, KREVLO_HELPER);
    std::atomic<bool> cancel{false};
    host->scan(cancel);
    std::string error;
    host->create(mimicId(), 512, [&](std::unique_ptr<Plugin> p, std::string e) {
      plugin = std::move(p);
      error = std::move(e);
    }, 48000.0);
    ASSERT_TRUE(plugin) << error;
    ASSERT_TRUE(plugin->hasEditor());
  }

  void TearDown() override {
    plugin.reset();
    host.reset();
    queue.drain();
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
    if (queueSource) g_source_remove(queueSource);
    setEditorWindows(nullptr);
    if (xdpy) XCloseDisplay(xdpy);
  }

  // Turns the loop, each turn waiting for an event, until `done`; false only
  // when it did not come within a time no working run gets near.
  bool turnUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      g_main_context_iteration(nullptr, TRUE);
    }
    return true;
  }

  KrevloX11EditorState editor() const {
    KrevloX11EditorState s{};
    void* handle = ::dlopen(bundleObject().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return s;
    auto fn = reinterpret_cast<KrevloX11EditorProbeFn>(::dlsym(handle, "krevlo_x11_editor_probe"));
    ::dlclose(handle);
    if (fn) fn()->state(&s);
    return s;
  }
  std::string bundleObject() const {
    return (pluginFile / "Contents" / "x86_64-linux" / "vst3_mimic.so").string();
  }

  // The meter's height in the editor's window: its pixels counted up from the
  // bottom in the middle of the meter's column; -1 when they cannot be read.
  int meterHeight() {
    const Window child = editor().child;
    if (!child) return -1;
    const int x = kWidth - krevlo_test::kMeterInset - krevlo_test::kMeterWidth / 2;
    XImage* image = XGetImage(xdpy, child, x, 0, 1, kHeight, AllPlanes, ZPixmap);
    if (!image) return -1;
    int height = 0;
    while (height < kHeight && XGetPixel(image, 0, kHeight - 1 - height) == krevlo_test::kMeterPixel) ++height;
    XDestroyImage(image);
    return height;
  }
  static int heightOf(double level) { return static_cast<int>(std::lround(level * kHeight)); }

  // The mimic at its default level passes a constant block on unchanged and
  // reports it as its output peak.
  static void block(Plugin& p, float amplitude) { test::constantBlock(p, amplitude); }

  MainQueue queue;
  guint queueSource = 0;
  X11EditorWindows windows;
  Display* xdpy = nullptr;
  std::filesystem::path pluginFile;
  std::unique_ptr<Host> host;
  std::unique_ptr<Plugin> plugin;
};

TEST_F(Vst3MeterWindowTest, TheEditorsMeterFollowsTheAudioAndKeepsItsLastLevel) {
  plugin->openEditor("Track 1 \xE2\x80\x93 Mimic");
  ASSERT_EQ(windows.windows(), 1u);
  ASSERT_TRUE(turnUntil([&] {
    XWindowAttributes a{};
    const Window child = editor().child;
    return child && XGetWindowAttributes(xdpy, child, &a) && a.map_state == IsViewable && editor().exposes > 0;
  }));
  EXPECT_EQ(meterHeight(), 0) << "no audio yet";

  // Audio streams until told to stop; its last block is the level to keep.
  std::atomic<float> amplitude{0.75f};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load()) block(*plugin, amplitude.load());
    block(*plugin, 0.25f);
  });
  const bool rose = turnUntil([&] { return meterHeight() == heightOf(0.75); });
  amplitude.store(0.5f);
  const bool fell = turnUntil([&] { return meterHeight() == heightOf(0.5); });
  stop.store(true);
  worker.join();
  EXPECT_TRUE(rose) << meterHeight();
  EXPECT_TRUE(fell) << meterHeight();

  // No block follows the last: its level still reaches the window.
  EXPECT_TRUE(turnUntil([&] { return meterHeight() == heightOf(0.25); })) << meterHeight();
  plugin->closeEditor();
}

}  // namespace
}  // namespace bridge
