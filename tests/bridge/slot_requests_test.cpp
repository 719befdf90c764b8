// "meter", "params", "set", "state" and "editor" on the slots of a chain.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "chain_fixture.h"

namespace bridge::test {
namespace {

// Builds n parameters whose fields vary with the index, so a listing can be checked entry by entry
// and a "set" by id or index can be traced to one parameter.
std::vector<ParamInfo> manyParams(int n) {
  std::vector<ParamInfo> out;
  for (int i = 0; i < n; ++i) {
    ParamInfo p;
    p.id = "p" + std::to_string(i);
    p.name = "P" + std::to_string(i);
    p.unit = "dB";
    p.value = 0.25f;
    p.text = "t" + std::to_string(i);
    // Odd indexes get 3 steps and a default of 0.5, even ones 0 steps and a default of -1. For
    // example, i = 1 gives steps 3 and def 0.5, which is the second listing checked below.
    p.steps = i % 2 ? 3 : 0;
    p.def = i % 2 ? 0.5f : -1.0f;
    out.push_back(p);
  }
  return out;
}

class BridgeSlotRequests : public BridgeChains {
 protected:
  // Sends one request over the fixture's connection and returns the raw reply texts, so exact
  // strings can be compared.
  std::vector<std::string> ask(const Json& request) { return say(c, request); }
  // Builds a request of type t for track "a". "t" and "track" always overwrite whatever extra
  // holds, but a "key" already given in extra is kept, so other slots can be named.
  Json req(const std::string& t, Json extra = Json::object()) {
    extra["t"] = t;
    extra["track"] = "a";
    if (!extra.contains("key")) extra["key"] = "g";
    return extra;
  }
};

TEST_F(BridgeSlotRequests, ParamsListsTheFirst2000AndSetReachesEveryIndex) {
  FakePluginOptions options;
  options.params = manyParams(2500);
  host->setPluginOptions("CLAP:Gain", options);
  chain(Json::array({slot("g", "CLAP:Gain")}));
  // The plug-in has 2500 parameters, yet "params" answers in one message whose list stops at 2000
  // entries.
  auto replies = parsed(ask(req("params")));
  ASSERT_EQ(replies.size(), 1u);
  const Json& list = replies[0]["list"];
  ASSERT_EQ(list.size(), 2000u);
  // A negative default is left out of the entry, while a step count of 0 is still written. Keys
  // appear sorted in the expected text.
  EXPECT_EQ(list[0].dump(), R"({"i":0,"id":"p0","name":"P0","steps":0,"text":"t0","unit":"dB","v":0.25})");
  EXPECT_EQ(list[1].dump(), R"({"def":0.5,"i":1,"id":"p1","name":"P1","steps":3,"text":"t1","unit":"dB","v":0.25})");
  EXPECT_EQ(list[1999]["id"], "p1999");

  struct SetCase {
    Json request;
    // For the rest, index is the parameter the reply must name and v is the value it must echo.
    int index;  // -1: nothing is sent
    double v;
  };
  // Covers indexes past the 2000 listed (2400, 2499), a fractional index cut to 2, and values
  // clamped into 0..1 (1.5 gives 1.0, -1 gives 0.0). It also covers refusals: an unknown or empty
  // id, a non-string id, an index of 2500 (one past the last), a negative index and a string
  // index.
  const std::vector<SetCase> cases = {
      {Json{{"i", 2400}, {"v", 0.75}}, 2400, 0.75},
      {Json{{"i", 2.9}, {"v", 1.5}}, 2, 1.0},  // truncated, clamped
      {Json{{"id", "p2499"}, {"v", -1}}, 2499, 0.0},
      {Json{{"id", "p7"}, {"i", 3}}, 7, 0.0},  // "id" wins, "v" defaults to 0
      {Json{{"id", "nope"}, {"i", 3}}, -1, 0},
      {Json{{"id", ""}}, -1, 0},
      {Json{{"id", 5}, {"i", 5}}, -1, 0},  // a member "id" of any kind rules "i" out
      {Json{{"i", 1000000}}, -1, 0},
      {Json{{"i", 2500}}, -1, 0},
      {Json{{"i", -1}}, -1, 0},
      {Json{{"i", "3"}}, -1, 0},
  };
  for (const SetCase& k : cases) {
    auto got = parsed(ask(req("set", k.request)));
    if (k.index < 0) {
      // A refused "set" gets no reply at all, not an error message.
      EXPECT_TRUE(got.empty()) << k.request;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << k.request;
    EXPECT_EQ(got[0]["t"], "param");
    EXPECT_EQ(got[0]["echo"], true);
    EXPECT_EQ(got[0]["i"], k.index);
    EXPECT_EQ(got[0]["id"], "p" + std::to_string(k.index));
    EXPECT_EQ(got[0]["v"].get<double>(), k.v);
  }
}

// The echo carries the value and text read back from the plug-in after the write, not just the
// number that was sent.
TEST_F(BridgeSlotRequests, SetEchoesTheValueReadBack) {
  chain(Json::array({slot("g", "CLAP:Gain")}));
  EXPECT_EQ(ask(req("set", Json{{"i", 0}, {"v", 0.5}})),
            std::vector<std::string>{
                R"({"echo":true,"i":0,"id":"0","key":"g","t":"param","text":"0.50","track":"a","v":0.5})"});
}

// First a plug-in with one parameter: its state blob goes out as text in "data", with its
// parameters beside it.
TEST_F(BridgeSlotRequests, StateCarriesTheBlobAndAtMost512Params) {
  chain(Json::array({slot("g", "CLAP:Gain")}));
  EXPECT_EQ(
      ask(req("state")),
      std::vector<std::string>{
          R"({"data":"Rks=","key":"g","params":[{"id":"0","name":"Gain","text":"0.0","unit":"dB","v":0.5}],"plugin":"CLAP:Gain","t":"state","track":"a"})"});
  FakePluginOptions options;
  options.params = manyParams(600);
  host->setPluginOptions("CLAP:Delay", options);
  // Built on track "b", so this chain sits next to track "a" and is addressed by its own track and
  // key.
  chain(Json::array({slot("d", "CLAP:Delay")}), "b");
  auto replies = parsed(say(c, Json{{"t", "state"}, {"track", "b"}, {"key", "d"}}));
  ASSERT_EQ(replies.size(), 1u);
  // 600 parameters are cut to the first 512 in a state reply.
  EXPECT_EQ(replies[0]["params"].size(), 512u);
}

// A "state" whose plug-in owes an edit: while blocks flow, answered once a
// block has carried it, with no plug-in of the chain stopped; with no audio,
// or once the blocks have stopped, answered the idle way, the chain's worker
// stopping its plug-ins so the save can hand the edit over. A slot that
// leaves the chain while its save waits, or that is bypassed (no block will
// carry its edit), is still answered, and its neighbours are not stopped for
// it.
TEST_F(BridgeSlotRequests, AStateWaitsForTheBlockThatCarriesAnEditAndStopsNothing) {
  // The order matters: "k.audio >= Audio::Flowing" picks out the last three cases as those with a
  // feeder thread.
  enum class Audio { Never, Stopped, Flowing, FlowingSlotLeaves, FlowingBypassed };
  struct Case {
    const char* name;
    Audio audio;
  };
  FakePluginOptions options;
  options.editsWaitForBlock = true;
  host->setPluginOptions("CLAP:Gain", options);
  const std::vector<float> block(64, 0.25f);
  for (const Case& k : {Case{"no audio yet", Audio::Never}, Case{"audio just stopped", Audio::Stopped},
                        Case{"audio flowing", Audio::Flowing},
                        Case{"audio flowing, the slot leaves", Audio::FlowingSlotLeaves},
                        Case{"audio flowing, the slot bypassed", Audio::FlowingBypassed}}) {
    SCOPED_TRACE(k.name);
    // Each case gets its own track, named from the enumerator (Flowing gives "s2"), so chains from
    // earlier cases do not get in the way.
    const std::string track = std::string("s") + std::to_string(static_cast<int>(k.audio));
    const std::vector<Json> built = chain(Json::array({slot("g", "CLAP:Gain"), slot("d", "CLAP:Delay")}), track);
    ASSERT_FALSE(built.empty());
    // The stream used for audio is taken from the last message the chain build answered with.
    const auto stream = static_cast<uint16_t>(built.back()["stream"].get<int>());
    // Holding the slot list keeps both plug-ins alive, so saved and other stay valid even after a
    // slot leaves the chain.
    const SlotList held = slots(track);  // the plug-ins outlive the case's checks
    FakePlugin* saved = plugin(track, 0);
    FakePlugin* other = plugin(track, 1);
    ASSERT_TRUE(saved && other);
    int32_t position = 0;
    // Four blocks at positions 0, 64, 128 and 192 run before the request. In the Stopped case no
    // more follow, and a feeder starts at 256.
    if (k.audio != Audio::Never)
      for (int i = 0; i < 4; ++i, position += 64) roundTrip(stream, position, block, block);
    std::atomic<bool> done{false};
    std::thread feeder;
    const bool flowing = k.audio >= Audio::Flowing;
    if (k.audio == Audio::FlowingBypassed) held[0]->bypass = true;
    if (flowing)
      feeder = std::thread([&, position]() mutable {
        for (; !done; position += 64) roundTrip(stream, position, block, block);
      });
    // With editsWaitForBlock set, this "set" leaves an edit owed until a block carries it or a
    // save takes it over.
    say(c, Json{{"t", "set"}, {"track", track}, {"key", "g"}, {"i", 0}, {"v", 0.75}});
    std::vector<Json> replies = parsed(say(c, Json{{"t", "state"}, {"track", track}, {"key", "g"}}));
    if (k.audio == Audio::FlowingSlotLeaves) {
      // Rebuilding the chain with only "d" drops "g" while its save waits. A "state" among the
      // rebuild's replies counts as the answer.
      for (const Json& m : chain(Json::array({slot("d", "CLAP:Delay")}), track))
        if (m["t"] == "state") replies.push_back(m);
      // "d" now sits at index 0 as the same plug-in object, so it was kept and not rebuilt.
      ASSERT_EQ(plugin(track, 0), other);
    }
    EXPECT_TRUE(drainUntil([&] {
      // Waiting saves are served on each poll, and texts are collected until the state answer
      // arrives.
      probe().serveWaitingSaves();
      for (const Json& m : parsed(c->takeTexts())) replies.push_back(m);
      return !replies.empty();
    }));
    // The feeder stops only after the answer, so blocks kept flowing while the save waited.
    // joinable is false where no thread was started.
    done = true;
    if (feeder.joinable()) feeder.join();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["t"], "state");
    EXPECT_EQ(replies[0]["params"][0]["v"], 0.75);
    EXPECT_FALSE(saved->editsOwed());
    if (k.audio == Audio::FlowingSlotLeaves || k.audio == Audio::FlowingBypassed) {
      EXPECT_EQ(other->stopCalls.load(), 0);
    } else if (flowing) {
      EXPECT_EQ(saved->stopCalls.load(), 0);
      EXPECT_EQ(other->stopCalls.load(), 0);
      // Under flowing audio the edit is carried by a block: nothing is stopped and the saved
      // plug-in is reset exactly once.
      EXPECT_EQ(saved->resetCalls.load(), 1);
    } else {
      // With no blocks arriving, the idle path stops the saved plug-in at least once.
      EXPECT_GE(saved->stopCalls.load(), 1);
    }
  }
}

// A request whose handling throws is answered "bad-request", as any, and the
// cause goes to standard error with the request's type.
TEST_F(BridgeSlotRequests, AFailedRequestIsLoggedWithItsType) {
  chain(Json::array({slot("g", "CLAP:Gain")}));
  // Makes reading the state throw, so the request fails in its handler.
  plugin("a", 0)->stateThrows = true;
  ::testing::internal::CaptureStderr();
  // The reply names only the code and the request type. The cause appears only in the standard
  // error line.
  EXPECT_EQ(ask(req("state")), std::vector<std::string>{R"({"code":"bad-request","for":"state","t":"error"})"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "krevlo-bridge: a \"state\" request failed: the state could not be read\n");
}

TEST_F(BridgeSlotRequests, EditorTitleAndRefusal) {
  chain(Json::array({slot("g", "CLAP:Gain")}));
  // Gain has default options and so no editor. The refusal message uses the plug-in's display
  // name.
  EXPECT_EQ(ask(req("editor")),
            std::vector<std::string>{
                R"({"code":"no-editor","for":"editor","message":"Gain has no editor window.","t":"error"})"});
  FakePluginOptions options;
  options.editor = true;
  host->setPluginOptions("CLAP:Delay", options);
  // A non-empty string track name is joined to the plug-in name in the title. An empty name, a
  // missing name or a number gives the plug-in name alone.
  for (const auto& [trackName, title] : std::vector<std::pair<Json, std::string>>{
           {"Vocals", "Vocals \xC2\xB7 Delay"}, {"", "Delay"}, {nullptr, "Delay"}, {42, "Delay"}}) {
    Json request{{"t", "chain"}, {"track", "e"}, {"slots", Json::array({slot("d", "CLAP:Delay")})}};
    // A null entry means "trackName" is left out of the request altogether.
    if (!trackName.is_null()) request["trackName"] = trackName;
    say(c, request);
    EXPECT_EQ(say(c, Json{{"t", "editor"}, {"track", "e"}, {"key", "d"}}),
              std::vector<std::string>{R"({"key":"d","open":true,"t":"editor","track":"e"})"});
    FakePlugin* p = plugin("e", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lastEditorTitle, title);
    EXPECT_TRUE(p->editorOpen);
  }
}

TEST_F(BridgeSlotRequests, MeterSwitchesEverySlotOfTheKeyAndMakesOneAnalyser) {
  chain(Json::array({slot("g", "CLAP:Gain"), slot("g", "CLAP:Gain"), slot("d", "CLAP:Delay")}));
  SlotList list = slots();
  ASSERT_EQ(list.size(), 3u);
  // "meter" has no reply. Both slots keyed "g" switch on while "d" stays off, and with spectrum
  // false no analyser is made.
  EXPECT_TRUE(ask(req("meter", Json{{"on", true}, {"spectrum", false}, {"stereo", true}})).empty());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(list[i]->meter);
    EXPECT_TRUE(list[i]->stereo);
    EXPECT_FALSE(list[i]->spectrum);
    EXPECT_EQ(list[i]->spectrumPtr.load(), nullptr);
  }
  EXPECT_FALSE(list[2]->meter);
  // Here "stereo" is left out, and it reads as false, as the check below shows.
  ask(req("meter", Json{{"on", true}, {"spectrum", true}}));
  Spectrum* first = list[0]->spectrumPtr.load();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(list[1]->spectrumPtr.load(), nullptr);
  EXPECT_FALSE(list[0]->stereo);
  // Off switches everything off, and the analyser stays for the slot's life.
  ask(req("meter", Json{{"on", false}, {"spectrum", true}, {"stereo", true}}));
  EXPECT_FALSE(list[0]->meter);
  EXPECT_FALSE(list[0]->spectrum);
  EXPECT_FALSE(list[0]->stereo);
  // Switching on again reuses the analyser made the first time, and no new one is created.
  ask(req("meter", Json{{"on", true}, {"spectrum", true}}));
  EXPECT_EQ(list[0]->spectrumPtr.load(), first);
}

TEST_F(BridgeSlotRequests, TheLastSlotOfAKeyAnswers) {
  // Two slots share the key "g", and a "set" reaches only the later one. The first keeps its value
  // of 0.5.
  chain(Json::array({slot("g", "CLAP:Gain"), slot("g", "CLAP:Gain")}));
  ask(req("set", Json{{"i", 0}, {"v", 0.75}}));
  float first = 0, second = 0;
  std::string text;
  plugin("a", 0)->getParam(0, first, text);
  plugin("a", 1)->getParam(0, second, text);
  EXPECT_EQ(first, 0.5f);
  EXPECT_EQ(second, 0.75f);
}

}  // namespace
}  // namespace bridge::test
