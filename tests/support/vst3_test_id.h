#pragma once
// The id the VST3 host lists for one of our test plug-ins' classes.
#include <cstdint>
#include <string>

#include "hosting/plugin_id.h"
#include "platform/vst3/vst3_base.h"

namespace bridge::test {

inline std::string vst3IdOf(const Steinberg::Uid& uid) {
  return vst3PluginId(reinterpret_cast<const uint8_t*>(uid.bytes));
}

// Our test classes share every word of their uid but the second.
inline std::string vst3TestClassId(uint32_t secondWord) {
  return vst3IdOf(Steinberg::makeUid(0x4B525633, secondWord, 0x01020304, 0x0A0B0C0D));
}

}  // namespace bridge::test
