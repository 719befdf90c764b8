/*
 * Exposes the plug-in that kClapModule defines to a CLAP host. The exported clap_entry passes init
 * and deinit to the module's optional hooks. It hands out one static plug-in factory, and that
 * factory's count, descriptor and create calls all read kClapModule's descriptor array.
 */
#include "plugins/support/clap_plugin_kit.h"

namespace krevlo_test {
namespace {

uint32_t factoryCount(const clap_plugin_factory_t*) { return kClapModule.count; }

const clap_plugin_descriptor_t* factoryDescriptor(const clap_plugin_factory_t*, uint32_t index) {
  return index < kClapModule.count ? &kClapModule.descriptors[index] : nullptr;
}

const clap_plugin_t* factoryCreate(const clap_plugin_factory_t*, const clap_host_t* host, const char* id) {
  for (uint32_t i = 0; i < kClapModule.count; ++i)
    if (std::strcmp(kClapModule.descriptors[i].id, id) == 0) return kClapModule.create(i, host);
  return nullptr;
}

const clap_plugin_factory_t kFactory = {factoryCount, factoryDescriptor, factoryCreate};

// A module with no init hook accepts every path.
bool entryInit(const char* path) { return kClapModule.init ? kClapModule.init(path) : true; }
void entryDeinit() {
  if (kClapModule.deinit) kClapModule.deinit();
}
const void* entryFactory(const char* id) { return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr; }

}  // namespace
}  // namespace krevlo_test

extern "C" {
CLAP_EXPORT extern const clap_plugin_entry_t clap_entry;
const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, krevlo_test::entryInit, krevlo_test::entryDeinit,
                                        krevlo_test::entryFactory};
}
