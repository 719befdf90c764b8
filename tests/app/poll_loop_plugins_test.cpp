// Plug-ins on the terminal front end's loop, made by the real VST3 host through
// the real helper: our HostLoop test plug-in registers a timer on its host
// application's run loop at initialize, and the message-loop one its messages'
// descriptor on the run loop its factory got. The PollLoop serves both with no
// editor ever opened, until the instance goes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "app/shell/poll_editor_windows.h"
#include "app/shell/poll_loop.h"
#include "hosting/vst3_host.h"
#include "platform/vst3/vst3_base.h"
#include "plugins/vst3_msgloop_probe.h"
#include "plugins/vst3_views_probe.h"
#include "support/vst3_views_state.h"
#include "scan_fixture.h"
#include "support/test_dir.h"
#include "util/clock.h"
#include "support/vst3_test_id.h"

namespace bridge::test {
namespace {

std::string hostLoopId() { return vst3TestClassId(0x56570000 + static_cast<uint32_t>(Vst3ViewsKind::HostLoop)); }

// Runs `loop`, calling `step` every turn (a 1 ms timer) until it answers true
// or a bound that only a fault reaches has passed. Whether step came true.
bool runUntil(PollLoop& loop, const std::function<bool()>& step) {
  const double bound = nowMs() + 20000.0;
  bool done = false;
  uint64_t id = 0;
  id = loop.addTimer(1, [&] {
    done = step();
    if (!done && nowMs() < bound) return;
    loop.remove(id);
    loop.quit();
  });
  loop.run();
  return done;
}

// A bundle copied into the test's plug-in folder, the real VST3 host that
// scanned it, and the terminal loop installed as the editor windows' loop.
class PollLoopPluginsTest : public ::testing::Test {
 protected:
  ~PollLoopPluginsTest() override { setEditorWindows(nullptr); }

  // One instance of class `id` of the bundle `name`; null on failure.
  std::unique_ptr<Plugin> make(const char* name, const std::string& id) {
    bundle = copyBundle(name, testDir() / "plugins");
    host = makeVst3Host(testDir() / "data", {(testDir() / "plugins").string()}, KREVLO_HELPER);
    std::atomic<bool> cancel{false};
    host->scan(cancel);
    setEditorWindows(&windows);
    std::unique_ptr<Plugin> plugin;
    host->create(id, 512, [&](std::unique_ptr<Plugin> p, std::string e) {
      EXPECT_TRUE(p) << e;
      plugin = std::move(p);
    }, 48000.0);
    return plugin;
  }

  MainQueue queue;
  PollLoop loop{queue};
  PollEditorWindows windows{loop};
  fs::path bundle;
  std::unique_ptr<Host> host;
};

TEST_F(PollLoopPluginsTest, AVst3PluginsRunLoopIsServedWithoutAnEditorAndGoesWithIt) {
  std::unique_ptr<Plugin> plugin = make("vst3_views.vst3", hostLoopId());
  ASSERT_TRUE(plugin);
  ASSERT_EQ(vst3ViewsState(bundle).loopTimer, 1) << "no run loop at initialize";
  EXPECT_EQ(loop.removables(), 1u);
  // No display: no editor, and asking for one opens nothing.
  EXPECT_FALSE(plugin->hasEditor());
  plugin->openEditor("Views");

  // Its timer ticks; then the instance goes, and a timer left behind would
  // tick again in the turns after (each 1 ms or more, against its 5 ms).
  int ticksAtReset = -1, turnsAfter = 0;
  size_t leftOnLoop = 99;
  const bool done = runUntil(loop, [&] {
    if (plugin) {
      if (vst3ViewsState(bundle).ticks < 3) return false;
      plugin.reset();
      ticksAtReset = vst3ViewsState(bundle).ticks;
      leftOnLoop = loop.removables() - 1;  // all but this stepping timer
      return false;
    }
    return ++turnsAfter >= 20;
  });
  ASSERT_TRUE(done) << "ticks: " << vst3ViewsState(bundle).ticks;
  EXPECT_EQ(leftOnLoop, 0u);
  EXPECT_EQ(vst3ViewsState(bundle).ticks, ticksAtReset);
  EXPECT_EQ(vst3ViewsState(bundle).live, 0);
}

TEST_F(PollLoopPluginsTest, AVst3FactorysRunLoopServesItsMessagesWithoutADisplay) {
  std::unique_ptr<Plugin> plugin = make("vst3_msgloop.vst3", vst3TestClassId(kMsgLoopWord));
  ASSERT_TRUE(plugin);
  auto state = [&] {
    Vst3MsgLoopState s{};
    if (auto fn = loadedBundleFunction<Vst3MsgLoopProbeFn>(bundle, "krevlo_vst3_msgloop_probe")) fn()->state(&s);
    return s;
  };

  ASSERT_EQ(state().factoryLoop, 1) << "no run loop from the factory's context";
  EXPECT_EQ(loop.removables(), 1u) << "its messages' descriptor";
  int latencyReports = 0;
  plugin->latencyChanged = [&] { ++latencyReports; };

  // The switch is applied by a message, which only the loop runs.
  plugin->setParam(0, 0.0f);
  size_t leftOnLoop = 99;
  int servedByTheLoop = 0;
  const bool done = runUntil(loop, [&] {
    if (latencyReports == 0) return false;
    servedByTheLoop = state().hostServes;
    plugin.reset();
    leftOnLoop = loop.removables() - 1;  // all but this stepping timer
    return true;
  });
  ASSERT_TRUE(done) << "messages run: " << state().messagesRun;
  EXPECT_EQ(servedByTheLoop, 1);
  EXPECT_EQ(state().applied, 0);
  EXPECT_EQ(leftOnLoop, 0u);
  EXPECT_EQ(state().live, 0);
}

}  // namespace
}  // namespace bridge::test
