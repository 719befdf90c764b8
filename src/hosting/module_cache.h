#pragma once
// What a format's host does alike for every plug-in it creates: a module is
// loaded at most once per host and shared by the plug-ins made from it (a
// bundle's code stays loaded for the host's life, since plug-ins and their
// editors may leave callbacks behind); a plug-in that fails to open is
// destroyed before its failure is reported.
//
// Threads: main thread only.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "hosting/host.h"

namespace bridge {

template <typename Module>
class ModuleCache {
 public:
  // The module at `path`, loaded with load(path, error) the first time; null
  // with the reason in `error` when it cannot be.
  template <typename Load>
  std::shared_ptr<Module> get(const std::string& path, Load&& load, std::string& error) {
    if (auto it = modules_.find(path); it != modules_.end()) return it->second;
    std::shared_ptr<Module> module = load(path, error);
    if (!module) {
      if (error.empty()) error = "could not load the plug-in";
      return nullptr;
    }
    modules_[path] = module;
    return module;
  }

 private:
  std::map<std::string, std::shared_ptr<Module>> modules_;  // never unloaded
};

// Answers `done` with `plugin` when `openError` is empty; otherwise destroys
// the plug-in first, then reports the failure.
template <typename P>
void answerCreate(std::unique_ptr<P> plugin, const std::string& openError, const CreateDone& done) {
  if (!openError.empty()) {
    plugin.reset();
    return done(nullptr, openError);
  }
  done(std::move(plugin), "");
}

}  // namespace bridge
