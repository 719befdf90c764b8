// Plug-in editors in real X11 windows: our CLAP and VST3 test plug-ins embed
// an Xlib child window in the window layer's toplevel, drive it from the
// host's timers and descriptor watches on the GLib loop, and ask for new
// sizes. Checked from a connection of the test's own, as a window manager
// would see it. Any X error on a connection other than GTK's fails the test.
#include "app/desktop/x11_editor_windows.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "app/desktop/gtk_ui.h"
#include "hosting/clap_host.h"
#include "hosting/vst3_host.h"
#include "platform/dispatch/main_queue.h"
#include "platform/vst3/vst3_base.h"
#include "plugins/vst3_msgloop_probe.h"
#include "plugins/vst3_views_probe.h"
#include "support/vst3_views_state.h"
#include "plugins/x11_test_editor.h"
#include "scan_fixture.h"
#include "support/test_dir.h"
#include "support/vst3_test_id.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace bridge {
namespace {

using test::testDir;

XErrorHandler gdkHandler = nullptr;
Display* gdkDisplay = nullptr;

int failOnXError(Display* d, XErrorEvent* e) {
  // GTK traps the errors it expects on its own connection.
  if (d == gdkDisplay && gdkHandler) return gdkHandler(d, e);
  char text[256] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  ADD_FAILURE() << "X error: " << text << " (request " << int(e->request_code) << ")";
  return 0;
}

struct Format {
  const char* name;
  const char* built;       // the built plug-in
  const char* installed;   // its name in the test's plug-in folder
  std::string id;
  int width, height;
  bool resizable;
};

// The id of our VST3 test class whose second uid word is `word`.
std::string vst3Id(Steinberg::uint32 word) { return test::vst3TestClassId(word); }

std::ostream& operator<<(std::ostream& o, const Format& f) { return o << f.name; }

class EditorWindowTest : public ::testing::TestWithParam<Format> {
 protected:
  void SetUp() override {
    ::setenv("KREVLO_TEST_X11_EDITOR", "1", 1);
    ASSERT_TRUE(openDisplay()) << "no X display";
    gdkDisplay = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    gdkHandler = XSetErrorHandler(failOnXError);
    xdpy = XOpenDisplay(nullptr);
    ASSERT_NE(xdpy, nullptr);
    setEditorWindows(&windows);

    const Format& f = GetParam();
    auto dir = testDir() / "plugins";
    pluginFile = test::copyPlugin(f.built, dir / f.installed);
    auto runOnMain = [this](std::function<void()> job) { queue.post(std::move(job)); };
    if (std::string(f.name) == "CLAP")
      host = makeClapHost(testDir() / "data", {dir.string()}, runOnMain, KREVLO_HELPER);
    else
      host = makeVst3Host(testDir() / "data", {dir.string()}, runOnMain, KREVLO_HELPER);
    std::atomic<bool> cancel{false};
    host->scan(cancel);
    host->create(f.id, 512, [this](std::unique_ptr<Plugin> p, std::string e) {
      plugin = std::move(p);
      error = std::move(e);
    }, 48000.0);
    ASSERT_TRUE(plugin) << error;
    plugin->editorClosed = [this] { ++closedReports; };
    ASSERT_TRUE(plugin->hasEditor());
  }

  void TearDown() override {
    plugin.reset();
    host.reset();
    turns(20);
    setEditorWindows(nullptr);
    if (xdpy) XCloseDisplay(xdpy);
  }

  // One turn of everything the application's loop serves: GLib's sources and
  // the main queue.
  void turn() {
    g_main_context_iteration(nullptr, FALSE);
    while (queue.runOne()) {
    }
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) turn();
  }
  // Whether `done` came true within a bound of turns that only a fault
  // outlasts; never a timing assertion.
  bool turnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      turn();
      if (i % 50 == 49) g_usleep(1000);
    }
    return done();
  }

  KrevloX11EditorState editor() const {
    KrevloX11EditorState s{};
    if (auto* p = probe()) p->state(&s);
    return s;
  }
  const KrevloX11EditorProbe* probe() const {
    std::string object = pluginFile.string();
    if (std::string(GetParam().name).rfind("VST3", 0) == 0)
      object = (pluginFile / "Contents" / "x86_64-linux" / (pluginFile.stem().string() + ".so")).string();
    void* handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto fn = reinterpret_cast<KrevloX11EditorProbeFn>(::dlsym(handle, "krevlo_x11_editor_probe"));
    ::dlclose(handle);
    return fn ? fn() : nullptr;
  }

  std::pair<int, int> sizeOf(Window w) {
    Window root;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    XSync(xdpy, False);
    if (!XGetGeometry(xdpy, w, &root, &x, &y, &width, &height, &border, &depth)) return {0, 0};
    return {static_cast<int>(width), static_cast<int>(height)};
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    XSync(xdpy, False);
    return XGetWindowAttributes(xdpy, w, &a) && a.map_state == IsViewable;
  }
  // Where the window's top left corner is on the screen, and the screen's size.
  std::pair<int, int> placeOf(Window w) {
    int x = 0, y = 0;
    Window child;
    XSync(xdpy, False);
    XTranslateCoordinates(xdpy, w, DefaultRootWindow(xdpy), 0, 0, &x, &y, &child);
    return {x, y};
  }
  std::pair<int, int> screenSize() {
    return {DisplayWidth(xdpy, DefaultScreen(xdpy)), DisplayHeight(xdpy, DefaultScreen(xdpy))};
  }
  std::vector<Window> childrenOf(Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    XSync(xdpy, False);
    if (XQueryTree(xdpy, w, &root, &parent, &kids, &n))
      for (unsigned i = 0; i < n; ++i) out.push_back(kids[i]);
    if (kids) XFree(kids);
    return out;
  }
  std::string netWmName(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    XSync(xdpy, False);
    if (XGetWindowProperty(xdpy, w, XInternAtom(xdpy, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(xdpy, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return name;
  }
  void deleteFromWindowManager(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(xdpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(xdpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(xdpy, w, False, NoEventMask, &e);
    XFlush(xdpy);
  }

  MainQueue queue;
  X11EditorWindows windows;
  Display* xdpy = nullptr;
  std::filesystem::path pluginFile;
  std::unique_ptr<Host> host;
  std::unique_ptr<Plugin> plugin;
  std::string error;
  int closedReports = 0;
};

TEST_P(EditorWindowTest, EmbedsDrawsServesItsLoopAndResizes) {
  const Format& f = GetParam();
  const int noticesBefore = editor().embedNotices;
  // A title cut inside its last character still names the window.
  plugin->openEditor("Track 1 \xE2\x80\x93 Gain \xC3");
  ASSERT_EQ(windows.windows(), 1u);
  KrevloX11EditorState s = editor();
  ASSERT_NE(s.child, 0u);
  const Window top = s.parent;
  // Shown and drawn, also by a child that waits to be told it is embedded.
  EXPECT_TRUE(turnUntil([&] { return viewable(s.child) && editor().exposes > s.exposes; }));
  EXPECT_EQ(editor().embedNotices, noticesBefore + 1) << "told once that it is embedded";

  auto kids = childrenOf(top);
  EXPECT_NE(std::find(kids.begin(), kids.end(), s.child), kids.end()) << "the editor's window is our child";
  EXPECT_EQ(sizeOf(s.child), std::make_pair(f.width, f.height));
  EXPECT_TRUE(turnUntil([&] { return sizeOf(top) == std::make_pair(f.width, f.height); }))
      << sizeOf(top).first << "x" << sizeOf(top).second;
  EXPECT_EQ(netWmName(top), "Track 1 \xE2\x80\x93 Gain ");

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(xdpy, top, &hints, &supplied));
  const bool fixed = (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
                     hints.min_height == hints.max_height;
  EXPECT_EQ(fixed, !f.resizable);
  if (fixed) {
    EXPECT_EQ(std::make_pair(hints.max_width, hints.max_height), std::make_pair(f.width, f.height));
  }

  // The editor lives on the host's loop: its timer ticks and its connection's
  // events arrive.
  EXPECT_EQ(editor().loopRegistered, 1);
  EXPECT_TRUE(turnUntil([&] { return editor().timerTicks >= 3 && editor().fdEvents >= 1; }));
  EXPECT_EQ(windows.sources(), 2u);

  // The plug-in asks for a new size; the window follows.
  ASSERT_TRUE(probe()->askResize(f.width + 60, f.height + 40));
  EXPECT_TRUE(turnUntil([&] { return sizeOf(top) == std::make_pair(f.width + 60, f.height + 40); }))
      << sizeOf(top).first << "x" << sizeOf(top).second;
  EXPECT_EQ(sizeOf(s.child), std::make_pair(f.width + 60, f.height + 40));

  // Opening again brings the same window forward.
  plugin->openEditor("again");
  EXPECT_EQ(windows.windows(), 1u);
  EXPECT_EQ(editor().opened, s.opened);

  // Closed from the browser: never reported, the plug-in let go while our
  // window still existed, and nothing of it is left on the loop.
  plugin->closeEditor();
  EXPECT_EQ(editor().closed, s.closed + 1);
  EXPECT_EQ(editor().parentGoneAtDestroy, 0);
  EXPECT_EQ(windows.windows(), 0u);
  EXPECT_EQ(windows.sources(), 0u);
  const int ticks = editor().timerTicks;
  turns(200);
  EXPECT_EQ(editor().timerTicks, ticks);
  EXPECT_EQ(closedReports, 0);
}

TEST_P(EditorWindowTest, WindowManagerCloseIsReportedExactlyOnce) {
  plugin->openEditor("Track 2");
  const Window top = editor().parent;
  ASSERT_NE(top, 0u);
  const int closedBefore = editor().closed;
  deleteFromWindowManager(top);
  ASSERT_TRUE(turnUntil([&] { return closedReports > 0; }));
  turns(200);
  EXPECT_EQ(closedReports, 1);
  EXPECT_EQ(editor().closed, closedBefore + 1);
  EXPECT_EQ(editor().parentGoneAtDestroy, 0);
  EXPECT_EQ(windows.windows(), 0u);
  EXPECT_EQ(windows.sources(), 0u);
  // Closing again from the browser finds nothing open.
  plugin->closeEditor();
  EXPECT_EQ(closedReports, 1);
}

TEST_P(EditorWindowTest, AWindowThatGrowsStaysOnTheScreen) {
  const Format& f = GetParam();
  plugin->openEditor("Track 4");
  const KrevloX11EditorState s = editor();
  ASSERT_NE(s.child, 0u);
  const Window top = s.parent;
  ASSERT_TRUE(turnUntil([&] { return viewable(top); }));
  // Placed in the middle of the screen; then it grows to nearly the screen's
  // height, more than the room below it.
  const auto [screenWidth, screenHeight] = screenSize();
  const int tall = screenHeight - 24;
  ASSERT_GT(placeOf(top).second + tall, screenHeight) << "the case needs a window placed lower";
  ASSERT_TRUE(probe()->askResize(f.width, tall));
  EXPECT_TRUE(turnUntil([&] {
    const auto [x, y] = placeOf(top);
    return sizeOf(top) == std::make_pair(f.width, tall) && y >= 0 && y + tall <= screenHeight && x >= 0 &&
           x + f.width <= screenWidth;
  })) << "at " << placeOf(top).first << "," << placeOf(top).second << " size " << sizeOf(top).first << "x"
      << sizeOf(top).second;
}

TEST_P(EditorWindowTest, APluginDestroyedWithItsEditorOpenLeavesNothingOnTheLoop) {
  plugin->openEditor("Track 3");
  ASSERT_TRUE(turnUntil([&] { return editor().timerTicks >= 1; }));
  plugin.reset();
  EXPECT_EQ(windows.windows(), 0u);
  EXPECT_EQ(windows.sources(), 0u);
  EXPECT_EQ(editor().parentGoneAtDestroy, 0);
  turns(200);
  EXPECT_EQ(closedReports, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, EditorWindowTest,
                         ::testing::Values(Format{"CLAP", "clap_fx.clap", "fx.clap", "CLAP:org.krevlo.fx.gain", 640,
                                                  480, true},
                                           Format{"VST3", "vst3_fx.vst3", "vst3_fx.vst3", vst3Id(0x46580000 + 1), 320,
                                                  200, false},
                                           // Sized from inside its attached, resizable.
                                           Format{"VST3SizedInAttach", "vst3_views.vst3", "vst3_views.vst3",
                                                  vst3Id(0x56570000 + 1), 360, 240, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Resizable editors whose plug-in rounds every size up to a step of 20, at
// least 200 x 100.
class UserResizeTest : public EditorWindowTest {};

TEST_P(UserResizeTest, AUserResizeReachesThePluginAtTheSizeItAdjustedItTo) {
  const Format& f = GetParam();
  plugin->openEditor("Track 5");
  const KrevloX11EditorState s = editor();
  ASSERT_NE(s.child, 0u);
  const Window top = s.parent;
  ASSERT_TRUE(turnUntil([&] { return sizeOf(top) == std::make_pair(f.width, f.height); }));

  // The user (or the window manager) gives our window a size the plug-in does
  // not take as is: it rounds it, our window follows, and the editor is told.
  const int resizes = editor().resizes;
  XResizeWindow(xdpy, top, 657, 331);
  XFlush(xdpy);
  const std::pair<int, int> adjusted{660, 340};
  EXPECT_TRUE(turnUntil([&] { return sizeOf(top) == adjusted && sizeOf(s.child) == adjusted; }))
      << sizeOf(top).first << "x" << sizeOf(top).second << ", editor " << sizeOf(s.child).first << "x"
      << sizeOf(s.child).second;
  // Told once: our window taking the adjusted size is no second resize.
  turns(200);
  EXPECT_EQ(editor().resizes, resizes + 1);
  EXPECT_EQ(sizeOf(top), adjusted);

  // The plug-in's own request is not handed back to it as the user's.
  ASSERT_TRUE(probe()->askResize(800, 600));
  const int asked = editor().resizes;
  EXPECT_TRUE(turnUntil([&] { return sizeOf(top) == std::make_pair(800, 600); }));
  turns(200);
  EXPECT_EQ(editor().resizes, asked);
  EXPECT_EQ(sizeOf(s.child), std::make_pair(800, 600));
}

INSTANTIATE_TEST_SUITE_P(Formats, UserResizeTest,
                         ::testing::Values(Format{"CLAP", "clap_fx.clap", "fx.clap", "CLAP:org.krevlo.fx.gain", 640,
                                                  480, true},
                                           Format{"VST3", "vst3_views.vst3", "vst3_views.vst3",
                                                  vst3Id(0x56570000 + 1), 360, 240, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Editors whose attach fails after making their child window in ours.
class FailedAttachTest : public EditorWindowTest {};

TEST_P(FailedAttachTest, LeavesNoWindowAndTheEditorsOwnCleanUpFindsItsParent) {
  plugin->openEditor("Track 4");
  EXPECT_EQ(windows.windows(), 0u);
  const KrevloX11EditorState s = editor();
  ASSERT_EQ(s.opened, 1) << "the editor made its child";
  // It let go of its child while our window still held it, so its destroy hit
  // a live window (an X error on its connection fails the test).
  EXPECT_EQ(s.closed, 1);
  EXPECT_EQ(s.parentGoneAtDestroy, 0);
  turns(200);
  EXPECT_EQ(windows.sources(), 0u);
  EXPECT_EQ(closedReports, 0);
  // The host's window is gone by now, after the plug-in let go.
  EXPECT_TRUE(turnUntil([&] {
    const auto tops = childrenOf(DefaultRootWindow(xdpy));
    return std::find(tops.begin(), tops.end(), s.parent) == tops.end();
  }));
}

INSTANTIATE_TEST_SUITE_P(Formats, FailedAttachTest,
                         ::testing::Values(Format{"VST3FailsAttach", "vst3_views.vst3", "vst3_views.vst3",
                                                  vst3Id(0x56570000 + 3), 360, 240, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plug-in whose own messages run on its host application's run loop from
// initialize on, which it never leaves: the GLib loop serves it before, during
// and after its editor, until the plug-in goes.
class HostLoopTest : public EditorWindowTest {
 protected:
  Vst3ViewsState views() const { return test::vst3ViewsState(pluginFile); }
  // Turns the loop, waiting in it, until `done` or a bound that only a fault
  // reaches; whether `done` came true.
  bool waitUntil(const std::function<bool()>& done) {
    // Wakes the wait now and then, whatever else the loop has.
    const guint wake = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const gint64 bound = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < bound) {
      g_main_context_iteration(nullptr, TRUE);
      while (queue.runOne()) {
      }
    }
    g_source_remove(wake);
    return done();
  }
};

TEST_P(HostLoopTest, ItsTimerTicksOnAfterTheEditorClosedAndGoesWithThePlugin) {
  ASSERT_EQ(views().loopTimer, 1) << "no run loop at initialize";
  EXPECT_EQ(windows.sources(), 1u);
  plugin->openEditor("Track 5");
  ASSERT_EQ(windows.windows(), 1u);
  const int ticksBefore = views().ticks;
  EXPECT_TRUE(waitUntil([&] { return views().ticks >= ticksBefore + 3 && editor().timerTicks >= 1; }));

  plugin->closeEditor();
  EXPECT_EQ(windows.windows(), 0u);
  // The editor's own timer and watch went with it; the plug-in's timer stays.
  EXPECT_EQ(windows.sources(), 1u);
  const int ticksAtClose = views().ticks;
  EXPECT_TRUE(waitUntil([&] { return views().ticks >= ticksAtClose + 3; })) << views().ticks;

  plugin.reset();
  EXPECT_EQ(windows.sources(), 0u);
  EXPECT_EQ(views().live, 0);
  // Longer than several of its 5 ms periods: a timer left behind would tick.
  const int ticksAtReset = views().ticks;
  bool waited = false;
  g_timeout_add(50, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &waited);
  EXPECT_TRUE(waitUntil([&] { return waited; }));
  EXPECT_EQ(views().ticks, ticksAtReset);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostLoopTest,
                         ::testing::Values(Format{"VST3HostLoop", "vst3_views.vst3", "vst3_views.vst3",
                                                  vst3Id(0x56570000 + 2), 360, 240, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowTitleTest, EveryTitleIsValidUtf8) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Gain", "Gain"},
      {"Track \xE2\x80\x93 Gain", "Track \xE2\x80\x93 Gain"},
      {"Cut \xE2\x80", "Cut "},          // cut inside a three-byte character
      {"Cut \xF0\x9F\x8E", "Cut "},      // inside a four-byte one
      {"A\xFF" "B\xC0\xAF" "C", "ABC"},  // stray and overlong bytes
      {"\xED\xA0\x80", ""},              // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(validUtf8Title(c.in), c.out) << c.in;
}

// Editors that report a small size until attached and take their real size
// later: asking their frame for it from a timer on the frame's loop, or
// making their window that size inside attached without asking. On every
// open, the window takes that size, on the screen.
class LateSizeTest : public EditorWindowTest {};

TEST_P(LateSizeTest, AnEditorThatTakesItsSizeAfterItsWindowWasMadeGetsIt) {
  for (const char* round : {"open", "reopen"}) {
    SCOPED_TRACE(round);
    plugin->openEditor("Track 6");
    const KrevloX11EditorState s = editor();
    ASSERT_NE(s.child, 0u);
    const Window top = s.parent;
    const auto [screenWidth, screenHeight] = screenSize();
    EXPECT_TRUE(turnUntil([&] {
      const auto [x, y] = placeOf(top);
      return viewable(top) && sizeOf(top) == std::make_pair(kLateWidth, kLateHeight) && x >= 0 && y >= 0 &&
             x + kLateWidth <= screenWidth && y + kLateHeight <= screenHeight;
    })) << "at " << placeOf(top).first << "," << placeOf(top).second << " size " << sizeOf(top).first << "x"
        << sizeOf(top).second;
    EXPECT_EQ(sizeOf(s.child), std::make_pair(kLateWidth, kLateHeight));
    plugin->closeEditor();
    EXPECT_EQ(windows.windows(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LateSizeTest,
                         ::testing::Values(Format{"VST3LateSize", "vst3_views.vst3", "vst3_views.vst3",
                                                  vst3Id(0x56570000 + 7), 32, 32, true},
                                           Format{"VST3SizeInAttached", "vst3_views.vst3", "vst3_views.vst3",
                                                  vst3Id(0x56570000 + 8), 32, 32, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A plug-in whose messages run on the run loop its factory got, or on an open
// editor's; once the host's loop has served them, its own thread no longer
// does. A parameter change it applies through a message still takes effect
// after the user closed its editor.
class FactoryLoopTest : public HostLoopTest {
 protected:
  Vst3MsgLoopState loop() const {
    Vst3MsgLoopState s{};
    if (auto fn = test::loadedBundleFunction<Vst3MsgLoopProbeFn>(pluginFile, "krevlo_vst3_msgloop_probe"))
      fn()->state(&s);
    return s;
  }
  // Sets the switch and waits for the latency the plug-in reports for it.
  bool switchTo(bool on) {
    const int reportsBefore = latencyReports;
    plugin->setParam(0, on ? 1.0f : 0.0f);
    return waitUntil([&] { return latencyReports > reportsBefore && plugin->latencySamples() == (on ? 4 : 0); });
  }
  int latencyReports = 0;
};

TEST_P(FactoryLoopTest, ItsMessagesAreServedBeforeDuringAndAfterItsEditor) {
  EXPECT_EQ(loop().factoryLoop, 1) << "the factory got no run loop";
  plugin->latencyChanged = [this] { ++latencyReports; };
  ASSERT_EQ(plugin->latencySamples(), 4);
  EXPECT_TRUE(switchTo(false)) << "before any editor";

  plugin->openEditor("Track 7");
  ASSERT_TRUE(waitUntil([&] { return loop().hostServes == 1; })) << "the host's loop never ran its messages";
  EXPECT_TRUE(switchTo(true)) << "with its editor open";

  deleteFromWindowManager(editor().parent);
  ASSERT_TRUE(waitUntil([&] { return closedReports == 1; }));
  EXPECT_TRUE(switchTo(false)) << "after the user closed its editor";
  EXPECT_EQ(loop().applied, 0);

  // What it registered goes with it.
  plugin.reset();
  EXPECT_EQ(windows.sources(), 0u);
  EXPECT_EQ(loop().live, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FactoryLoopTest,
                         ::testing::Values(Format{"VST3FactoryLoop", "vst3_msgloop.vst3", "vst3_msgloop.vst3",
                                                  vst3Id(kMsgLoopWord), 300, 180, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridge
