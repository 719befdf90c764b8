/*
 * Turns one status snapshot, the trust flag and the format settings into the texts and flags of
 * WindowView, and builds the application menu with its enablement. makeWindowView settles the dot
 * and the state line first, then the code area (a ready browser, paused pairing, or the pairing
 * code), then the browser set-up, format, skipped and footer fields. menuItem is how front ends
 * learn whether the menu offers an action.
 */
#include "app/shell/view_model.h"

#include <cstdio>

#include "bridge/origins.h"
#include "util/utf8.h"

namespace bridge {

namespace {

std::string hostOf(const std::string& origin) {
  size_t at = origin.find("://");
  return at == std::string::npos ? origin : origin.substr(at + 3);
}

// `text` when it is valid UTF-8, else "": a toolkit string made from invalid
// bytes fails, and the window then shows nothing rather than garbage.
std::string shownText(std::string_view text) { return isValidUtf8(text) ? std::string(text) : std::string(); }

}  // namespace

std::vector<std::string> switchFormats(const std::vector<std::string>& formats) {
  std::vector<std::string> names;
  for (const std::string& f : formats)
    if (f != "Test") names.push_back(f);
  return names;
}

void applySnapshotState(Bridge::Status& status, bool& trusted) {
  Bridge::BrowserStatus fake;
  fake.origin = std::string(builtInOrigins[0]);
  fake.name = "Chrome";
  fake.ready = true;
  fake.tracks = 3;
  fake.slots = 5;
  status.browsers = {fake};
  trusted = true;
}

WindowView makeWindowView(const Bridge::Status& s, bool trusted, const std::vector<std::string>& switches,
                          const std::set<std::string>& hidden) {
  WindowView v;
  const Bridge::BrowserStatus* first = nullptr;
  long slots = 0;
  for (const auto& b : s.browsers) {
    // The first ready browser supplies the name and host, while slots are summed over every
    // browser, ready or not.
    if (!first && b.ready) first = &b;
    slots += b.slots;
  }

  // An error, or a core that is not running, wins even when browsers are connected.
  if (!s.error.empty() || !s.running) {
    v.dot = Dot::Red;
    v.state = shownText(s.error.empty() ? "Not running" : s.error);
  } else if (first) {
    v.dot = Dot::Green;
    // The count covers all browsers, not only ready ones: two browsers with one ready show "2
    // browsers connected".
    v.state = s.browsers.size() == 1 ? "Connected" : std::to_string(s.browsers.size()) + " browsers connected";
  } else {
    v.dot = Dot::Tertiary;
    v.state = "Waiting for the DAW";
  }

  if (first) {
    v.code = shownText(first->name.empty() ? "Browser" : first->name);
    v.codeStyle = CodeStyle::Name;
    std::string host = hostOf(first->origin);
    // With 1 slot this gives the host, a line break and "1 plug-in running"; with 0 slots, only
    // the host.
    v.detail = shownText(slots == 0 ? host
                                    : host + "\n" + std::to_string(slots) + " plug-in" + (slots == 1 ? "" : "s") +
                                          " running");
    v.copyHidden = true;
  } else if (s.pairingPaused) {
    v.code = "Pairing paused";
    v.codeStyle = CodeStyle::Name;
    v.detail = "Wrong codes were typed. Choose New Pairing Code (\u2318N) to pair.";
    v.copyHidden = true;
  } else {
    bool six = s.code.size() == 6;
    // "123456" is shown as "123 456"; a code of any other length is shown as it is, with copying
    // hidden.
    v.code = shownText(six ? s.code.substr(0, 3) + " " + s.code.substr(3) : s.code);
    v.codeStyle = CodeStyle::Code;
    v.detail = "Enter this code in the DAW to connect.";
    v.copyHidden = !six;
  }

  // Shown only over TLS while the certificate is not trusted.
  v.safariHidden = !(s.tls && !trusted);

  for (const std::string& name : switches)
    v.formats.push_back({name, hidden.count(name) == 0, shownText("List " + name + " plug-ins in the DAW")});

  if (!s.failures.empty()) {
    std::string list;
    for (const std::string& f : s.failures) list += (list.empty() ? "" : ", ") + f;
    v.skipped = shownText("Skipped, crashed or didn't finish loading: " + list);
  }
  // Hidden when nothing failed, and also while a scan is running.
  v.skippedHidden = s.failures.empty() || s.scanning;

  char cpu[64];
  std::snprintf(cpu, sizeof cpu, " \u00b7 CPU %.0f%%", s.cpu);
  // The CPU figure stays last: the terminal leaves it out when it decides
  // whether anything changed.
  std::string threads;
  if (s.audioThreads > 0)
    threads = " \u00b7 " + std::to_string(s.realtimeThreads) + " of " + std::to_string(s.audioThreads) +
              " audio threads real-time";
  // With 12 plug-ins, no scan, 2 of 4 audio threads real-time and a CPU load of 7.4, this reads
  // "12 plug-ins", then the threads part, then the CPU part ending in "7%".
  v.footer = std::to_string(s.plugins) + " plug-ins" + (s.scanning ? ", looking for more\u2026" : "") + threads + cpu;
  return v;
}

// Only Trust is ever disabled, and only once the certificate is trusted.
bool actionEnabled(Action action, bool trusted) { return !(action == Action::Trust && trusted); }

const MenuItem* menuItem(const std::vector<MenuItem>& menu, Action action) {
  // Separators carry Action::None, so asking for None would otherwise match the first separator.
  if (action == Action::None) return nullptr;
  for (const MenuItem& item : menu)
    if (item.action == action) return &item;
  return nullptr;
}

std::vector<MenuItem> applicationMenu(bool hasUpdater, bool trusted) {
  std::vector<MenuItem> items;
  auto add = [&](const char* title, Action action, const char* key) {
    items.push_back({title, action, key, actionEnabled(action, trusted)});
  };
  add("Show Krevlo Bridge", Action::ShowWindow, "0");
  if (hasUpdater) add("Check for Updates\u2026", Action::CheckForUpdates, "");
  // A default MenuItem has Action::None and an empty title: a separator.
  items.push_back({});
  add("New Pairing Code", Action::NewCode, "n");
  add("Rescan Plug-ins", Action::Rescan, "r");
  add("Set Up Browsers\u2026", Action::Trust, "");
  add("Forget Paired Browsers", Action::Forget, "");
  items.push_back({});
  add("Hide Krevlo Bridge", Action::Hide, "h");
  add("Quit Krevlo Bridge", Action::Quit, "q");
  return items;
}

}  // namespace bridge
