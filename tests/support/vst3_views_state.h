#pragma once
// What a loaded copy of the vst3_views test bundle has recorded, read through
// its probe in the image already loaded (RTLD_NOLOAD): all zero while the
// bundle is not loaded.
#include <dlfcn.h>

#include <filesystem>

#include "plugins/vst3_views_probe.h"

namespace bridge::test {

inline Vst3ViewsState vst3ViewsState(const std::filesystem::path& bundle) {
  Vst3ViewsState s{};
  const auto object = bundle / "Contents" / "x86_64-linux" / (bundle.stem().string() + ".so");
  void* handle = ::dlopen(object.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return s;
  auto fn = reinterpret_cast<Vst3ViewsProbeFn>(::dlsym(handle, "krevlo_vst3_views_probe"));
  ::dlclose(handle);
  if (fn) fn()->state(&s);
  return s;
}

}  // namespace bridge::test
