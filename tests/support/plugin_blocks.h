#pragma once
// Feeds a plug-in as the chain's worker would, with buffers on the stack, so
// a test can call it from any thread it plays the worker on.
#include <algorithm>
#include <iterator>

#include "hosting/plugin.h"

namespace bridge::test {

// One block of 64 frames of constant `amplitude` on both channels; allocates
// nothing. What process answered.
inline bool constantBlock(Plugin& p, float amplitude) {
  float left[64], right[64];
  std::fill(std::begin(left), std::end(left), amplitude);
  std::fill(std::begin(right), std::end(right), amplitude);
  return p.process(left, right, 64, Transport{});
}

}  // namespace bridge::test
