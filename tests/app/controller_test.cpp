// The application controller against a fake front end, a fake session core, a
// hand-moved clock and a background runner that runs inline or on demand.
#include "app/shell/controller.h"

#include <gtest/gtest.h>

#include "app/shell/poll_loop.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "support/test_dir.h"

namespace bridge {
namespace {

using test::FakeBridgeControl;
using test::FakeUi;
using test::FakeUpdater;

// Each test drives a real AppController through fakes. The services that launch hands the
// controller count trust checks and installations, record the stores they were given and return
// answers that the test sets beforehand. Time moves only through advance.
class ControllerTest : public ::testing::Test {
 protected:
  MainQueue queue;
  test::ManualClock clock;
  PollLoop loop{queue, clock.fn()};
  FakeUi ui;
  test::FakeBackground background;
  // Set inside the core factory that launch passes to the controller, so it points at whichever
  // core the latest launch built.
  FakeBridgeControl* core = nullptr;  // owned by the controller
  // Set only when makeUpdater is true and the controller calls the factory; tests read a null here
  // as "no updater was made".
  FakeUpdater* updater = nullptr;     // owned by the controller
  std::shared_ptr<AppController> controller;
  ShellEnvironment env;
  BridgeOptions options;
  Platform platform;
  std::string updateKey;
  // When false, launch leaves makeUpdater unset in the services.
  bool makeUpdater = false;
  // trustAnswer is read when a check runs, not when it is started, so a test can change it before
  // releasing a held check.
  int trustChecks = 0;
  bool trustAnswer = false;
  std::vector<std::filesystem::path> stores;
  std::vector<std::filesystem::path> checkedStores;  // what the last check was given
  int installs = 0;
  bool installAnswer = true;
  std::string installError;

  // identityTrusted and trustAuthority both expect exactly this directory.
  ControllerTest() {
    env.dataDir = test::testDir() / "data";
    env.origins = {"http://127.0.0.1:5173"};
  }

  // Each call builds a new controller in place of the last, so a test may change fields and launch
  // again. `configure` edits the fake core before it is handed over. The closing drain runs every
  // job that the launch posted.
  void launch(std::function<void(FakeBridgeControl&)> configure = {}) {
    ShellServices s;
    s.loop = &loop;
    // Jobs are only posted, never run here; they run when the test drains the queue.
    s.runOnMain = [this](std::function<void()> job) { queue.post(std::move(job)); };
    s.background = background.fn();
    s.identityTrusted = [this](const std::filesystem::path& dir, const std::vector<std::filesystem::path>& checked) {
      EXPECT_EQ(dir, env.dataDir);
      ++trustChecks;
      checkedStores = checked;
      return trustAnswer;
    };
    s.trustAuthority = [this](const std::filesystem::path& dir, std::string& error) {
      EXPECT_EQ(dir, env.dataDir);
      ++installs;
      error = installError;
      return installAnswer;
    };
    s.trustStores = [this] { return stores; };
    s.updateKey = updateKey;
    if (makeUpdater)
      s.makeUpdater = [this] {
        auto u = std::make_unique<FakeUpdater>();
        updater = u.get();
        return u;
      };
    controller = std::make_shared<AppController>(ui, std::move(s));
    // Keeps the options and Platform that the controller passes to the core, so tests can later
    // call runOnMain, changed and pickFolder as the core would. The fake reports itself running on
    // the requested port with code "012345".
    controller->launch(env, [&](BridgeOptions o, Platform p) {
      options = o;
      platform = p;
      auto c = std::make_unique<FakeBridgeControl>();
      core = c.get();
      c->status_.running = true;
      c->status_.port = o.port;
      c->status_.code = "012345";
      c->status_.tls = true;
      // The core's change notice is the controller's own callback, so platform.changed() stands
      // for a change inside the core.
      c->changed = p.changed;
      if (configure) configure(*c);
      return c;
    });
    queue.drain();
  }

  // Moves the hand-moved clock and runs the loop's timers that are due by then.
  void advance(double ms) {
    clock.advance(ms);
    loop.runReady();
  }
};

// Defaults: port 47800, no fixed code, exactly one start, one window build and one trust check
// during launch.
TEST_F(ControllerTest, LaunchBuildsAndStartsEverythingOnce) {
  launch();
  EXPECT_EQ(options.dataDir, env.dataDir);
  EXPECT_EQ(options.port, 47800);
  EXPECT_EQ(options.origins, env.origins);
  EXPECT_TRUE(options.fixedCode.empty());
  EXPECT_EQ(core->starts, 1);
  EXPECT_EQ(ui.builds, 1);
  EXPECT_EQ(ui.activities, (std::vector<std::string>{"Processing audio for browser DAW tracks"}));
  EXPECT_TRUE(ui.appearance.empty());
  EXPECT_EQ(trustChecks, 1);
  // The six digits are shown as two groups of three.
  EXPECT_EQ(ui.shown.code, "012 345");
  EXPECT_EQ(ui.shown.formats.size(), 2u);

  // The Bridge's jobs go to the main queue and never run inline.
  bool ran = false;
  platform.runOnMain([&] { ran = true; });
  EXPECT_FALSE(ran);
  queue.drain();
  EXPECT_TRUE(ran);
}

// Nothing at 999 ms and a status read at 1000 ms puts the refresh period at one full second; a
// change notice refreshes through the queue.
TEST_F(ControllerTest, RefreshesEverySecondAndOnChange) {
  launch();
  int calls = core->statusCalls;
  advance(999);
  EXPECT_EQ(core->statusCalls, calls);
  advance(1);
  EXPECT_GT(core->statusCalls, calls);
  core->status_.code = "999999";
  platform.changed();
  queue.drain();
  EXPECT_EQ(ui.shown.code, "999 999");
}

// The fake core reports a change from inside setFormatShown. Those reports and the outside one
// must all land in one queued refresh, adding exactly one status read and one show.
TEST_F(ControllerTest, ChangesReportedInsideABridgeOperationCoalesceIntoOneLaterRefresh) {
  launch();
  const int calls = core->statusCalls, shows = ui.shows;
  // The fake reports a change from inside setFormatShown, twice here, and once
  // more from outside before the queue runs.
  controller->formatToggled("VST3", false);
  EXPECT_EQ(core->statusCalls, calls) << "no refresh inside the operation";
  controller->formatToggled("CLAP", false);
  platform.changed();
  EXPECT_EQ(core->statusCalls, calls) << "nothing refreshes before the queue runs";
  EXPECT_EQ(ui.shows, shows);
  queue.drain();
  EXPECT_EQ(core->statusCalls, calls + 1) << "three changes, one refresh";
  EXPECT_EQ(ui.shows, shows + 1);
  EXPECT_FALSE(ui.shown.formats[0].on);
  EXPECT_FALSE(ui.shown.formats[1].on);

  // Once that refresh ran, a new change asks for a new one; after the
  // controller is gone, a queued one does nothing.
  platform.changed();
  queue.drain();
  EXPECT_EQ(core->statusCalls, calls + 2);
  platform.changed();
  // A refresh still queued when the controller goes must not show anything, so shows stays at two
  // more than at the start.
  controller.reset();
  queue.drain();
  EXPECT_EQ(ui.shows, shows + 2);
}

// Only the exact lowercase "dark" turns the dark appearance on; "Dark", "" and "light" turn it
// off. When no appearance is set, the front end is not asked at all, so its record stays empty.
TEST_F(ControllerTest, AppearanceOnlyWhenAsked) {
  const std::vector<std::pair<std::optional<std::string>, std::vector<bool>>> cases = {
      {std::nullopt, {}}, {"dark", {true}}, {"Dark", {false}}, {"", {false}}, {"light", {false}}};
  for (const auto& [value, expected] : cases) {
    ui.appearance.clear();
    env.appearance = value;
    launch();
    EXPECT_EQ(ui.appearance, expected) << value.value_or("(unset)");
  }
}

// Of these three launches, only the last one, with a key and no snapshot, makes an updater. The
// second menu item stays an empty title until there is one.
TEST_F(ControllerTest, UpdaterOnlyWithAKeyAndWithoutSnapshot) {
  makeUpdater = true;
  launch();
  EXPECT_EQ(updater, nullptr) << "no key, no updater";
  EXPECT_EQ(controller->menu()[1].title, "");

  updateKey = "key";
  env.snapshot = test::testDir() / "shot.png";
  launch();
  EXPECT_EQ(updater, nullptr) << "a snapshot run never updates";

  env.snapshot.reset();
  launch();
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->starts, 1);
  EXPECT_EQ(controller->menu()[1].title, "Check for Updates\u2026");
  controller->perform(Action::CheckForUpdates);
  EXPECT_EQ(updater->checks, 1);
}

// Quit only asks the loop to quit; the Bridge is released by terminate.
TEST_F(ControllerTest, MenuActionsReachTheBridgeAndTheLoop) {
  launch();
  controller->perform(Action::NewCode);
  controller->perform(Action::Rescan);
  controller->perform(Action::Forget);
  controller->perform(Action::ShowWindow);
  controller->perform(Action::Hide);
  EXPECT_EQ(core->newCodes, 1);
  EXPECT_EQ(core->rescans, 1);
  EXPECT_EQ(core->forgets, 1);
  EXPECT_EQ(ui.windowShown, 1);
  EXPECT_EQ(ui.hidden, 1);
  EXPECT_FALSE(loop.quitting());
  controller->perform(Action::Quit);
  EXPECT_TRUE(loop.quitting());
  EXPECT_TRUE(controller->hasBridge()) << "the Bridge goes only when the loop has ended";
  controller->terminate();
  EXPECT_FALSE(controller->hasBridge());
  // Called with no Bridge left; the test only needs these calls to return.
  controller->refresh();
  controller->perform(Action::NewCode);
}

// "Copied" lasts 1500 ms from the copy: it is still there at 1000 ms (a refresh came in between)
// and at 1499 ms, and gone at 1500 ms.
TEST_F(ControllerTest, CopyCodeAndItsTitleReset) {
  launch();
  controller->perform(Action::CopyCode);
  EXPECT_EQ(ui.clipboard, "012345") << "digits without the space";
  EXPECT_EQ(ui.shown.copyTitle, "Copied");
  advance(1000);  // a refresh in between keeps the title
  EXPECT_EQ(ui.shown.copyTitle, "Copied");
  advance(499);
  EXPECT_EQ(ui.shown.copyTitle, "Copied");
  advance(1);
  EXPECT_EQ(ui.shown.copyTitle, "Copy Code");

  // With no code and pairing paused, a copy writes nothing to the clipboard and leaves the title
  // as it was.
  ui.clipboard.clear();
  core->status_.code.clear();
  core->status_.pairingPaused = true;
  controller->perform(Action::CopyCode);
  EXPECT_EQ(ui.clipboard, "");
  EXPECT_EQ(ui.shown.copyTitle, "Copy Code");
}

// The core lists three formats but only VST3 and CLAP are offered, in the core's order.
TEST_F(ControllerTest, FormatSwitchesKeptAcrossRefreshes) {
  launch([](FakeBridgeControl& c) { c.formats_ = {"VST3", "Test", "CLAP"}; });
  ASSERT_EQ(ui.shown.formats.size(), 2u);
  EXPECT_EQ(ui.shown.formats[0].name, "VST3");
  EXPECT_EQ(ui.shown.formats[1].name, "CLAP");
  controller->formatToggled("VST3", false);
  queue.drain();
  EXPECT_FALSE(ui.shown.formats[0].on);
  // Three timed refreshes later the switch is still off, so refreshes keep the user's choice
  // rather than reset it.
  advance(3000);
  EXPECT_FALSE(ui.shown.formats[0].on);
  EXPECT_TRUE(ui.shown.formats[1].on);
  controller->formatToggled("VST3", true);
  advance(1000);
  EXPECT_TRUE(ui.shown.formats[0].on);
}

// The set-up alert must come first; nothing starts until the user answers it.
TEST_F(ControllerTest, TrustCancelStartsNothing) {
  launch();
  int started = background.started;
  controller->perform(Action::Trust);
  ASSERT_EQ(ui.alerts.size(), 1u);
  const Alert& a = ui.alerts[0].alert;
  EXPECT_EQ(a.message, "Set up browsers?");
  EXPECT_EQ(a.informative,
            "A browser connects to Krevlo Bridge over an encrypted connection (wss://) only once it trusts Krevlo "
            "Bridge's certificate. Krevlo Bridge made its own certificate for 127.0.0.1 (this computer only) when it "
            "first started, and threw away the key that signed it, so it can never sign anything else.\n\nNext, it "
            "is added to the certificate stores of Chromium, Google Chrome and Firefox for your user. No password is "
            "needed.");
  EXPECT_EQ(a.buttons, (std::vector<std::string>{"Continue", "Cancel"}));
  // Index 1 is "Cancel": no background job, no installation, no further alert and no new trust
  // check.
  ui.alerts[0].done(1);
  queue.drain();
  EXPECT_EQ(background.started, started);
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(ui.alerts.size(), 1u);
  EXPECT_EQ(trustChecks, 1);
}

// With the runner running jobs inline, the installation happens before the queue is drained; its
// failure is reported on the main queue.
TEST_F(ControllerTest, TrustFailureShowsTheErrorThenChecksAgain) {
  launch();
  installAnswer = false;
  installError = "certutil exited with 255";
  controller->perform(Action::Trust);
  ui.alerts[0].done(0);
  EXPECT_EQ(installs, 1);
  queue.drain();
  ASSERT_EQ(ui.alerts.size(), 2u);
  EXPECT_EQ(ui.alerts[1].alert.message, "The certificate was not added");
  EXPECT_EQ(ui.alerts[1].alert.informative, "certutil exited with 255");
  EXPECT_EQ(ui.alerts[1].alert.buttons.size(), 1u);
  // Dismissing the error starts a new check, the second overall, and its false answer leaves the
  // certificate untrusted.
  ui.alerts[1].done(0);
  queue.drain();
  EXPECT_EQ(trustChecks, 2);
  EXPECT_FALSE(controller->trusted());
  EXPECT_FALSE(ui.shown.safariHidden);
}

// trustAnswer is set after the alert but before the answer, so the check that follows the
// installation sees true.
TEST_F(ControllerTest, TrustSuccessHidesTheButtonAndDisablesTheMenu) {
  launch();
  EXPECT_FALSE(ui.shown.safariHidden);
  controller->perform(Action::Trust);
  trustAnswer = true;
  ui.alerts[0].done(0);
  queue.drain();
  EXPECT_EQ(ui.alerts.size(), 1u) << "no alert on success";
  EXPECT_EQ(trustChecks, 2);
  EXPECT_TRUE(controller->trusted());
  EXPECT_TRUE(ui.shown.safariHidden);
  // Once trusted, Trust is the only menu item disabled.
  for (const MenuItem& item : controller->menu()) EXPECT_EQ(item.enabled, item.action != Action::Trust);
  controller->perform(Action::Trust);
  EXPECT_EQ(ui.alerts.size(), 1u) << "a disabled item does nothing";
}

// A store that appears after the set-up (a Firefox profile made later) is
// noticed by the next refresh, and the set-up is offered again; while the
// stores stay as they are, refreshes run no check.
TEST_F(ControllerTest, AStoreMadeAfterTheSetUpOffersItAgain) {
  // Both stores are handed to the checks.
  stores = {"/home/u/.pki/nssdb", "/home/u/.mozilla/firefox/a.default"};
  launch();
  controller->perform(Action::Trust);
  trustAnswer = true;
  ui.alerts[0].done(0);
  queue.drain();
  ASSERT_TRUE(controller->trusted());
  EXPECT_EQ(trustChecks, 2);
  // Three timed refreshes find the same store list, and none of them checks again.
  advance(3000);
  EXPECT_EQ(trustChecks, 2) << "the same stores: no new check";

  // A third store appears; the next refresh checks again with the list it found, and the trust is
  // lost.
  stores.push_back("/home/u/.mozilla/firefox/b.new");
  trustAnswer = false;
  advance(1000);
  queue.drain();
  EXPECT_EQ(trustChecks, 3);
  EXPECT_EQ(checkedStores, stores) << "the check covers the stores the refresh found";
  EXPECT_FALSE(controller->trusted());
  EXPECT_FALSE(ui.shown.safariHidden);
  advance(1000);
  EXPECT_EQ(trustChecks, 3);
}

// Held jobs run only when the test calls run with their index.
TEST_F(ControllerTest, SecondSetUpWhileOneRunsStartsNothing) {
  launch();
  background.hold = true;
  controller->perform(Action::Trust);
  controller->perform(Action::Trust);
  ASSERT_EQ(ui.alerts.size(), 1u);
  ui.alerts[0].done(0);
  // Answering twice must still start only one installation.
  ui.alerts[0].done(0);  // a front end that answers twice
  ASSERT_EQ(background.held.size(), 1u);
  controller->perform(Action::Trust);
  EXPECT_EQ(ui.alerts.size(), 1u) << "the installation is still running";
  // The index counts every job held since launch; here the installation is the only one.
  background.run(0);
  queue.drain();
  EXPECT_EQ(installs, 1);
  controller->perform(Action::Trust);
  EXPECT_EQ(ui.alerts.size(), 2u) << "once it finished, a new set-up may start";
}

// Two checks are held: the one from launch and one asked for here. The newer one runs first with
// false, then the older one with true; the older answer must be dropped.
TEST_F(ControllerTest, OlderTrustCheckFinishingLastDoesNotOverwrite) {
  background.hold = true;
  launch();  // check #0 held
  controller->checkTrust();  // check #1 held
  ASSERT_EQ(background.held.size(), 2u);
  trustAnswer = false;
  background.run(1);
  queue.drain();
  EXPECT_FALSE(controller->trusted());
  trustAnswer = true;
  background.run(0);
  queue.drain();
  EXPECT_FALSE(controller->trusted()) << "the newer check's answer stands";

  // In order, each answer counts.
  controller->checkTrust();
  controller->checkTrust();
  trustAnswer = true;
  // Indices keep counting held jobs that have already run, so the next two checks are 2 and 3. Run
  // in order, each answer is applied in turn.
  background.run(2);
  queue.drain();
  EXPECT_TRUE(controller->trusted());
  trustAnswer = false;
  background.run(3);
  queue.drain();
  EXPECT_FALSE(controller->trusted());
}

// The chooser is only posted, so it appears after the queue is drained.
TEST_F(ControllerTest, FolderPickerCompletesExactlyOnce) {
  launch();
  std::vector<std::string> answers;
  platform.pickFolder([&](std::string path) { answers.push_back(path); });
  EXPECT_TRUE(ui.folders.empty()) << "the asking request finishes first";
  queue.drain();
  ASSERT_EQ(ui.folders.size(), 1u);
  EXPECT_EQ(ui.folders[0].prompt.prompt, "Add to Places");
  EXPECT_EQ(ui.folders[0].prompt.message,
            "Choose a folder of samples or stems. Browsers paired with Krevlo Bridge can list and read the audio "
            "files in it.");
  // A second answer from the front end is ignored.
  ui.folders[0].done("/music/stems");
  ui.folders[0].done("/elsewhere");
  EXPECT_EQ(answers, (std::vector<std::string>{"/music/stems"}));

  // Cancelled, and a front end that lets the chooser go without answering.
  platform.pickFolder([&](std::string path) { answers.push_back("cancel:" + path); });
  platform.pickFolder([&](std::string path) { answers.push_back("dropped:" + path); });
  queue.drain();
  ASSERT_EQ(ui.folders.size(), 3u);
  ui.folders[1].done("");
  // Dropping the chooser unanswered still answers the caller once, with an empty path, just as
  // cancelling does.
  ui.folders.pop_back();
  EXPECT_EQ(answers, (std::vector<std::string>{"/music/stems", "cancel:", "dropped:"}));

  // Once the controller is gone, nothing is asked and nothing answered.
  platform.pickFolder([&](std::string path) { answers.push_back("late:" + path); });
  // With a pick queued and the controller gone, no chooser appears and the callback is dropped
  // uncalled.
  controller.reset();
  queue.drain();
  EXPECT_EQ(ui.folders.size(), 2u);
  EXPECT_EQ(answers.size(), 3u);
}

// While the core reports busy, an announced installation waits. A newer announcement replaces the
// waiting one, and the first refresh that finds the core idle runs it once.
TEST_F(ControllerTest, UpdateWaitsWhileAudioFlows) {
  updateKey = "key";
  makeUpdater = true;
  launch();
  core->status_.busy = true;
  int first = 0, second = 0;
  updater->willInstall([&] { ++first; });
  advance(1000);
  updater->willInstall([&] { ++second; });
  advance(5000);
  EXPECT_EQ(first + second, 0);
  core->status_.busy = false;
  advance(1000);
  EXPECT_EQ(first, 0) << "only the later installation is kept";
  EXPECT_EQ(second, 1);
  advance(3000);
  EXPECT_EQ(second, 1);

  // Idle at once: installed straight away.
  int third = 0;
  // With the core idle, the installation runs at once, inside willInstall.
  updater->willInstall([&] { ++third; });
  EXPECT_EQ(third, 1);
}

// The fake announces an installation from inside a status read, and that installation announces
// another. Each must run exactly once, and neither inside the call that announced it.
TEST_F(ControllerTest, UpdateAnnouncedInsideARefreshRunsOnceAndNotNested) {
  updateKey = "key";
  makeUpdater = true;
  launch();
  int runs = 0, nestedRuns = 0, laterRuns = 0;
  bool inStatus = false, inInstall = false, announce = true;
  core->onStatus = [&] {
    if (!announce) return;
    announce = false;
    inStatus = true;
    updater->willInstall([&] {
      ++runs;
      if (inStatus) ++nestedRuns;
      // The installation itself announces another one.
      inInstall = true;
      updater->willInstall([&] {
        ++laterRuns;
        if (inInstall) ++nestedRuns;
      });
      inInstall = false;
    });
    inStatus = false;
  };
  advance(1000);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(laterRuns, 1);
  EXPECT_EQ(nestedRuns, 0);
  advance(3000);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(laterRuns, 1);
}

// A snapshot run makes no updater, shows a fixed connected state with sample text, and counts as
// trusted.
TEST_F(ControllerTest, SnapshotRefreshesSavesAndQuits) {
  updateKey = "key";
  makeUpdater = true;
  env.snapshot = (test::testDir() / "window.png").string();
  env.snapshotState = "connected";
  // The failed write still ends the run; the reason is kept and names the path.
  ui.snapshotWrites = false;  // a failed write still ends the run
  launch();
  EXPECT_EQ(updater, nullptr);
  EXPECT_EQ(ui.shown.state, "Connected");
  EXPECT_EQ(ui.shown.code, "Chrome");
  EXPECT_EQ(ui.shown.detail, "daw.krevlo.example\n5 plug-ins running");
  EXPECT_TRUE(ui.shown.safariHidden);
  advance(1999);
  EXPECT_TRUE(ui.snapshots.empty());
  // At 2000 ms the window is saved once to the given path and the loop is asked to quit.
  advance(1);
  EXPECT_EQ(ui.snapshots, (std::vector<std::string>{*env.snapshot}));
  EXPECT_TRUE(loop.quitting());
  // The reason is kept for the program to report and exit with.
  EXPECT_EQ(controller->snapshotFailure(), "the snapshot was not written to " + *env.snapshot + ": disk full");
}

// The path goes to the front end exactly as given, byte for byte, and the run reports no failure.
TEST_F(ControllerTest, SnapshotPathGoesOnAsItsBytes) {
  // A legal Linux file name that is not UTF-8 is neither emptied nor changed.
  env.snapshot = (test::testDir() / "\xff\xc0\xaf.png").string();
  launch();
  advance(2000);
  EXPECT_EQ(ui.snapshots, (std::vector<std::string>{*env.snapshot}));
  EXPECT_TRUE(loop.quitting());
  EXPECT_EQ(controller->snapshotFailure(), "");
}

}  // namespace
}  // namespace bridge
