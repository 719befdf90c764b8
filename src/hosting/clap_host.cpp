/*
 * Finds CLAP bundles and creates plug-ins from them. Scanning searches the folders from
 * clapSearchFolders, gathers a sorted, duplicate-free list of bundles and passes it to a
 * ScanRecord that keeps results in clap-cache.json. Creation looks up the bundle path for an id,
 * loads its module through a per-host cache, and opens a ClapPlugin with the id minus its prefix.
 * All plug-ins from one host share one wakeup, made with the first plug-in. makeClapHost records
 * the calling thread as the main thread.
 */
#include "hosting/clap_host.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "hosting/clap_module.h"
#include "hosting/clap_plugin.h"
#include "hosting/module_cache.h"
#include "hosting/scan.h"

namespace bridge {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ids must be longer than this prefix; create passes only what follows it to the plug-in.
constexpr size_t kPrefixLength = 5;  // "CLAP:"

class ClapHost final : public Host {
 public:
  ClapHost(const fs::path& cacheDir, std::vector<std::string> extraDirs, RunOnMain runOnMain, std::string scanHelper)
      : extraDirs_(std::move(extraDirs)),
        runOnMain_(std::move(runOnMain)),
        record_({.format = "CLAP", .cacheFile = cacheDir / "clap-cache.json", .cacheKey = "files", .probe = {},
                 .stamp = {}, .helper = std::move(scanHelper)},
                "plugins", "id", "features") {}

  std::string format() const override { return "CLAP"; }

  std::vector<PluginInfo> scan(const std::atomic<bool>& cancel) override {
    return record_.examine(findClapFiles(clapSearchFolders(extraDirs_)), cancel);
  }

  std::vector<std::string> problems() const override { return record_.problems(); }

  void requestRescan() override { record_.requestRetry(); }

  void create(const std::string& id, int maxBlock, CreateDone done, double sampleRate) override {
    const std::string path = record_.pathOf(id);
    if (path.empty() || id.size() <= kPrefixLength) return done(nullptr, "plug-in not found");

    std::string error;
    std::shared_ptr<Module> module = modules_.get(path, loadModule, error);
    if (!module) return done(nullptr, error);

    // Made lazily, then shared by every plug-in this host creates afterwards.
    if (!wakeup_) wakeup_ = std::make_shared<ClapWakeup>(runOnMain_);
    auto plugin = std::make_unique<ClapPlugin>(module, runOnMain_, sampleRate, wakeup_);
    error = plugin->open(id.substr(kPrefixLength), maxBlock);
    answerCreate(std::move(plugin), error, done);
  }

 private:
  const std::vector<std::string> extraDirs_;
  const RunOnMain runOnMain_;
  ScanRecord record_;
  ModuleCache<Module> modules_;  // main thread
  std::shared_ptr<ClapWakeup> wakeup_;  // main thread; made with the first plug-in
};

}  // namespace

std::vector<std::string> clapSearchFolders(const std::vector<std::string>& extraDirs) {
  std::vector<std::string> folders;
  // Search order: the user's .clap folder when HOME is set, the system folder, then CLAP_PATH
  // entries, then the extra folders.
  if (const char* home = std::getenv("HOME")) folders.push_back((fs::path(home) / ".clap").string());
  folders.push_back("/usr/lib/clap");
  if (const char* list = std::getenv("CLAP_PATH")) {
    std::string text = list;
    size_t start = 0;
    // The <= lets a final entry run up to the end of the text. Empty entries are skipped: "a::b"
    // yields "a" and "b", and a trailing colon adds nothing.
    while (start <= text.size()) {
      size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) folders.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  folders.insert(folders.end(), extraDirs.begin(), extraDirs.end());
  return folders;
}

std::vector<std::string> findClapFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    std::error_code ec;
    // A folder whose absolute path cannot be formed is skipped.
    const fs::path root = fs::absolute(folder, ec);
    if (!ec) findBundlesUnder(root, ".clap", found);
  }
  // Overlapping or repeated folders find the same bundle more than once, so the list is
  // deduplicated.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::unique_ptr<Host> makeClapHost(fs::path cacheDir, std::vector<std::string> extraDirs,
                                   std::function<void(std::function<void()>)> runOnMain, std::string scanHelper) {
  // Whichever thread calls this becomes the main thread for every later thread check.
  mainThread.store(std::this_thread::get_id());
  return std::make_unique<ClapHost>(cacheDir, std::move(extraDirs), std::move(runOnMain), std::move(scanHelper));
}

}  // namespace bridge
