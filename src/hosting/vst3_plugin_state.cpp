// A VST3 plug-in's saved state: its component's and controller's streams in
// one blob, and the edits still owed to the processor put in first.
#include <cstring>

#include "hosting/vst3_plugin.h"
#include "platform/vst3/vst3_memory_stream.h"

namespace bridge {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

uint32 readLe32(const uint8_t* p) {
  return uint32(p[0]) | uint32(p[1]) << 8 | uint32(p[2]) << 16 | uint32(p[3]) << 24;
}

void writeLe32(uint8_t* p, uint32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> Vst3Plugin::getState() {
  // Edits still queued for the processor belong in its state, whether or not
  // a block is coming to carry them. Looked at first, so that a state saved
  // with nothing to deliver costs no block of a running stream.
  if (editsOwed())
    holdExclusion([this] {
      // Normally stopped already by its chain's worker; one that a block
      // started again meanwhile is stopped here, so the silence goes between
      // two runs of the stream rather than into one.
      if (streaming_.load()) stopHeld();
      flushEdits();
    });
  reportEdits();
  applyProcessorValues();
  auto componentState = IPtr<MemoryStream>::adopt(new MemoryStream);
  auto controllerState = IPtr<MemoryStream>::adopt(new MemoryStream);
  // A half that could not save makes no state: one kept with that half empty
  // would later restore as defaults without a word.
  if (component_->getState(componentState.get()) != kResultOk) return {};
  // A controller with nothing of its own to save may say so.
  if (separateController_) {
    const tresult saved = controller_->getState(controllerState.get());
    if (saved != kResultOk && saved != kNotImplemented) return {};
  }
  const std::vector<uint8_t>& a = componentState->bytes();
  const std::vector<uint8_t>& b = controllerState->bytes();
  // Streams never grow past 32-bit lengths.
  std::vector<uint8_t> blob(12 + a.size() + b.size());
  uint8_t* p = blob.data();
  std::memcpy(p, kStateMagic, 4);
  writeLe32(p + 4, static_cast<uint32>(a.size()));
  if (!a.empty()) std::memcpy(p + 8, a.data(), a.size());
  writeLe32(p + 8 + a.size(), static_cast<uint32>(b.size()));
  if (!b.empty()) std::memcpy(p + 12 + a.size(), b.data(), b.size());
  return blob;
}

bool Vst3Plugin::setState(const std::vector<uint8_t>& blob) {
  // Lengths are read as 32-bit values and checked in 64-bit arithmetic, so no
  // crafted length can wrap past the end.
  const uint64_t size = blob.size();
  if (size < 12 || std::memcmp(blob.data(), kStateMagic, 4) != 0) return false;
  const uint64_t n1 = readLe32(blob.data() + 4);
  if (n1 + 8 > size || n1 + 12 > size) return false;
  const uint64_t n2 = readLe32(blob.data() + 8 + n1);
  if (n1 + 12 + n2 > size) return false;

  auto componentState = IPtr<MemoryStream>::adopt(new MemoryStream(blob.data() + 8, n1));
  if (component_->setState(componentState.get()) != kResultOk) return false;
  if (separateController_) {
    componentState->rewind();
    controller_->setComponentState(componentState.get());
    if (n2 > 0) {
      auto controllerState = IPtr<MemoryStream>::adopt(new MemoryStream(blob.data() + 12 + n1, n2));
      controller_->setState(controllerState.get());
    }
  }
  return true;
}

}  // namespace bridge
