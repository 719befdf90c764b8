/*
 * Hosts VST3 plug-ins. scan gathers .vst3 bundles and hands them to a ScanRecord that probes each
 * bundle's module info and keys its cache on the bundle stamp. create turns a catalog id back into
 * a bundle path and a class id, loads the module, and opens the plug-in. The module cache, the
 * per-module host contexts and the wakeup persist between creations on the main thread. An id
 * works in create only after a scan has listed it.
 */
#include "hosting/vst3_host.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "hosting/scan.h"
#include "hosting/module_cache.h"
#include "hosting/vst3_host_context.h"
#include "hosting/vst3_plugin.h"
#include "hosting/vst3_probe.h"
#include "platform/vst3/vst3_module.h"

namespace bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kPrefixLength = 5;  // "VST3:"

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 characters as 16 pairs; a pair that does not begin with a hexadecimal digit
// gives 0, one whose second character is none reads its first digit alone.
void parseClassId(const std::string& text, Steinberg::TUID out) {
  // Byte i comes from characters 2i and 2i+1, so "7f" gives 127 and "zz" gives 0; the 32-character
  // check in create keeps every index in range.
  for (size_t i = 0; i < 16; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    int value = 0;
    if (high >= 0) value = low >= 0 ? high * 16 + low : high;
    out[i] = static_cast<Steinberg::int8>(value);
  }
}

class Vst3Host final : public Host {
 public:
  // Each bundle's result lists its plug-ins under "classes", taking the id from "uid" and the tags
  // from "sub".
  Vst3Host(const fs::path& cacheDir, std::vector<std::string> extraDirs, std::string scanHelper,
           std::function<void(std::function<void()>)> runOnMain)
      : extraDirs_(std::move(extraDirs)),
        runOnMain_(std::move(runOnMain)),
        record_({.format = "VST3", .cacheFile = cacheDir / "vst3-cache.json", .cacheKey = "bundles",
                 .probe = vst3ModuleInfo, .stamp = vst3BundleStamp, .helper = std::move(scanHelper)},
                "classes", "uid", "sub") {}

  std::string format() const override { return "VST3"; }

  // The folders are walked again on every call, so bundles added or removed since the last scan
  // are noticed.
  std::vector<PluginInfo> scan(const std::atomic<bool>& cancel) override {
    return record_.examine(findVst3Bundles(vst3SearchFolders(), extraDirs_), cancel);
  }

  std::vector<std::string> problems() const override { return record_.problems(); }

  void requestRescan() override { record_.requestRetry(); }

  void create(const std::string& id, int maxBlock, CreateDone done, double sampleRate) override {
    const std::string path = record_.pathOf(id);
    // An id that the last examination did not list has no path; the length check keeps the substr
    // below in range.
    if (path.empty() || id.size() <= kPrefixLength) return done(nullptr, "plug-in not found");
    const std::string hex = id.substr(kPrefixLength);
    // A full id is "VST3:" plus 32 hexadecimal characters, 37 in all, encoding the 16-byte class
    // id.
    if (hex.size() != 32) return done(nullptr, "not a VST3 id");
    Steinberg::TUID classId = {};
    parseClassId(hex, classId);

    std::string error;
    std::shared_ptr<VST3::Hosting::Module> module = modules_.get(path, VST3::Hosting::Module::create, error);
    if (!module) return done(nullptr, error);

    // Only a host given runOnMain makes a wakeup; otherwise every plug-in receives a null one.
    if (runOnMain_ && !wakeup_) wakeup_ = std::make_shared<ClapWakeup>(runOnMain_);
    // operator[] inserts an empty pointer the first time a module is seen; adopt takes the new
    // context's initial reference, so all plug-ins of one module share one context that lives as
    // long as the map entry.
    Steinberg::IPtr<Vst3HostContext>& context = moduleContexts_[module.get()];
    if (!context) context = Steinberg::IPtr<Vst3HostContext>::adopt(new Vst3HostContext(vst3HostContext()));
    auto plugin = std::make_unique<Vst3Plugin>(std::move(module), context, sampleRate, wakeup_);
    error = plugin->open(classId, maxBlock);
    answerCreate(std::move(plugin), error, done);
  }

 private:
  const std::vector<std::string> extraDirs_;
  const std::function<void(std::function<void()>)> runOnMain_;
  ScanRecord record_;
  ModuleCache<VST3::Hosting::Module> modules_;  // main thread
  // What each module's factory is given, kept as long as its module.
  std::map<const VST3::Hosting::Module*, Steinberg::IPtr<Vst3HostContext>> moduleContexts_;  // main thread
  std::shared_ptr<ClapWakeup> wakeup_;  // main thread; made with the first plug-in
};

bool isBundleName(const fs::path& path) { return path.extension() == ".vst3"; }

}  // namespace

std::vector<std::string> vst3SearchFolders() {
  std::vector<std::string> folders;
  if (const char* home = std::getenv("HOME"); home && *home) folders.push_back((fs::path(home) / ".vst3").string());
  folders.push_back("/usr/lib/vst3");
  folders.push_back("/usr/local/lib/vst3");
  return folders;
}

std::vector<std::string> findVst3Bundles(const std::vector<std::string>& standardFolders,
                                         const std::vector<std::string>& extraDirs) {
  std::vector<std::string> found;
  for (const std::string& folder : standardFolders) findBundlesUnder(folder, ".vst3", found);
  // Extra folders are read one level deep, unlike the recursive standard folders; an unreadable
  // one is skipped, and a failed step ends its listing.
  for (const std::string& folder : extraDirs) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (isBundleName(it->path())) found.push_back(it->path().string());
    }
  }
  // Removes a bundle found both in an extra folder and in a standard one, since scanInHelpers
  // expects no duplicate paths.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::unique_ptr<Host> makeVst3Host(fs::path cacheDir, std::vector<std::string> extraDirs, std::string scanHelper) {
  return makeVst3Host(std::move(cacheDir), std::move(extraDirs), std::function<void(std::function<void()>)>{},
                      std::move(scanHelper));
}

std::unique_ptr<Host> makeVst3Host(fs::path cacheDir, std::vector<std::string> extraDirs,
                                   std::function<void(std::function<void()>)> runOnMain, std::string scanHelper) {
  return std::make_unique<Vst3Host>(cacheDir, std::move(extraDirs), std::move(scanHelper), std::move(runOnMain));
}

}  // namespace bridge
