#pragma once
// What a loaded copy of a test bundle has recorded, read through its probe in
// the image already loaded (RTLD_NOLOAD): all zero while the bundle is not
// loaded.
#include <dlfcn.h>

#include <filesystem>

#include "plugins/vst3_views_probe.h"

namespace bridge::test {

// The exported function `symbol` of a VST3 bundle's image, when this process
// has it loaded; null otherwise.
template <class Fn>
Fn loadedBundleFunction(const std::filesystem::path& bundle, const char* symbol) {
  const auto object = bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
  void* handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<Fn>(::dlsym(handle, symbol));
  ::dlclose(handle);
  return fn;
}

inline Vst3ViewsState vst3ViewsState(const std::filesystem::path& bundle) {
  Vst3ViewsState s{};
  if (auto fn = loadedBundleFunction<Vst3ViewsProbeFn>(bundle, "krevlo_vst3_views_probe")) fn()->state(&s);
  return s;
}

}  // namespace bridge::test
