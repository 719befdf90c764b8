/*
 * Gives a test plug-in defined by kVst3Module its VST3 module side. The exported GetPluginFactory
 * returns one static factory whose class queries and createInstance go through kVst3Module's
 * describe and create. ModuleEntry runs the module's entered hook. The factory answers the second
 * and third factory interfaces and the Unicode flag only when firstVersionOnly is false. Alongside
 * are helpers for UTF-16 copies and whole-stream reads and writes.
 */
#include "plugins/support/vst3_plugin_kit.h"

#include <cstdio>
#include <cstring>

using namespace Steinberg;

namespace krevlo_test {

void copy16(char16* to, size_t n, const char* from) {
  size_t i = 0;
  // Stops one unit short of n so the zero still fits, and widens each char, so only ASCII comes
  // through unchanged. For example, n = 4 and "abcdef" gives "abc" followed by 0.
  for (; i + 1 < n && from[i]; ++i) to[i] = static_cast<char16>(from[i]);
  to[i] = 0;
}

bool readAll(IBStream* s, void* to, int32 n) {
  int32 got = 0;
  // A short read fails just as an error result does, and a null stream fails without any call.
  return s && s->read(to, n, &got) == kResultOk && got == n;
}

bool writeAll(IBStream* s, const void* from, int32 n) {
  int32 put = 0;
  return s && s->write(const_cast<void*>(from), n, &put) == kResultOk && put == n;
}

namespace {

constexpr const char* kVendor = "Krevlo Tests";
constexpr const char* kVersion = "1.0.0";
constexpr const char* kSdkVersion = "VST 3.7.14";

// The module's factory, a static object: from any thread, one call at a time.
class Factory final : public IPluginFactory3 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    // FUnknown and the first factory version are always answered, the later versions only when the
    // module does not keep to the first. The same this pointer serves them all because Factory
    // derives from each.
    const bool later = IPluginFactory2::iid.matches(iid) || IPluginFactory3::iid.matches(iid);
    if (FUnknown::iid.matches(iid) || IPluginFactory::iid.matches(iid) ||
        (later && !kVst3Module.firstVersionOnly)) {
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }  // a static object

  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->vendor, kVendor);
    // Only a module that answers the third version advertises kUnicode.
    if (!kVst3Module.firstVersionOnly) info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }
  int32 countClasses() override { return kVst3Module.classCount; }
  tresult getClassInfo(int32 index, PClassInfo* info) override {
    if (!valid(index)) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    fill(kVst3Module.describe(index), info->cid, info->category, info->name, sizeof info->name);
    info->cardinality = PClassInfo::kManyInstances;
    return kResultOk;
  }
  tresult getClassInfo2(int32 index, PClassInfo2* info) override {
    if (!valid(index)) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    const Vst3Class c = kVst3Module.describe(index);
    fill(c, info->cid, info->category, info->name, sizeof info->name);
    info->cardinality = PClassInfo::kManyInstances;
    std::strcpy(info->subCategories, c.subCategories);
    std::strcpy(info->version, kVersion);
    std::strcpy(info->sdkVersion, kSdkVersion);
    return kResultOk;
  }
  tresult getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    if (!valid(index)) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    const Vst3Class c = kVst3Module.describe(index);
    char name[PClassInfo::kNameSize] = {};
    fill(c, info->cid, info->category, name, sizeof name);
    // The name is built narrow first, so snprintf cuts it to kNameSize bytes before it is widened.
    copy16(info->name, PClassInfo::kNameSize, name);
    info->cardinality = PClassInfo::kManyInstances;
    std::strcpy(info->subCategories, c.subCategories);
    copy16(info->version, PClassInfo2::kVersionSize, kVersion);
    copy16(info->sdkVersion, PClassInfo2::kVersionSize, kSdkVersion);
    return kResultOk;
  }
  tresult setHostContext(FUnknown* context) override {
    if (kVst3Module.hostContext) kVst3Module.hostContext(context);
    return kResultOk;
  }

  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    for (int32 i = 0; i < kVst3Module.classCount; ++i) {
      if (!kVst3Module.describe(i).cid.matches(cid)) continue;
      FUnknown* made = kVst3Module.create(i);
      if (!made) return kResultFalse;
      // The new object holds its maker's reference. On a successful queryInterface that adds one,
      // the release below leaves the caller with the only reference.
      const tresult r = made->queryInterface(iid, obj);
      made->release();
      return r;
    }
    // No class has this cid. A matching class whose create refuses returns kResultFalse instead.
    return kInvalidArgument;
  }

 private:
  static bool valid(int32 index) { return index >= 0 && index < kVst3Module.classCount; }
  static void fill(const Vst3Class& c, char8* cid, char8* category, char8* name, size_t nameSize) {
    // The cid goes in as 16 raw bytes, and the name is truncated to nameSize and ends in a zero.
    std::memcpy(cid, c.cid.bytes, 16);
    std::strcpy(category, c.category);
    std::snprintf(name, nameSize, "%s", c.name.c_str());
  }
};

Factory gFactory;

}  // namespace
}  // namespace krevlo_test

extern "C" {

__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  // Entry always succeeds, and the entered hook runs on every call, so a test can count entries.
  if (krevlo_test::kVst3Module.entered) krevlo_test::kVst3Module.entered();
  return true;
}

__attribute__((visibility("default"))) bool ModuleExit() { return true; }

__attribute__((visibility("default"))) Steinberg::IPluginFactory* GetPluginFactory() {
  return &krevlo_test::gFactory;
}
}
