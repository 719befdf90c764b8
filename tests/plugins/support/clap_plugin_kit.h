#pragma once
// What our CLAP test plug-ins share: the entry, the plug-in factory over their
// descriptors, a new instance's plug-in record and the lookup of the
// extensions they offer. Each plug-in defines kClapModule and keeps only its
// own behaviour; this library exports clap_entry for it, so it is linked whole
// into the module.
#include <cstddef>
#include <cstring>

#include "platform/clap/clap_ext.h"

namespace krevlo_test {

// A plug-in module: its descriptors and how it makes an instance. The entry
// and the factory may be called from any thread.
struct ClapModule {
  const clap_plugin_descriptor_t* descriptors;
  uint32_t count;
  // An instance of descriptors[index] for `host`; null: it refuses.
  const clap_plugin_t* (*create)(uint32_t index, const clap_host_t* host);
  bool (*init)(const char* path) = nullptr;  // the entry's; none accepts
  void (*deinit)() = nullptr;
};

extern const ClapModule kClapModule;

// `callbacks` with the instance's descriptor and data filled in.
inline clap_plugin_t pluginRecord(clap_plugin_t callbacks, const clap_plugin_descriptor_t* desc, void* data) {
  callbacks.desc = desc;
  callbacks.plugin_data = data;
  return callbacks;
}

// An extension as a plug-in offers it: a null table when it does not.
struct ClapExtension {
  const char* id;
  const void* table;
};

template <size_t N>
const void* findExtension(const ClapExtension (&offered)[N], const char* id) {
  for (const ClapExtension& e : offered)
    if (std::strcmp(e.id, id) == 0) return e.table;
  return nullptr;
}

}  // namespace krevlo_test
