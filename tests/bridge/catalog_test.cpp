// The catalog: scans on their own thread, merges on the main thread, "plugins",
// hidden formats and the lookups.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "bridge_fixture.h"
#include "util/files.h"

namespace bridge::test {
namespace {

class BridgeCatalog : public BridgeTest {
 protected:
  FakeHost* au = nullptr;
  FakeHost* vst3 = nullptr;
  FakeHost* clap = nullptr;
  std::shared_ptr<FakeConnection> browser;

  void SetUp() override {
    make("123456");
    auto a = std::make_unique<FakeHost>("AU");
    auto v = std::make_unique<FakeHost>("VST3");
    auto c = std::make_unique<FakeHost>("CLAP");
    // The raw pointers are taken before the moves below, which leave the unique_ptrs empty; the
    // hosts are added in AU, VST3, CLAP order, the order formats() reports and scans publish in.
    au = a.get();
    vst3 = v.get();
    clap = c.get();
    bridge->addHost(std::move(a));
    bridge->addHost(std::move(v));
    bridge->addHost(std::move(c));
    // The browser is paired so that it receives the "plugins" pushes; a connection that never
    // pairs gets none.
    browser = connect(1);
    pair(browser, "123456");
  }

  // startScan returns at once and the scan runs on its own thread, so the main queue is drained
  // until the status says scanning ended; a failed ASSERT here only leaves this helper.
  void scanAndWait() {
    probe().startScan();
    ASSERT_TRUE(drainUntil([&] { return !bridge->status().scanning; }));
  }

  // The "plugins" messages received so far, as (ids, scanning).
  std::vector<std::pair<std::vector<std::string>, bool>> pluginPushes(FakeConnection& c) {
    // takeTexts empties the connection's inbox, so each call sees only what arrived since the last
    // one, and messages of any other type are dropped.
    std::vector<std::pair<std::vector<std::string>, bool>> out;
    for (const std::string& text : c.takeTexts()) {
      Json m = Json::parse(text);
      if (m["t"] != "plugins") continue;
      std::vector<std::string> ids;
      for (const Json& e : m["list"]) ids.push_back(e["id"]);
      out.emplace_back(ids, m["scanning"].get<bool>());
    }
    return out;
  }
};

TEST_F(BridgeCatalog, EachHostIsPublishedAsItFinishes) {
  // With three hosts, three pushes arrive, one as each host finishes, and only the last says
  // scanning is false.
  au->add("Delay", "Acme");
  vst3->add("Reverb", "Acme");
  clap->add("Gate", "Acme");
  // Connection 2 is connected but never paired.
  auto waiting = connect(2);  // not ready: receives nothing
  scanAndWait();
  auto pushes = pluginPushes(*browser);
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0], std::make_pair(std::vector<std::string>{"AU:Delay"}, true));
  EXPECT_EQ(pushes[1], std::make_pair(std::vector<std::string>{"AU:Delay", "VST3:Reverb"}, true));
  EXPECT_EQ(pushes[2], std::make_pair(std::vector<std::string>{"AU:Delay", "CLAP:Gate", "VST3:Reverb"}, false));
  EXPECT_TRUE(waiting->takeTexts().empty());
  EXPECT_EQ(bridge->status().plugins, 3);
}

TEST_F(BridgeCatalog, EntriesCarryAllSevenStringsSortedByteWise) {
  // The list is ordered by vendor, then by name, comparing bytes: "B" (0x42) sorts before "a"
  // (0x61), so the order is B/Arc, B/Zip, a/Amp, whatever the ids.
  PluginInfo b{"AU:aufx:bbbb:Beta", "AU", "Zip", "B", "2.0", "Effect", "Delay|Echo"};
  PluginInfo a{"AU:aufx:aaaa:alfa", "AU", "Amp", "a", "1.0", "Music Effect", ""};
  PluginInfo b2{"AU:aufx:cccc:Beta", "AU", "Arc", "B", "", "", ""};
  au->setEntries({a, b, b2});
  scanAndWait();
  // The pushes from the scan are discarded so that only the reply to the request is left.
  browser->takeTexts();
  auto replies = say(browser, std::string(R"({"t":"plugins"})"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(
      replies[0],
      R"({"list":[{"category":"","format":"AU","id":"AU:aufx:cccc:Beta","name":"Arc","tags":"","vendor":"B","version":""},)"
      R"({"category":"Effect","format":"AU","id":"AU:aufx:bbbb:Beta","name":"Zip","tags":"Delay|Echo","vendor":"B","version":"2.0"},)"
      R"({"category":"Music Effect","format":"AU","id":"AU:aufx:aaaa:alfa","name":"Amp","tags":"","vendor":"a","version":"1.0"}],)"
      R"("scanning":false,"t":"plugins"})");
}

TEST_F(BridgeCatalog, AFormatThatFindsNothingDisappears) {
  au->add("Delay");
  vst3->add("Reverb");
  scanAndWait();
  // A rescan where VST3 finds no entries removes its earlier Reverb, and the VST3 problem path is
  // reported with the format name appended.
  vst3->setEntries({});
  vst3->setProblems({"/plugins/Crash.vst3"});
  scanAndWait();
  auto pushes = pluginPushes(*browser);
  EXPECT_EQ(pushes.back().first, std::vector<std::string>{"AU:Delay"});
  EXPECT_EQ(bridge->status().failures, std::vector<std::string>{"/plugins/Crash.vst3 (VST3)"});
}

// A scan that fails midway keeps what the hosts before it found, says why on
// standard error, and ends: "scanning" is false again and a new scan can run.
TEST_F(BridgeCatalog, AScanThatFailsEndsAndSaysWhy) {
  au->add("Delay");
  vst3->add("Reverb");
  // Only VST3's scan throws; AU has already been scanned, and CLAP has no entries to add.
  vst3->scanHook = [] { throw std::runtime_error("the helper could not start"); };
  ::testing::internal::CaptureStderr();
  scanAndWait();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "krevlo-bridge: the plug-in scan stopped early: the helper could not start\n");
  EXPECT_EQ(pluginPushes(*browser).back(), (std::pair<std::vector<std::string>, bool>{{"AU:Delay"}, false}));
  // Once the hook is cleared, the next scan runs through, which shows that the failed scan really
  // ended.
  vst3->scanHook = nullptr;
  scanAndWait();
  EXPECT_EQ(pluginPushes(*browser).back().first, (std::vector<std::string>{"AU:Delay", "VST3:Reverb"}));
}

TEST_F(BridgeCatalog, ProblemsAreListedByFormatName) {
  // The failures follow host order, not text order: "aufx:odd (AU)" comes first even though "/"
  // sorts before "a".
  vst3->setProblems({"/v/One.vst3", "/v/Two.vst3"});
  au->setProblems({"aufx:odd"});
  scanAndWait();
  EXPECT_EQ(bridge->status().failures,
            (std::vector<std::string>{"aufx:odd (AU)", "/v/One.vst3 (VST3)", "/v/Two.vst3 (VST3)"}));
}

TEST_F(BridgeCatalog, ScanDuringAScanStartsNoSecond) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // The hook holds AU's scan inside the scan thread until released; waiting on entered makes sure
  // the second "scan" request arrives while a scan is still running.
  au->scanHook = [&] {
    entered.set_value();
    released.wait();
  };
  auto replies = say(browser, std::string(R"({"t":"scan"})"));
  // A "scan" request is answered at once with the current list, still empty and marked as
  // scanning.
  EXPECT_EQ(replies, std::vector<std::string>{R"({"list":[],"scanning":true,"t":"plugins"})"});
  entered.get_future().wait();
  replies = say(browser, std::string(R"({"t":"scan"})"));
  EXPECT_EQ(replies, std::vector<std::string>{R"({"list":[],"scanning":true,"t":"plugins"})"});
  bridge->rescan();  // asks every host, but starts nothing either
  EXPECT_EQ(au->rescanRequests, 1);
  EXPECT_EQ(clap->rescanRequests, 1);
  release.set_value();
  ASSERT_TRUE(drainUntil([&] { return !bridge->status().scanning; }));
  EXPECT_EQ(au->scanCalls, 1);
  au->scanHook = nullptr;
}

TEST_F(BridgeCatalog, HidingAFormatFiltersThePushesAndIsSavedOnce) {
  au->add("Delay");
  vst3->add("Reverb");
  scanAndWait();
  browser->takeTexts();
  // changes is counted by the fixture and goes up when the bridge reports a change.
  int before = changes;
  bridge->setFormatShown("VST3", false);
  EXPECT_GT(changes, before);
  EXPECT_EQ(pluginPushes(*browser), (std::vector<std::pair<std::vector<std::string>, bool>>{{{"AU:Delay"}, false}}));
  // Hiding a format only filters the list that is published and counted; lookups by id still find
  // the plug-in.
  EXPECT_NE(probe().findPlugin("VST3:Reverb"), nullptr);  // chains keep working
  EXPECT_EQ(bridge->status().plugins, 1);
  EXPECT_NE(readFile(dataDir() / "settings.json").find("\"VST3\""), std::string::npos);

  // The files are removed so that the repeated hide can be seen to write nothing and push nothing.
  std::filesystem::remove(dataDir() / "settings.json");
  std::filesystem::remove(dataDir() / "pairings.json");
  bridge->setFormatShown("VST3", false);
  EXPECT_TRUE(browser->takeTexts().empty());
  EXPECT_FALSE(std::filesystem::exists(dataDir() / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(dataDir() / "pairings.json"));

  // Showing the format again pushes once and rewrites settings.json without "VST3"; pairings.json
  // is written again as well.
  bridge->setFormatShown("VST3", true);
  EXPECT_EQ(pluginPushes(*browser).size(), 1u);
  EXPECT_EQ(readFile(dataDir() / "settings.json").find("\"VST3\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dataDir() / "pairings.json"));
  bridge->setFormatShown("Nonsense", false);  // any text is accepted
  EXPECT_TRUE(probe().hiddenFormats().count("Nonsense"));
}

TEST_F(BridgeCatalog, HostForMatchesTheTextBeforeTheFirstColon) {
  // The match is case-sensitive and exact: an id with no colon is compared whole, so "VST3"
  // matches, while "CLAP :x" and ":CLAP" do not.
  struct Case {
    std::string id;
    FakeHost* host;
  } cases[] = {
      {"CLAP:com.example.gate", clap},
      {"VST3:0123", vst3},
      {"AU:aufx:abcd:Wxyz", au},
      {"VST3", vst3},
      {"vst3:0123", nullptr},
      {"VST", nullptr},
      {"", nullptr},
      {":CLAP", nullptr},
      {"CLAP :x", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge->hostFor(c.id), c.host) << c.id;
  EXPECT_EQ(bridge->formats(), (std::vector<std::string>{"AU", "VST3", "CLAP"}));
  EXPECT_EQ(probe().findPlugin("AU:none"), nullptr);
}

TEST_F(BridgeTest, WithoutHostsNothingScans) {
  make("123456");
  auto c = connect(1);
  pair(c, "123456");
  // With no hosts, "scan" starts nothing and answers with scanning already false.
  EXPECT_EQ(say(c, std::string(R"({"t":"scan"})")),
            std::vector<std::string>{R"({"list":[],"scanning":false,"t":"plugins"})"});
  EXPECT_FALSE(bridge->status().scanning);
}

// The scan thread posts its results; a Bridge destroyed meanwhile drops them.
TEST_F(BridgeTest, ScanResultsAfterDestructionAreDropped) {
  make("123456");
  auto host = std::make_unique<FakeHost>("AU");
  host->add("Delay");
  bridge->addHost(std::move(host));
  auto c = connect(1);
  pair(c, "123456");
  probe().startScan();
  // The scan thread may have posted its results already; draining the queue after the Bridge has
  // gone must deliver nothing to the connection.
  bridge = nullptr;  // joins the scan thread
  queue.drain();
  EXPECT_TRUE(c->takeTexts().empty());
}

}  // namespace
}  // namespace bridge::test
