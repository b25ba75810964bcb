// Undoing a set-up that fails midway: each host resource (a TAP device, a
// mount, a loop device, a started process) registers the step that releases
// it as soon as it is made. Unless the set-up dismisses the guard on
// success, the steps run in reverse order of registration, at `run()` or
// when the guard goes out of scope, each exactly once.
//
// Steps must not throw. Not thread-safe: one guard belongs to one set-up.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace kavrik {

class Rollback {
 public:
  Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() { run(); }

  // Registers the undo step of a resource just made.
  void add(std::function<void()> undo) { steps_.push_back(std::move(undo)); }
  // The set-up succeeded: nothing is undone.
  void dismiss() noexcept { steps_.clear(); }
  // Undoes now, the last registered first; the guard is then empty.
  void run() noexcept {
    auto steps = std::exchange(steps_, {});
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace kavrik
