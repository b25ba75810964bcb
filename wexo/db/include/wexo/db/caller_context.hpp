// The per-thread caller context.
//
// A text kept per thread, empty when the thread starts. While it is not empty
// a `Vm` loaded from the store keeps its `secret`; while it is empty the
// secret is dropped from the loaded copy. The compute service sets it around
// its own synchronous store reads ("__internal__", or a client's secret) and
// nothing else sets it, so a request that reaches the store any other way
// never sees a secret.
//
// `CallerContextScope` sets the context for its lifetime and restores the
// previous value when it ends, also when the scope is left by an exception.
// Do not let a scope span anything that may resume on another thread.
//
// Thread-safety: every function touches only the calling thread's value.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace wexo {

// A copy of the calling thread's caller context.
[[nodiscard]] std::string current_caller_context();

class CallerContextScope {
 public:
  explicit CallerContextScope(std::string value);
  ~CallerContextScope();
  CallerContextScope(const CallerContextScope&) = delete;
  CallerContextScope& operator=(const CallerContextScope&) = delete;

 private:
  std::string previous_;
};

// Runs `operation` with the caller context set to `value`; the context is
// restored afterwards whatever the operation returned.
template <class Operation>
decltype(auto) with_caller_context(std::string value, Operation&& operation) {
  CallerContextScope scope(std::move(value));
  return std::forward<Operation>(operation)();
}

}  // namespace wexo
