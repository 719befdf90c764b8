// The embedder's side of XEmbed, seen by a client on an X connection of its
// own, as a plug-in's editor toolkit is: every child of ours is told it is
// embedded, however it got there; one that asks through _XEMBED_INFO to be
// mapped is mapped, and unmapped when it takes that back; one that asks
// nothing is left to map itself.
#include "app/desktop/x11_embedder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "app/desktop/gtk_ui.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace bridge {
namespace {

constexpr long kMapped = 1;

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openDisplay()) << "no X display";
    top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(top), 300, 200);
    gtk_widget_show_all(top);
    xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    gdk_display_sync(gdk_display_get_default());
    client = XOpenDisplay(nullptr);
    ASSERT_NE(client, nullptr);
    xembed = XInternAtom(client, "_XEMBED", False);
    info = XInternAtom(client, "_XEMBED_INFO", False);
  }
  void TearDown() override {
    embedder.reset();
    if (client) XCloseDisplay(client);
    if (top) gtk_widget_destroy(top);
    for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  // A window of the client's, in `parent`, unmapped; with _XEMBED_INFO when
  // `flags` is not negative.
  Window make(Window parent, long flags) {
    XSetWindowAttributes a{};
    Window w = XCreateWindow(client, parent, 0, 0, 40, 30, 0, CopyFromParent, InputOutput, CopyFromParent, 0, &a);
    if (flags >= 0) setInfo(w, flags);
    XSync(client, False);
    return w;
  }
  void setInfo(Window w, long flags) {
    const long value[2] = {0, flags};
    XChangeProperty(client, w, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value), 2);
    XSync(client, False);
  }
  // The XEmbed messages the client's windows received so far: (window, message, data1).
  struct Message {
    Window window;
    long message, data1, version;
  };
  void read() {
    XSync(client, False);
    while (XPending(client) > 0) {
      XEvent e;
      XNextEvent(client, &e);
      if (e.type == ClientMessage && e.xclient.message_type == xembed)
        got.push_back({e.xclient.window, e.xclient.data.l[1], e.xclient.data.l[3], e.xclient.data.l[4]});
    }
  }
  int count(Window w, long message) {
    read();
    int n = 0;
    for (const Message& m : got) n += m.window == w && m.message == message;
    return n;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    XSync(client, False);
    return XGetWindowAttributes(client, w, &a) && a.map_state != IsUnmapped;
  }
  // Turns the loop until `done` or a bound that only a fault reaches.
  bool turnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      g_main_context_iteration(nullptr, FALSE);
      if (i % 50 == 49) g_usleep(1000);
    }
    return done();
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) g_main_context_iteration(nullptr, FALSE);
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < n; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  GtkWidget* top = nullptr;
  unsigned long xid = 0;
  Display* client = nullptr;
  Atom xembed = 0, info = 0;
  std::unique_ptr<X11Embedder> embedder;
  std::vector<Message> got;
};

TEST_F(EmbedderTest, EveryChildIsToldOnceAndOnlyAnAskingOneIsMapped) {
  embedder = std::make_unique<X11Embedder>(gtk_widget_get_window(top));
  const Window elsewhere = make(DefaultRootWindow(client), -1);
  struct Case {
    const char* name;
    std::function<Window()> arrive;
    bool mappedByUs;
  } cases[] = {
      {"made here, no _XEMBED_INFO", [&] { return make(xid, -1); }, false},
      {"made here, flags 0", [&] { return make(xid, 0); }, false},
      {"made here, XEMBED_MAPPED", [&] { return make(xid, kMapped); }, true},
      {"reparented in", [&] {
         XReparentWindow(client, elsewhere, xid, 0, 0);
         XSync(client, False);
         return elsewhere;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Window w = c.arrive();
    ASSERT_TRUE(turnUntil([&] { return count(w, 0) >= 1; })) << "no XEMBED_EMBEDDED_NOTIFY";
    const Message& notice = got.back();
    EXPECT_EQ(static_cast<unsigned long>(notice.data1), xid) << "the embedder names itself";
    EXPECT_EQ(notice.version, 0);
    if (c.mappedByUs) {
      EXPECT_TRUE(turnUntil([&] { return viewable(w); }));
    }
    turns(20);
    EXPECT_EQ(count(w, 0), 1) << "told once";
    EXPECT_EQ(viewable(w), c.mappedByUs);
  }
  EXPECT_EQ(embedder->clients(), 4u);
}

TEST_F(EmbedderTest, TheMappedFlagIsFollowedBothWays) {
  embedder = std::make_unique<X11Embedder>(gtk_widget_get_window(top));
  const Window w = make(xid, kMapped);
  ASSERT_TRUE(turnUntil([&] { return viewable(w); }));
  setInfo(w, 0);
  EXPECT_TRUE(turnUntil([&] { return !viewable(w); })) << "taken back";
  setInfo(w, kMapped);
  EXPECT_TRUE(turnUntil([&] { return viewable(w); })) << "asked again";
}

TEST_F(EmbedderTest, ChildrenMadeBeforeAndFocusReachThem) {
  // Made before anyone watched: found by adopting them, and each told once.
  const Window early = make(xid, -1);
  embedder = std::make_unique<X11Embedder>(gtk_widget_get_window(top));
  embedder->adoptChildren();
  turns(20);
  EXPECT_EQ(count(early, 0), 1);
  EXPECT_EQ(embedder->clients(), 1u);

  embedder->setActive(true);
  EXPECT_TRUE(turnUntil([&] { return count(early, 1) == 1; })) << "XEMBED_WINDOW_ACTIVATE";
  embedder->setActive(false);
  EXPECT_TRUE(turnUntil([&] { return count(early, 2) == 1; })) << "XEMBED_WINDOW_DEACTIVATE";

  // A child that goes is forgotten.
  XDestroyWindow(client, early);
  XSync(client, False);
  EXPECT_TRUE(turnUntil([&] { return embedder->clients() == 0; }));
}

}  // namespace
}  // namespace bridge
