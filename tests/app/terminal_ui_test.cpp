// The terminal front end: what it prints, and what typed lines do.
#include "app/shell/terminal_ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shell/poll_loop.h"
#include "support/fake_shell.h"
#include "support/test_dir.h"

namespace bridge {
namespace {

// A running status with a six-digit code, TLS on, two plug-ins and one failure. It is made
// untrusted with VST3 hidden among two formats, so the output offers the browser set-up and shows
// "[ ] VST3 [x] CLAP".
WindowView sampleView() {
  Bridge::Status s;
  s.running = true;
  s.code = "012345";
  s.tls = true;
  s.plugins = 2;
  s.failures = {"/x/bad.clap (CLAP)"};
  return makeWindowView(s, false, {"VST3", "CLAP"}, {"VST3"});
}

// Each test gets a fresh queue and a loop on it. Every string the front end writes is appended to
// `out`, and `actions` records what typed lines asked for.
class TerminalTest : public ::testing::Test {
 protected:
  MainQueue queue;
  PollLoop loop{queue};
  std::string out;
  std::shared_ptr<test::RecordingActions> actions = std::make_shared<test::RecordingActions>();

  // `interactive` chooses between plain printing and in-place redraws with escapes. build hands
  // the front end its actions before anything is shown or fed.
  std::unique_ptr<TerminalUi> make(bool interactive) {
    auto ui = std::make_unique<TerminalUi>(loop, [this](const std::string& s) { out += s; }, interactive);
    ui->build(actions);
    return ui;
  }
  // Returns what was printed since the last call and empties `out`, so each expectation sees only
  // the newest output.
  std::string take() { return std::exchange(out, {}); }
};

TEST_F(TerminalTest, PlainOutputPrintsTheWindowWhenItChanges) {
  auto ui = make(false);
  WindowView v = sampleView();
  ui->show(v);
  EXPECT_EQ(take(),
            "Krevlo Bridge\n"
            "Status: Waiting for the DAW\n"
            "Code: 012 345  (type \"copy\" to copy it)\n"
            "Enter this code in the DAW to connect.\n"
            "Set up browsers: type \"browsers\"\n"
            "Formats: [ ] VST3 [x] CLAP\n"
            "Skipped, crashed or didn't finish loading: /x/bad.clap (CLAP)\n"
            "Try Again: type \"rescan\"\n"
            "2 plug-ins \u00b7 CPU 0%\n"
            "Type \"help\" for the commands.\n\n");
  // An identical view prints nothing. The footer's CPU figure and the copy button's title are then
  // changed without a reprint.
  ui->show(v);
  v.footer = "2 plug-ins \u00b7 CPU 7%";
  v.copyTitle = kCopiedTitle;
  ui->show(v);
  EXPECT_EQ(take(), "") << "the CPU figure and the button title alone print nothing";
  // A state change reprints the whole window, and that reprint carries the CPU figure that was
  // held back.
  v.state = "Connected";
  ui->show(v);
  std::string again = take();
  EXPECT_NE(again.find("Status: Connected\n"), std::string::npos);
  EXPECT_NE(again.find("CPU 7%"), std::string::npos);
  EXPECT_EQ(again.find('\x1b'), std::string::npos) << "no escapes when not a terminal";
  // showWindow prints the current window even though nothing changed.
  ui->showWindow();
  EXPECT_NE(take().find("Status: Connected"), std::string::npos) << "show prints it again";
}

TEST_F(TerminalTest, TerminalOutputRedrawsInPlace) {
  auto ui = make(true);
  WindowView v = sampleView();
  ui->show(v);
  std::string first = take();
  // Interactive output starts by moving home and clearing the screen, then draws the status dot in
  // colour.
  EXPECT_EQ(first.rfind("\x1b[H\x1b[2J", 0), 0u);
  EXPECT_NE(first.find("\x1b[90m\u25cf\x1b[0m Status: Waiting"), std::string::npos);
  v.footer = "2 plug-ins \u00b7 CPU 7%";
  ui->show(v);
  EXPECT_EQ(take(), "");
  // The alert opened here stays open, so the next redraw has to repeat its question below the
  // window.
  std::vector<size_t> answers;
  ui->alert({"Q?", "", {"Yes", "No"}}, [&](size_t b) { answers.push_back(b); });
  take();
  v.state = "Connected";
  ui->show(v);
  std::string redrawn = take();
  EXPECT_NE(redrawn.find("CPU 7%"), std::string::npos);
  EXPECT_NE(redrawn.find("Q?\nType 1 for Yes or 2 for No:\n"), std::string::npos) << "the open question again";
}

// Commands ignore case, accept CRLF endings and trimmed spaces, and may arrive split across feeds:
// "for" and "get" join to "forget". "on" and "off" after a format name become toggles, not
// actions.
TEST_F(TerminalTest, CommandsBecomeActions) {
  auto ui = make(false);
  ui->show(sampleView());
  take();
  ui->feed("new\nRESCAN\r\nfor");
  ui->feed("get\n  vst3 on \nCLAP off\nquit\nshow\ncopy\n");
  EXPECT_EQ(actions->performed, (std::vector<Action>{Action::NewCode, Action::Rescan, Action::Forget, Action::Quit,
                                                     Action::ShowWindow, Action::CopyCode}));
  EXPECT_EQ(actions->toggled, (std::vector<std::pair<std::string, bool>>{{"VST3", true}, {"CLAP", false}}));
  EXPECT_EQ(take(), "");

  // "updates" is unknown because there is no updater. "AU off" is unknown because AU is not among
  // the view's switchable formats.
  ui->feed("updates\nAU off\nbogus\n");
  EXPECT_EQ(take(), "Unknown command \"updates\". Type \"help\" for the commands.\n"
                    "Unknown command \"AU off\". Type \"help\" for the commands.\n"
                    "Unknown command \"bogus\". Type \"help\" for the commands.\n");
  // Once trusted, both "browsers" and "safari" only print that the set-up is unavailable. The
  // count stays at six, so no action runs.
  actions->trusted = true;
  // The set-up's word, and the one it had before, which is kept.
  ui->feed("browsers\nsafari\n");
  EXPECT_EQ(take(), "Set Up Browsers\u2026 is not available now.\nSet Up Browsers\u2026 is not available now.\n");
  EXPECT_EQ(actions->performed.size(), 6u);

  // Help names each command by its menu title, marks unavailable ones, and shows each format
  // switch's current state.
  ui->feed("help\n");
  std::string help = take();
  EXPECT_NE(help.find("  new       New Pairing Code\n"), std::string::npos);
  EXPECT_NE(help.find("  browsers  Set Up Browsers\u2026 (not available now)\n"), std::string::npos);
  EXPECT_NE(help.find("  safari    Set Up Browsers\u2026 (not available now)\n"), std::string::npos);
  EXPECT_NE(help.find("  CLAP on|off  List CLAP plug-ins in the DAW (on)\n"), std::string::npos);
  EXPECT_EQ(help.find("updates"), std::string::npos) << "no updater, no command";

  // A paused pairing leaves the view without a code, so "copy" explains itself instead of
  // performing CopyCode.
  Bridge::Status paused;
  paused.running = true;
  paused.pairingPaused = true;
  ui->show(makeWindowView(paused, false, {}, {}));
  take();
  ui->feed("copy\n");
  EXPECT_EQ(take(), "There is no pairing code to copy now.\n");
}

// A two-button alert prompts with numbered choices. A line that is no answer, such as "new",
// reprints the question and runs nothing. "2" answers index 1, and a button's title in any case,
// "continue", answers index 0.
TEST_F(TerminalTest, AlertsAreQuestionsAnsweredByTheNextLine) {
  auto ui = make(false);
  std::vector<size_t> answers;
  ui->alert({"Set up browsers?", "Why.", {"Continue", "Cancel"}}, [&](size_t b) { answers.push_back(b); });
  EXPECT_EQ(take(), "Set up browsers?\nWhy.\nType 1 for Continue or 2 for Cancel:\n");
  ui->feed("new\n");
  EXPECT_TRUE(actions->performed.empty()) << "a line answers the question, it is no command";
  EXPECT_EQ(take(), "Set up browsers?\nWhy.\nType 1 for Continue or 2 for Cancel:\n");
  ui->feed("2\n");
  ui->alert({"Set up browsers?", "Why.", {"Continue", "Cancel"}}, [&](size_t b) { answers.push_back(b); });
  ui->feed("continue\n");
  EXPECT_EQ(answers, (std::vector<size_t>{1, 0}));

  take();
  // A one-button alert prints no prompt. It is answered with index 0 on the loop's next turn, not
  // by a typed line.
  ui->alert({"The certificate was not added", "certutil failed", {"OK"}}, [&](size_t b) { answers.push_back(b + 10); });
  EXPECT_EQ(take(), "The certificate was not added\ncertutil failed\n\n");
  loop.runReady();
  EXPECT_EQ(answers.back(), 10u) << "a one-button alert needs no answer";
}

// The test folder serves as home, so "~" in a typed path resolves under it.
TEST_F(TerminalTest, FolderChooserReadsAPath) {
  namespace fs = std::filesystem;
  fs::create_directories(test::testDir() / "stems");
  std::ofstream(test::testDir() / "file.wav") << "x";
  auto ui = make(false);
  std::vector<std::string> answers;
  auto record = [&](std::string p) { answers.push_back(p); };

  ui->chooseFolder({"Add to Places", "Choose."}, record);
  EXPECT_EQ(take(), "Add to Places: Choose.\nType the folder's path (an empty line cancels):\n");
  // A file is refused with "Not a folder: " and the chooser stays open. The next line, with a
  // trailing slash, is answered without the slash.
  ui->feed((test::testDir() / "file.wav").string() + "\n");
  EXPECT_EQ(take().rfind("Not a folder: ", 0), 0u);
  ui->feed((test::testDir() / "stems").string() + "/\n");
  ui->chooseFolder({"Add to Places", "Choose."}, record);
  // "~" is expanded and ".." resolved, giving the same folder. An empty line then cancels with an
  // empty path.
  ui->feed("~/stems/../stems\n");
  ui->chooseFolder({"Add to Places", "Choose."}, record);
  ui->feed("\n");
  std::string stems = (test::testDir() / "stems").string();
  EXPECT_EQ(answers, (std::vector<std::string>{stems, stems, ""}));
}

// Questions are queued and shown one at a time. End of input answers the open folder chooser with
// an empty path and the waiting alert with index 1.
TEST_F(TerminalTest, QuestionsWaitTheirTurnAndEndOfInputCancelsThem) {
  auto ui = make(false);
  std::vector<std::string> answers;
  ui->alert({"Q?", "", {"Yes", "No"}}, [&](size_t b) { answers.push_back("alert " + std::to_string(b)); });
  ui->chooseFolder({"Add to Places", "Choose."}, [&](std::string p) { answers.push_back("folder " + p); });
  EXPECT_EQ(take(), "Q?\nType 1 for Yes or 2 for No:\n") << "one question at a time";
  ui->feed("1\n");
  EXPECT_EQ(take(), "Add to Places: Choose.\nType the folder's path (an empty line cancels):\n");
  ui->alert({"Q2?", "", {"Yes", "No"}}, [&](size_t b) { answers.push_back("alert " + std::to_string(b)); });
  ui->endOfInput();
  EXPECT_EQ(answers, (std::vector<std::string>{"alert 0", "folder ", "alert 1"}));
  // After end of input, a new question is answered at once with its cancelling value, but only
  // from the loop.
  ui->chooseFolder({"Add to Places", "Choose."}, [&](std::string p) { answers.push_back("late " + p); });
  loop.runReady();
  EXPECT_EQ(answers.back(), "late ") << "nobody can answer any more";
}

// Answers that need no typed line still come from the loop, never inside the
// call that asked, and once.
TEST_F(TerminalTest, AnswersWithoutInputArriveFromTheLoop) {
  struct Case {
    const char* name;
    bool inputClosed;
    // An empty list of buttons means the case asks for a folder; otherwise it opens an alert with
    // those buttons.
    std::vector<std::string> buttons;  // empty: the folder chooser
    std::string answer;
  };
  const Case cases[] = {
      {"one-button alert", false, {"OK"}, "alert 0"},
      {"alert after the input closed", true, {"Continue", "Cancel"}, "alert 1"},
      {"folder after the input closed", true, {}, "folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ui = make(false);
    // Closing input first makes every question answerable only by cancelling.
    if (c.inputClosed) ui->endOfInput();
    std::vector<std::string> answers;
    if (c.buttons.empty())
      ui->chooseFolder({"Add to Places", "Choose."}, [&](std::string p) { answers.push_back("folder " + p); });
    else
      ui->alert({"Q?", "", c.buttons}, [&](size_t b) { answers.push_back("alert " + std::to_string(b)); });
    // No answer may arrive inside alert or chooseFolder; it must wait for the loop.
    EXPECT_TRUE(answers.empty()) << "answered inside the call";
    // The front end is destroyed before the loop runs, yet the answer must still arrive, and
    // exactly once.
    ui.reset();  // the answer does not need the front end any more
    loop.runReady();
    EXPECT_EQ(answers, (std::vector<std::string>{c.answer}));
    take();
  }
}

}  // namespace
}  // namespace bridge
