// A request to give up work in progress, for work that waits in poll():
// such work adds `poll_fds()` to what it waits on and, once one of them has
// woken it, asks `cancelled()`.
//
// A token made by `make` is cancelled by `cancel()`, which makes its eventfd
// readable. A token made by `child` owns no descriptor: it is cancelled with
// its parent, or once the peer of the connection it watches has closed that
// connection (POLLHUP on a stream socket; a peer that only shut its sending
// side down still waits for its answer and does not count). So one
// mechanism serves both a server that stops (the parent) and a caller that
// went away (the connection), and a request costs no descriptor of its own.
//
// The watched connection stays its owner's: the owner calls
// `forget_connection()` before it closes it, and waiters read the descriptor
// afresh for every wait.
//
// `Scope` makes a token the calling thread's current one (`current()`) for
// its lifetime: the object server sets the token of the request a pool
// thread serves, so that code far below (a guest command) can give up when
// that request's caller is gone.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <poll.h>

#include <tl/expected.hpp>

#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

namespace vorn_common {

class CancelToken {
 public:
  // A token with an eventfd of its own; the system error when none can be made.
  [[nodiscard]] static tl::expected<std::shared_ptr<CancelToken>, std::error_code> make();
  // A token cancelled with `parent` (may be null) or when the peer of
  // `connection` (a stream socket, or -1 for none) hangs up.
  [[nodiscard]] static std::shared_ptr<CancelToken> child(std::shared_ptr<const CancelToken> parent, int connection);

  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Idempotent. Wakes the waiters of this token and of its children.
  void cancel();
  [[nodiscard]] bool cancelled() const;
  // Whether an ancestor was cancelled: for a request's token, the server
  // stops, while its caller may still wait for the answer.
  [[nodiscard]] bool ancestor_cancelled() const;

  // Appends what to wait on: the eventfds of this token and its ancestors
  // (POLLIN) and the watched connection (no events: poll reports a hang-up
  // whatever was asked, so data the peer sends wakes nobody).
  void poll_fds(std::vector<pollfd>& fds) const;

  // Stops watching the connection (before its owner closes it).
  void forget_connection();

  class Scope {
   public:
    explicit Scope(const CancelToken* token);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const CancelToken* previous_;
  };
  // The calling thread's current token; null outside any `Scope`.
  [[nodiscard]] static const CancelToken* current() noexcept;

 private:
  CancelToken(int event_fd, std::shared_ptr<const CancelToken> parent, int connection);

  const int event_fd_;
  const std::shared_ptr<const CancelToken> parent_;
  std::atomic<int> connection_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace vorn_common
