/*
 * Exposes installed Audio Unit effects as a plug-in host. scan lists every registry component of
 * the effect and music-effect types as PluginInfo, and create turns an id back into a component
 * description and instantiates it. Instantiation is asynchronous: a shared Creation carries the
 * caller's callback through an out-of-process attempt and, if that fails or its plug-in will not
 * prepare, one in-process attempt. A unit that loads is wrapped in an AuPlugin and prepared on the
 * completion thread before done hears of it.
 */
#include "hosting/au_host.h"

#include <utility>

#include "hosting/au_plugin.h"
#include "hosting/plugin_id.h"
#include "platform/audiounit/au_component.h"
#include "util/once.h"

namespace bridge {

namespace {

// The id layout create accepts: "AU", then three four-byte codes each preceded by a colon, so 2 +
// 3 × (1 + 4) = 17 characters, with colons at 2, 7 and 12.
constexpr size_t kIdLength = 17;

struct ComponentType {
  uint32_t type;
  const char* category;
};
constexpr ComponentType kTypes[] = {{au::kTypeEffect, "Effect"}, {au::kTypeMusicEffect, "Music Effect"}};

// Packs the four characters starting at `at` into one code, first character in the highest byte,
// so bytes 0x41 0x42 0x43 0x44 give 0x41424344. create checks the length first, so all four bytes
// exist.
uint32_t readCode(const std::string& id, size_t at) {
  uint32_t code = 0;
  for (size_t i = 0; i < 4; ++i) code = code << 8 | static_cast<uint8_t>(id[at + i]);
  return code;
}

// What travels with the layer's completion handler, through both attempts.
struct Creation {
  Once<void(std::unique_ptr<Plugin>, std::string)> done;  // both attempts share it; it runs once
  double sampleRate = 0.0;
  int maxBlock = 0;
  au::ComponentDescription description;
  bool firstAttempt = true;
  RunOnMain runOnMain;
};

void attempt(std::shared_ptr<Creation> c);

// On the completion thread. A failed first attempt is never reported: only the
// in-process attempt's outcome reaches `done`.
void completed(const std::shared_ptr<Creation>& c, std::shared_ptr<au::Unit> unit,
               const std::optional<au::Error>& error) {
  if (unit) {
    auto plugin = std::make_unique<AuPlugin>(std::move(unit), c->maxBlock, c->sampleRate, c->runOnMain);
    std::string message = plugin->prepare();
    if (message.empty()) return c->done(std::move(plugin), "");
    // The rejected plug-in, and with it its unit, is released before any second attempt is
    // requested.
    plugin.reset();
    if (!c->firstAttempt) return c->done(nullptr, std::move(message));
  } else if (!c->firstAttempt) {
    return c->done(nullptr, error ? error->localizedDescription : "could not load");
  }
  // Reached only when a first attempt gave no unit or a plug-in that would not prepare; the retry
  // loads in process.
  c->firstAttempt = false;
  attempt(c);
}

void attempt(std::shared_ptr<Creation> c) {
  const uint32_t options = c->firstAttempt ? au::kInstantiateOutOfProcess : au::kInstantiateInProcess;
  // Copied before the call because the lambda's capture moves `c`, and argument evaluation order
  // is unspecified, so reading c->description in the argument list could see a moved-from pointer.
  const au::ComponentDescription description = c->description;
  au::instantiate(description, options,
                  [c = std::move(c)](std::shared_ptr<au::Unit> unit, std::optional<au::Error> error) {
                    completed(c, std::move(unit), error);
                  });
}

class AuHost final : public Host {
 public:
  explicit AuHost(RunOnMain runOnMain) : runOnMain_(std::move(runOnMain)) {}

  std::string format() const override { return "AU"; }

  // The atomic flag is not read. Both listed types are walked in order, and each component's tags
  // are joined with '|', so tags a and b become "a|b".
  std::vector<PluginInfo> scan(const std::atomic<bool>&) override {
    std::vector<PluginInfo> list;
    for (const ComponentType& t : kTypes) {
      for (const au::Component& c : au::Registry::shared().componentsMatching(au::ComponentDescription{t.type})) {
        PluginInfo info;
        info.id = auPluginId(c.description.type, c.description.subtype, c.description.manufacturer);
        info.format = "AU";
        info.name = c.name.value_or("");
        info.vendor = c.manufacturerName.value_or("");
        info.version = c.versionString.value_or("");
        info.category = t.category;
        for (size_t i = 0; i < c.allTagNames.size(); ++i) info.tags += (i ? "|" : "") + c.allTagNames[i];
        list.push_back(std::move(info));
      }
    }
    return list;
  }

  std::vector<std::string> problems() const override { return {}; }

  void requestRescan() override {}

  void create(const std::string& id, int maxBlock, CreateDone done, double sampleRate) override {
    if (id.size() != kIdLength || id.compare(0, 2, "AU") != 0 || id[2] != ':' || id[7] != ':' || id[12] != ':')
      return done(nullptr, "not an Audio Unit id");
    au::ComponentDescription description{readCode(id, 3), readCode(id, 8), readCode(id, 13), 0, 0};
    // A zero byte is listed as a space, so a space may stand for either: the
    // component whose listed id this is wins.
    for (const au::Component& c : au::Registry::shared().componentsMatching(au::ComponentDescription{description.type}))
      if (auPluginId(c.description.type, c.description.subtype, c.description.manufacturer) == id) {
        description.subtype = c.description.subtype;
        description.manufacturer = c.description.manufacturer;
        break;
      }

    auto c = std::make_shared<Creation>();
    c->done = std::move(done);
    c->sampleRate = sampleRate;
    c->maxBlock = maxBlock;
    c->description = description;
    c->runOnMain = runOnMain_;
    attempt(std::move(c));
  }

 private:
  const RunOnMain runOnMain_;
};

}  // namespace

std::unique_ptr<Host> makeAuHost(std::function<void(std::function<void()>)> runOnMain) {
  return std::make_unique<AuHost>(std::move(runOnMain));
}

}  // namespace bridge
