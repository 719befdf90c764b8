#pragma once
// The bytes a connection has read and not yet parsed, in one array that reads
// land in directly. Parsing consumes from the front; once everything read is
// parsed, the next read starts at the front again, so a steady stream of small
// frames neither copies nor allocates. Only a frame split across reads has
// its start moved to the front, when the next read needs the room.
//
// Threads: none of its own; it belongs to one connection thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bridge {

class ReceiveBuffer {
 public:
  uint8_t* data() { return storage_.data() + begin_; }
  const uint8_t* data() const { return storage_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  bool empty() const { return end_ == begin_; }
  size_t capacity() const { return storage_.size(); }

  // Room for at least `n` more bytes after the unparsed ones; write there, then
  // commit what was written. May move the unparsed bytes to the front, or grow
  // (std::bad_alloc leaves the buffer as it was).
  uint8_t* tail(size_t n) {
    if (storage_.size() - end_ < n && begin_ != 0) {
      std::memmove(storage_.data(), storage_.data() + begin_, size());
      end_ -= begin_;
      begin_ = 0;
    }
    if (storage_.size() - end_ < n) storage_.resize(std::max(end_ + n, storage_.size() * 2));
    return storage_.data() + end_;
  }
  // `n` bytes, at most what the last tail asked room for, were written there.
  void commit(size_t n) { end_ = std::min(end_ + n, storage_.size()); }

  // The first `n` unparsed bytes are done with.
  void consume(size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Storage grown past `keep` for one large message is given back once less
  // than half of `keep` is left unparsed.
  void trim(size_t keep) {
    if (storage_.size() <= keep || size() >= keep / 2) return;
    std::vector<uint8_t>(data(), data() + size()).swap(storage_);
    end_ = size();
    begin_ = 0;
  }

  void assign(const uint8_t* bytes, size_t n) {
    clear();
    if (n == 0) return;
    std::memcpy(tail(n), bytes, n);
    commit(n);
  }
  void clear() { begin_ = end_ = 0; }
  void release() {
    std::vector<uint8_t>().swap(storage_);
    clear();
  }

 private:
  std::vector<uint8_t> storage_;  // sized, not just reserved: reads write into it
  size_t begin_ = 0, end_ = 0;
};

}  // namespace bridge
