#pragma once
// A callback that runs at most once. Calling it takes the function out before
// running it, so a call made again (also from inside the function) finds it
// empty and does nothing. Moving it moves the function and leaves the source
// empty; one dropped uncalled drops its function uncalled.
//
// Threads: none of its own; one thread at a time, as with a std::function.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace bridge {

template <class Signature>
class Once;

template <class... Args>
class Once<void(Args...)> {
 public:
  using Function = std::function<void(Args...)>;

  Once() = default;
  Once(Function f) : f_(std::move(f)) {}  // implicit: it stands where a std::function did
  Once(Once&& other) noexcept : f_(other.take()) {}
  Once& operator=(Once&& other) noexcept {
    if (this != &other) f_ = other.take();
    return *this;
  }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs the function unless it ran, was taken or was never set.
  void operator()(Args... args) {
    if (Function f = take()) f(std::forward<Args>(args)...);
  }

  // The function, uncalled; this one is empty from now on.
  Function take() { return std::exchange(f_, nullptr); }
  void reset() { f_ = nullptr; }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  Function f_;
};

// A copyable callback whose copies share one Once: for an interface that takes
// a std::function when the work must still run at most once however many
// times, and through however many copies, it is called.
template <class... Args>
std::function<void(Args...)> sharedOnce(std::type_identity_t<std::function<void(Args...)>> f) {
  auto held = std::make_shared<Once<void(Args...)>>(std::move(f));
  return [held](Args... args) { (*held)(std::forward<Args>(args)...); };
}

}  // namespace bridge
