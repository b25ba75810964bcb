// A move-only `void()` callable, so that work handed between threads may own
// sockets, promises or other move-only state (std::function needs copyable
// callables).
//
// Not thread-safe by itself: one owner at a time; moving hands it over.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vorn_common {

class UniqueTask {
 public:
  UniqueTask() = default;

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueTask> &&
                                              std::is_invocable_v<std::decay_t<F>&>>>
  UniqueTask(F&& f)  // NOLINT(google-explicit-constructor): converts like std::function
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueTask(UniqueTask&&) noexcept = default;
  UniqueTask& operator=(UniqueTask&&) noexcept = default;
  UniqueTask(const UniqueTask&) = delete;
  UniqueTask& operator=(const UniqueTask&) = delete;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Calling an empty task does nothing.
  void operator()() {
    if (impl_) impl_->call();
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace vorn_common
