/*
 * Renders the window model as text and runs a line-based dialogue of commands and questions over
 * the output callback. show keeps the latest view, and draw prints it only when something other
 * than the CPU figure changed. feed splits typed bytes into lines, and handleLine sends each one
 * to the front open question or, when none is open, to command. Alerts with a choice and folder
 * prompts wait in questions_, and only the front one is printed and answered. Once input has
 * ended, pending questions are cancelled at once and later ones from the loop.
 */
#include "app/shell/terminal_ui.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace bridge {

namespace {

// Longest line kept: bytes beyond it, up to the newline, are dropped, so an endless line cannot
// grow input_ without bound.
constexpr size_t kMaxLine = 4096;

struct Command {
  const char* word;
  Action action;
};

// The menu's items that make sense without a window, by the word that runs them.
constexpr Command kCommands[] = {
    {"show", Action::ShowWindow}, {"updates", Action::CheckForUpdates}, {"new", Action::NewCode},
    {"rescan", Action::Rescan},   {"browsers", Action::Trust},          {"safari", Action::Trust},
    {"forget", Action::Forget},   {"quit", Action::Quit},
};

// Goes through unsigned char because tolower on a negative char (any byte above 127) is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips only spaces and tabs, e.g. "  rescan\t" becomes "rescan"; an all-blank line becomes
// empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Everything but the CPU figure, which moves every second: the window is only
// printed again when something else changed (a redraw every second would also
// wipe what the user is typing).
std::string withoutCpu(const WindowView& view) {
  WindowView v = view;
  // Cuts from the last CPU marker on; makeWindowView puts that figure at the very end of the
  // footer, so nothing else is lost.
  size_t at = v.footer.rfind(" \u00b7 CPU ");
  if (at != std::string::npos) v.footer.resize(at);
  // Rendered without colour, because the key only has to change when the visible text does.
  return renderWindow(v, false);
}

}  // namespace

std::string renderWindow(const WindowView& v, bool colour) {
  std::string out = "Krevlo Bridge\n";
  if (colour) {
    // Each Dot picks its escape colour, and the reset right after the dot leaves the status text
    // uncoloured.
    const char* dot = v.dot == Dot::Red ? "\x1b[31m" : v.dot == Dot::Green ? "\x1b[32m" : "\x1b[90m";
    out += std::string(dot) + "\u25cf\x1b[0m ";
  }
  out += "Status: " + v.state + "\n";
  if (!v.code.empty()) {
    // Only a pairing code gets the "Code: " label; a browser's name or "Pairing paused" stands
    // alone.
    out += (v.codeStyle == CodeStyle::Code ? "Code: " : "") + v.code;
    if (!v.copyHidden) out += "  (type \"copy\" to copy it)";
    out += "\n";
  }
  if (!v.detail.empty()) out += v.detail + "\n";
  if (!v.safariHidden) out += std::string(kSafariTitle) + ": type \"browsers\"\n";
  if (!v.formats.empty()) {
    out += "Formats:";
    for (const FormatSwitch& f : v.formats) out += std::string(" [") + (f.on ? "x" : " ") + "] " + f.name;
    out += "\n";
  }
  // The skipped list and its retry hint appear together, as the one flag says.
  if (!v.skippedHidden) out += v.skipped + "\n" + kRetryTitle + ": type \"rescan\"\n";
  out += v.footer + "\n";
  return out;
}

TerminalUi::TerminalUi(EventLoop& loop, std::function<void(const std::string&)> write, bool interactive)
    : loop_(loop), write_(std::move(write)), interactive_(interactive) {}

void TerminalUi::build(std::weak_ptr<ShellActions> actions) { actions_ = std::move(actions); }

void TerminalUi::show(const WindowView& view) {
  view_ = view;
  draw();
}

void TerminalUi::showWindow() {
  // Forgetting the last key makes the next draw print even when nothing changed, so asking for the
  // window always shows it.
  lastDrawn_.clear();
  draw();
}

void TerminalUi::draw() {
  std::string key = withoutCpu(view_);
  // The first draw always prints; after that, a change in the CPU figure alone prints nothing.
  if (drawn_ && key == lastDrawn_) return;
  lastDrawn_ = key;
  std::string out;
  // In a terminal the screen is cleared first, so the window is redrawn in place.
  if (interactive_) out += "\x1b[H\x1b[2J";
  out += renderWindow(view_, interactive_);
  // A terminal gets the hint under every redraw because the screen was wiped; plain output gets it
  // once, and a blank line follows each printed window.
  if (!drawn_ || interactive_) out += "Type \"help\" for the commands.\n";
  if (!interactive_) out += "\n";
  drawn_ = true;
  write_(out);
  // A redrawn screen would hide the open question.
  if (interactive_ && !questions_.empty()) ask();
}

// Prints the text instead of placing it on a clipboard.
void TerminalUi::copyToClipboard(const std::string& text) { write_("Copied: " + text + "\n"); }

void TerminalUi::alert(const Alert& alert, std::function<void(size_t)> done) {
  std::string out = alert.message + "\n";
  if (!alert.informative.empty()) out += alert.informative + "\n";
  // Nothing to choose: the alert is only news.
  if (alert.buttons.size() <= 1) {
    write_(out + "\n");
    // Posted rather than called, so done never runs inside the call that raised the alert; with no
    // buttons it still gets 0.
    loop_.post([done = std::move(done)] { done(0); });
    return;
  }
  Question q;
  q.alert = alert;
  q.alertDone = std::move(done);
  // After input ends, no line can answer, so the question is cancelled from the loop instead of
  // being queued.
  if (inputClosed_) return cancelLater(std::move(q));
  questions_.push_back(std::move(q));
  // Only a question that has just become the front one is printed; later ones wait until answer
  // pops those ahead of them.
  if (questions_.size() == 1) ask();
}

void TerminalUi::chooseFolder(const FolderPrompt& prompt, std::function<void(std::string)> done) {
  Question q;
  q.folder = prompt;
  q.folderDone = std::move(done);
  if (inputClosed_) return cancelLater(std::move(q));
  questions_.push_back(std::move(q));
  if (questions_.size() == 1) ask();
}

bool TerminalUi::saveSnapshot(const std::string&, std::string& error) {
  error = "a snapshot needs a display";
  return false;
}

void TerminalUi::ask() {
  const Question& q = questions_.front();
  std::string out;
  // An empty folderDone marks an alert question.
  if (q.folderDone) {
    out = q.folder.prompt + ": " + q.folder.message + "\nType the folder's path (an empty line cancels):\n";
  } else {
    out = q.alert.message + "\n";
    if (!q.alert.informative.empty()) out += q.alert.informative + "\n";
    out += "Type";
    // With buttons A, B and C this prints "Type 1 for A, 2 for B or 3 for C:".
    for (size_t i = 0; i < q.alert.buttons.size(); ++i)
      out += (i == 0 ? " " : i + 1 == q.alert.buttons.size() ? " or " : ", ") + std::to_string(i + 1) + " for " +
             q.alert.buttons[i];
    out += ":\n";
  }
  write_(out);
}

void TerminalUi::cancel(Question& q) {
  if (q.folderDone) {
    // Moving the callback out leaves q without it, so it cannot run twice from the same question.
    auto done = std::move(q.folderDone);
    done({});
  } else {
    // Anything but the first button declines.
    auto done = std::move(q.alertDone);
    done(q.alert.buttons.size() - 1);
  }
}

void TerminalUi::cancelLater(Question q) {
  // mutable because cancel takes the question by non-const reference.
  loop_.post([q = std::move(q)]() mutable { cancel(q); });
}

void TerminalUi::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      std::string line = std::move(input_);
      // Clearing puts the moved-from string back into a known empty state.
      input_.clear();
      // Drops the carriage return of CRLF input.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handleLine(std::move(line));
    } else if (input_.size() < kMaxLine) {
      input_ += c;
    }
  }
}

void TerminalUi::endOfInput() {
  // A last line without its newline still counts.
  if (!input_.empty()) handleLine(std::exchange(input_, {}));
  inputClosed_ = true;
  // Each question is popped before its callback runs, so the callback sees a queue without it.
  while (!questions_.empty()) {
    Question q = std::move(questions_.front());
    questions_.pop_front();
    cancel(q);
  }
}

void TerminalUi::handleLine(std::string line) {
  // While a question is open every line answers it, so commands cannot be typed until it is
  // settled.
  if (questions_.empty()) return command(trim(line));
  answer(questions_.front(), trim(line));
}

void TerminalUi::answer(Question& q, const std::string& line) {
  if (q.folderDone) {
    std::string path = line;
    if (!path.empty()) {
      const char* home = std::getenv("HOME");
      // "~/music" becomes HOME followed by "/music"; "~user" forms are left as typed.
      if (home && (path == "~" || path.rfind("~/", 0) == 0)) path = home + path.substr(1);
      std::error_code ec;
      // A relative path is resolved against the current directory; lexically_normal removes "."
      // and ".." without touching the disk.
      std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
      // "/tmp/x/" normalises with an empty filename, and the parent gives "/tmp/x";
      // has_relative_path keeps a bare "/" as it is.
      if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
      if (ec || !std::filesystem::is_directory(p, ec)) {
        write_("Not a folder: " + line + "\n");
        // The question stays at the front and is printed again.
        return ask();
      }
      path = p.string();
    }
    // The callback is moved out and the question popped before the call, so done may queue new
    // questions without touching the popped one.
    auto done = std::move(q.folderDone);
    questions_.pop_front();
    done(path);
  } else {
    // buttons.size() is the "no match" mark; a number or a button's title in any case selects, and
    // a later match overrides an earlier one.
    size_t chosen = q.alert.buttons.size();
    for (size_t i = 0; i < q.alert.buttons.size(); ++i)
      if (line == std::to_string(i + 1) || lower(line) == lower(q.alert.buttons[i])) chosen = i;
    if (chosen == q.alert.buttons.size()) return ask();
    auto done = std::move(q.alertDone);
    questions_.pop_front();
    done(chosen);
  }
  if (!questions_.empty()) ask();
}

void TerminalUi::command(const std::string& line) {
  if (line.empty()) return;
  auto actions = actions_.lock();
  std::string word = lower(line);
  if (word == "help" || word == "?") return help();
  // help works even when the controller is gone; every other command needs it.
  if (!actions) return;
  if (word == "copy") {
    // copy is not in kCommands, since the menu has no item for it; a hidden copy button means
    // there is nothing to copy.
    if (view_.copyHidden) return write_("There is no pairing code to copy now.\n");
    return actions->perform(Action::CopyCode);
  }
  for (const Command& c : kCommands) {
    if (word != c.word) continue;
    const std::vector<MenuItem> items = actions->menu();
    const MenuItem* item = menuItem(items, c.action);
    // An action the menu lacks, such as updates without an updater, falls through to the format
    // parsing and then to the unknown-command message.
    if (!item) break;
    if (!item->enabled) return write_(item->title + " is not available now.\n");
    return actions->perform(c.action);
  }
  // "<format> on" or "<format> off".
  size_t space = word.find(' ');
  if (space != std::string::npos) {
    // word is already lowercased, so "VST3 On" matches a format named "vst3".
    std::string name = word.substr(0, space), state = trim(word.substr(space + 1));
    for (const FormatSwitch& f : view_.formats)
      if (lower(f.name) == name && (state == "on" || state == "off"))
        return actions->formatToggled(f.name, state == "on");
  }
  write_("Unknown command \"" + line + "\". Type \"help\" for the commands.\n");
}

void TerminalUi::help() {
  std::string out = "Commands:\n";
  auto actions = actions_.lock();
  if (actions) {
    const std::vector<MenuItem> items = actions->menu();
    for (const Command& c : kCommands)
      if (const MenuItem* item = menuItem(items, c.action))
        out += "  " + std::string(c.word) + std::string(10 - std::string(c.word).size(), ' ') + item->title +
               (item->enabled ? "" : " (not available now)") + "\n";
  }
  out += "  copy      " + std::string(kCopyTitle) + "\n";
  for (const FormatSwitch& f : view_.formats)
    out += "  " + f.name + " on|off  " + f.toolTip + (f.on ? " (on)" : " (off)") + "\n";
  out += "  help      This list\n";
  write_(out);
}

}  // namespace bridge
