// A wait given up (for a lock that another holder has, say), left to the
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
// A wait for something of the server's own (another piece of work of the
// same thing that must end first) is given up the same way (`defer_until`,
// with a check that never blocks), and the server runs the request again
// once that check holds.
//
// A wait for an outside party that the request itself set off (a guest
// told to shut down) is given up the same way (`defer_until`, with a check
// that never blocks and a limit of its own), and the run again goes on from
// what it finds then. Such a wait spans runs: the run that sets it off notes
// when it did (`begin`), and the runs after it measure its limit from there
// (`began`), rather than set it off anew.
//
// Such a server may also bound how many of its runs are at work at once
// (a `WorkGate`): it hands each run a place, which the run holds as a
// `HeldPlace` (work_gate.hpp) and gives back with its thread when it ends,
// deferred or not. Its waits that are given up give back both; its other
// waits keep both.
//
// Thread-safety: a deferral belongs to the request it serves, which runs on
// one thread at a time; `current()` is per thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vorn_common {

class WaitDeferral {
 public:
  WaitDeferral() = default;
  WaitDeferral(const WaitDeferral&) = delete;
  WaitDeferral& operator=(const WaitDeferral&) = delete;

  // The wait given up: for the exclusive lock of `lock_file`.
  void defer(std::filesystem::path lock_file);
  // The wait given up: until `over` holds. `over` must not block; it is
  // asked from an I/O thread.
  void defer_until(std::function<bool()> over);
  // Whether a wait was given up since the last `clear`.
  [[nodiscard]] bool deferred() const noexcept { return lock_file_.has_value() || static_cast<bool>(until_); }
  // The lock file whose lock the wait given up is for, if it is one.
  [[nodiscard]] const std::optional<std::filesystem::path>& lock_file() const noexcept { return lock_file_; }
  // Forgets the wait given up (not what `begin` noted).
  void clear() noexcept {
    lock_file_.reset();
    until_ = nullptr;
  }

  // Notes that the wait named `what` is set off now, unless a run before
  // did: the first time stays, and is returned.
  std::chrono::steady_clock::time_point begin(const std::string& what);
  // When a run of this request set off the wait named `what`; none when no
  // run did.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> began(const std::string& what) const;

  // Whether the wait given up is over right now: nobody holds the lock of
  // the deferred lock file (a shared lock tried and given back at once; a
  // file that cannot be opened counts as free, and the request run again
  // finds out why), or the condition of `defer_until` holds. Never blocks.
  [[nodiscard]] bool wait_over_now() const;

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
  std::function<bool()> until_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> begun_;
};

}  // namespace vorn_common
