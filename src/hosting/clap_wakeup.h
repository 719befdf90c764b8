#pragma once
// Wakes the main thread on behalf of CLAP plug-ins that ask for main-thread work
// from their audio thread.
//
// Posting to the main queue allocates and takes the queue's lock, neither of
// which an audio thread may do. Instead, a plug-in records what it wants in
// atomic flags of its own and calls signal, which only writes to an eventfd. A
// thread of this object's own then posts one job that hands every registered
// plug-in its turn on the main thread. signalAt asks for that job by a time
// instead, for work that is paced (values for an editor, at most once a
// display frame); the thread keeps only the earliest such time, so a service
// may run before the time it asked for and then asks again.
//
// Threads: signal and signalAt from any thread (never allocate, never lock); add, remove
// and the posted job on the main thread; creation and destruction on the main
// thread. The service function of each entry runs on the main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace bridge {

class ClapWakeup : public std::enable_shared_from_this<ClapWakeup> {
 public:
  using RunOnMain = std::function<void(std::function<void()>)>;

  // Throws std::system_error when no eventfd or thread can be made.
  explicit ClapWakeup(RunOnMain runOnMain);
  ~ClapWakeup();
  ClapWakeup(const ClapWakeup&) = delete;
  ClapWakeup& operator=(const ClapWakeup&) = delete;

  // Main thread. `service` runs on the main thread after a signal, with `key`
  // registered, until remove(key).
  void add(const void* key, std::function<void()> service);
  void remove(const void* key);

  // Any thread, the audio thread included.
  void signal();
  // Same, for a job that runs no later than about `steadyNs` (the steady
  // clock's nanoseconds since its epoch) and possibly earlier.
  void signalAt(int64_t steadyNs);

 private:
  struct Entry {
    const void* key;
    std::function<void()> service;
  };
  void run();
  void serviceAll();

  const RunOnMain runOnMain_;
  int eventFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> now_{false};        // a signal waits for the thread
  std::atomic<int64_t> dueNs_{INT64_MAX};  // the earliest signalAt not yet served
  std::vector<Entry> entries_;  // main thread
  std::thread thread_;
};

}  // namespace bridge
