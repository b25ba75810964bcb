// A wait for a lock that another holder has, given up and left to its
// caller to wait for without a thread.
//
// A server whose requests run on a pool of threads that every request needs
// must not let one request hold a thread while it waits for a lock that
// someone else may keep for minutes (another process at work on a VM, a
// slow stop). Such a server marks the thread that serves the request with a
// `WaitDeferral::Scope`. Code below that would block for a file lock (the
// VM manager's wait for a VM's lock) then tries the lock once instead; when
// another holder has it, the code fails at once with nothing done, having
// named the lock file here (`defer`). The server waits for that file's lock
// to come free on a timer, holding no thread, and then serves the request
// again from its start. So only code whose callers may be run again takes
// part: it checks `current()`, and nothing else changes for it.
//
// Thread-safety: a deferral belongs to the request it serves, which runs on
// one thread at a time; `current()` is per thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vorn_common {

class WaitDeferral {
 public:
  WaitDeferral() = default;
  WaitDeferral(const WaitDeferral&) = delete;
  WaitDeferral& operator=(const WaitDeferral&) = delete;

  // The wait given up: for the exclusive lock of `lock_file`.
  void defer(std::filesystem::path lock_file);
  // Whether a wait was given up since the last `clear`, and which lock it was for.
  [[nodiscard]] bool deferred() const noexcept { return lock_file_.has_value(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& lock_file() const noexcept { return lock_file_; }
  void clear() noexcept { lock_file_.reset(); }

  // Whether nobody holds the lock of the deferred lock file right now (a
  // shared lock tried and given back at once; a file that cannot be opened
  // counts as free, and the request run again finds out why). Never blocks.
  [[nodiscard]] bool lock_free_now() const;

  // Makes `deferral` the calling thread's current one for its lifetime.
  class Scope {
   public:
    explicit Scope(WaitDeferral& deferral) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WaitDeferral* previous_;
  };
  // The calling thread's current deferral; null outside any `Scope`.
  [[nodiscard]] static WaitDeferral* current() noexcept;

 private:
  std::optional<std::filesystem::path> lock_file_;
};

}  // namespace vorn_common
