#pragma once
// Which of a fixed number of parameters changed since the reader last looked,
// for a writer that may not allocate or lock (an audio thread) or a reader that
// may not (the audio thread taking edits). Each mark is one atomic or; each
// take exchanges whole words of 64 flags, so a reader finds the marked ones
// among thousands in a few loads.
//
// The value itself lives with the caller, in an atomic of its own, written
// before mark: a take that sees the flag then reads that value or a newer one.
// A value written between the take and the read is read now and marked again,
// so the reader gets it twice at worst, never loses it.
//
// Threads: mark from any thread, any number of them; take from one thread at a
// time. Neither allocates nor locks. Construction and destruction while no
// other thread uses it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace bridge {

class ParamDirtySet {
 public:
  explicit ParamDirtySet(size_t count = 0)
      : count_(count), words_((count + 63) / 64), flags_(new std::atomic<uint64_t>[words_ == 0 ? 1 : words_]) {
    for (size_t w = 0; w < words_; ++w) flags_[w].store(0, std::memory_order_relaxed);
  }

  size_t size() const { return count_; }

  // Any thread. Indexes outside the set are ignored. Release: the caller's
  // value, written before, is seen by the take that finds this flag.
  void mark(size_t index) {
    if (index >= count_) return;
    flags_[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_release);
    any_.store(true, std::memory_order_release);
  }

  // Whether some flag may be set; a cheap look before a take.
  bool any() const { return any_.load(std::memory_order_acquire); }

  // One thread at a time. Clears every flag and calls fn(index) for each that
  // was set, lowest first; returns how many.
  template <typename Fn>
  size_t take(Fn&& fn) {
    // Cleared first: a mark made during the scan sets it again.
    if (!any_.exchange(false, std::memory_order_acq_rel)) return 0;
    size_t found = 0;
    for (size_t w = 0; w < words_; ++w) {
      uint64_t bits = flags_[w].exchange(0, std::memory_order_acq_rel);
      while (bits != 0) {
        const int bit = __builtin_ctzll(bits);
        bits &= bits - 1;
        fn(w * 64 + static_cast<size_t>(bit));
        ++found;
      }
    }
    return found;
  }

 private:
  const size_t count_;
  const size_t words_;
  std::unique_ptr<std::atomic<uint64_t>[]> flags_;
  std::atomic<bool> any_{false};
};

}  // namespace bridge
