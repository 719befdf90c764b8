// VST3 editors and run-loop use as editor toolkits have them, against our
// vst3_views test bundle, with windows and a loop played by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "hosting/vst3_host.h"
#include "platform/vst3/vst3_base.h"
#include "plugins/vst3_views_probe.h"
#include "support/vst3_views_state.h"
#include "scan_fixture.h"
#include "support/fake_editor_windows.h"
#include "support/test_dir.h"
#include "support/vst3_test_id.h"

namespace bridge::test {
namespace {

std::string viewsId(Vst3ViewsKind kind) { return vst3TestClassId(0x56570000 + static_cast<uint32_t>(kind)); }

class Vst3ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = testDir() / "plugins";
    bundle = copyBundle("vst3_views.vst3", dir);
    host = makeVst3Host(testDir() / "data", {dir.string()}, KREVLO_HELPER);
    std::atomic<bool> cancel{false};
    host->scan(cancel);
  }

  std::unique_ptr<Plugin> make(Vst3ViewsKind kind) {
    std::unique_ptr<Plugin> made;
    host->create(viewsId(kind), 512, [&](std::unique_ptr<Plugin> p, std::string e) {
      EXPECT_TRUE(p) << e;
      made = std::move(p);
    }, 48000.0);
    return made;
  }

  Vst3ViewsState state() const { return vst3ViewsState(bundle); }

  // One turn of the loop as the test plays it: every timer fires once.
  void fireTimers() {
    auto sources = windows.sources;
    for (auto& [id, s] : sources)
      if (s.fd < 0 && windows.sources.count(id)) s.fire();
  }

  FakeEditorWindows windows;
  fs::path bundle;
  std::unique_ptr<Host> host;
};

TEST_F(Vst3ViewsTest, AViewThatAsksForItsSizeInsideAttachedIsShownAtThatSize) {
  auto p = make(Vst3ViewsKind::AttachResize);
  ASSERT_TRUE(p);
  p->openEditor("Views");
  ASSERT_EQ(windows.openNow(), 1u) << "the view's attach failed";
  const Vst3ViewsState s = state();
  EXPECT_EQ(s.onSizeCalls, 1);
  EXPECT_EQ(std::make_pair(s.width, s.height), std::make_pair(kAttachWidth, kAttachHeight));
  // The window was made at the size the view reported first, then takes the one
  // it asked for.
  const auto* w = windows.last();
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(100, 80));
  ASSERT_FALSE(w->resizes.empty());
  EXPECT_EQ(w->resizes.back(), std::make_pair(kAttachWidth, kAttachHeight));
  p->closeEditor();
}

TEST_F(Vst3ViewsTest, TheWindowFollowsASizeTheViewTookInsideAttached) {
  using Sizes = std::vector<std::pair<int, int>>;
  struct Case {
    const char* what;
    Vst3ViewsKind kind;
    std::pair<int, int> opened;
    Sizes resizes;               // the window's, by us
    std::pair<int, int> onSize;  // 0 x 0: not told any size
  } cases[] = {
      {"sized inside attached", Vst3ViewsKind::SizeInAttached, {32, 32}, {{kLateWidth, kLateHeight}},
       {kLateWidth, kLateHeight}},
      {"the same size before and after", Vst3ViewsKind::Fixed, {kAttachWidth, kAttachHeight}, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    auto p = make(c.kind);
    ASSERT_TRUE(p) << c.what;
    for (const char* round : {"open", "reopen"}) {
      const Vst3ViewsState before = state();
      p->openEditor("Views");
      ASSERT_EQ(windows.openNow(), 1u) << c.what << ", " << round;
      const auto* w = windows.last();
      EXPECT_EQ(std::make_pair(w->width, w->height), c.opened) << c.what << ", " << round;
      EXPECT_EQ(w->resizes, c.resizes) << c.what << ", " << round;
      const Vst3ViewsState after = state();
      const bool told = c.onSize != std::make_pair(0, 0);
      EXPECT_EQ(after.onSizeCalls - before.onSizeCalls, told ? 1 : 0) << c.what << ", " << round;
      if (told) {
        EXPECT_EQ(std::make_pair(after.width, after.height), c.onSize) << c.what << ", " << round;
      }
      p->closeEditor();
    }
  }
}

TEST_F(Vst3ViewsTest, AUserResizeIsConstrainedByTheViewThenGivenToIt) {
  using Sizes = std::vector<std::pair<int, int>>;
  struct Case {
    const char* what;
    Vst3ViewsKind kind;
    std::pair<int, int> user;
    int constraintCalls;
    std::pair<int, int> onSize;  // 0 x 0: no onSize for the user's size
    Sizes resizes;               // the window's, by us, after it was shown
  } cases[] = {
      {"rounded up", Vst3ViewsKind::AttachResize, {657, 331}, 1, {660, 340}, {{660, 340}}},
      {"a size it takes as is", Vst3ViewsKind::AttachResize, {400, 300}, 1, {400, 300}, {}},
      {"below its minimum", Vst3ViewsKind::AttachResize, {50, 40}, 1, {200, 100}, {{200, 100}}},
      // It keeps its size, and the window goes back to it.
      {"constraint refuses", Vst3ViewsKind::RefuseSize, {657, 331}, 1, {0, 0}, {{kAttachWidth, kAttachHeight}}},
      {"not resizable", Vst3ViewsKind::Fixed, {657, 331}, 0, {0, 0}, {}},
      // Told once, not again for each time it asks for what it was given.
      {"asks for its size inside onSize", Vst3ViewsKind::EchoSize, {657, 331}, 1, {660, 340}, {{660, 340}}},
  };
  for (const Case& c : cases) {
    auto p = make(c.kind);
    ASSERT_TRUE(p) << c.what;
    p->openEditor("Views");
    ASSERT_EQ(windows.openNow(), 1u) << c.what;
    const auto* w = windows.last();
    EXPECT_EQ(w->resizable, c.kind != Vst3ViewsKind::Fixed) << c.what;
    const Vst3ViewsState before = state();
    const size_t shown = w->resizes.size();
    windows.userResize(windows.lastHandle(), c.user.first, c.user.second);
    const Vst3ViewsState after = state();
    EXPECT_EQ(after.constraintCalls - before.constraintCalls, c.constraintCalls) << c.what;
    const bool told = c.onSize != std::make_pair(0, 0);
    EXPECT_EQ(after.onSizeCalls - before.onSizeCalls, told ? 1 : 0) << c.what;
    if (told) {
      EXPECT_EQ(std::make_pair(after.width, after.height), c.onSize) << c.what;
    }
    EXPECT_EQ(Sizes(w->resizes.begin() + static_cast<long>(shown), w->resizes.end()), c.resizes) << c.what;
    p->closeEditor();
  }
}

TEST_F(Vst3ViewsTest, TheHostApplicationsRunLoopServesThePluginForItsWholeLife) {
  auto p = make(Vst3ViewsKind::HostLoop);
  ASSERT_TRUE(p);
  ASSERT_EQ(state().loopTimer, 1) << "no run loop at initialize";
  ASSERT_EQ(windows.sources.size(), 1u);

  p->openEditor("Views");
  ASSERT_EQ(windows.openNow(), 1u);
  fireTimers();
  p->closeEditor();
  // The editor is gone; the plug-in's own loop is not.
  const int ticks = state().ticks;
  fireTimers();
  fireTimers();
  EXPECT_EQ(state().ticks, ticks + 2);
  EXPECT_EQ(windows.sources.size(), 1u);

  // Its registrations go with the plug-in, though it never removed them.
  p.reset();
  EXPECT_TRUE(windows.sources.empty());
  EXPECT_EQ(state().live, 0);
}

}  // namespace
}  // namespace bridge::test
