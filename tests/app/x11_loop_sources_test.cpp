// Loop sources never outlive their owners: the GLib loop's timers go with the
// loop, and a descriptor watch whose descriptor was closed ends and is
// forgotten. Nor do windows: one that was closed stays closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/desktop/glib_loop.h"
#include "app/desktop/gtk_ui.h"
#include "app/desktop/x11_editor_windows.h"

namespace bridge {
namespace {

TEST(LoopSourcesTest, TimersOfAGoneLoopNeverRun) {
  struct Case {
    const char* name;
    bool repeat;
  } cases[] = {{"after", false}, {"every", true}};
  for (const Case& c : cases) {
    int runs = 0;
    {
      MainQueue queue;
      GlibLoop loop(queue);
      if (c.repeat)
        loop.every(1, [&] { ++runs; });
      else
        loop.after(1, [&] { ++runs; });
    }
    // Due long since; a source still attached would run now.
    g_usleep(5000);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(runs, 0) << c.name;
  }
}

TEST(LoopSourcesTest, AWatchOfAClosedDescriptorEndsAndIsForgotten) {
  ASSERT_TRUE(openDisplay()) << "no X display";
  X11EditorWindows windows;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  uint32_t last = 0;
  int calls = 0;
  windows.addFd(fds[0], kFdRead, [&](uint32_t flags) {
    ++calls;
    last = flags;
  });
  ASSERT_EQ(windows.sources(), 1u);
  ::close(fds[0]);
  ::close(fds[1]);
  for (int i = 0; i < 20000 && calls == 0; ++i) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(last & kFdError);
  EXPECT_TRUE(last & kFdGone);
  EXPECT_EQ(windows.sources(), 0u);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(calls, 1);
}

// The toplevel window titled `title`; null once it is destroyed.
GtkWidget* toplevelTitled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

TEST(LoopSourcesTest, FocusOfAClosedWindowNeitherShowsNorTouchesIt) {
  ASSERT_TRUE(openDisplay()) << "no X display";
  struct Case {
    const char* name;
    bool destroyed;  // the loop has destroyed the hidden window since
  } cases[] = {{"hiddenAwaitingDestruction", false}, {"destroyed", true}};
  X11EditorWindows windows;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClapWindow* w = windows.clapOpen(c.name, 200, 100, false, [](void*) { return true; }, [] {}, {});
    ASSERT_NE(w, nullptr);
    windows.clapClose(w);
    GtkWidget* top = toplevelTitled(c.name);
    ASSERT_NE(top, nullptr);
    ASSERT_FALSE(gtk_widget_get_visible(top));
    if (c.destroyed) {
      for (int i = 0; i < 1000 && toplevelTitled(c.name); ++i) g_main_context_iteration(nullptr, FALSE);
      ASSERT_EQ(toplevelTitled(c.name), nullptr);
    }
    windows.clapFocus(w);
    if (!c.destroyed) {
      EXPECT_FALSE(gtk_widget_get_visible(top)) << "a closed window came back";
    }
    EXPECT_EQ(windows.windows(), 0u);
  }
}

}  // namespace
}  // namespace bridge
