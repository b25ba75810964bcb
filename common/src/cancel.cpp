/*
 * Carries cancellation from whoever requests it to the threads doing the work, through a flag, an
 * eventfd that a poll can wait on, and an optional connection whose hang-up counts as
 * cancellation. Tokens form a chain through shared parent pointers, and both the checks and the
 * descriptor list walk it upwards, so cancelling a parent reaches its children but not the
 * reverse. A thread-local pointer lets deep code find its token without having it passed down.
 */
#include "vorn_common/cancel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorn_common {
namespace {

thread_local const CancelToken* current_token = nullptr;

}  // namespace

CancelToken::CancelToken(int event_fd, std::shared_ptr<const CancelToken> parent, int connection)
    : event_fd_(event_fd), parent_(std::move(parent)), connection_(connection) {}

tl::expected<std::shared_ptr<CancelToken>, std::error_code> CancelToken::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
  return std::shared_ptr<CancelToken>(new CancelToken(fd, nullptr, -1));
}

std::shared_ptr<CancelToken> CancelToken::child(std::shared_ptr<const CancelToken> parent, int connection) {
  return std::shared_ptr<CancelToken>(new CancelToken(-1, std::move(parent), connection));
}

CancelToken::~CancelToken() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void CancelToken::cancel() {
  // The exchange lets only the first call write, so repeated calls have no further effect.
  if (cancelled_.exchange(true)) return;
  if (event_fd_ < 0) return;
  const std::uint64_t one = 1;
  // Only a full counter could refuse, and it is readable then all the same.
  while (::write(event_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool CancelToken::cancelled() const {
  for (const CancelToken* t = this; t != nullptr; t = t->parent_.get()) {
    if (t->cancelled_.load()) return true;
    const int connection = t->connection_.load();
    if (connection < 0) continue;
    // With no events requested, poll reports just hang-up, error or an invalid descriptor. Unread
    // bytes or a peer that stopped sending therefore do not count as gone.
    pollfd p{connection, 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  }
  return false;
}

bool CancelToken::ancestor_cancelled() const {
  for (const CancelToken* t = parent_.get(); t != nullptr; t = t->parent_.get()) {
    if (t->cancelled_.load()) return true;
  }
  return false;
}

void CancelToken::poll_fds(std::vector<pollfd>& fds) const {
  for (const CancelToken* t = this; t != nullptr; t = t->parent_.get()) {
    if (t->event_fd_ >= 0) fds.push_back({t->event_fd_, POLLIN, 0});
    if (const int connection = t->connection_.load(); connection >= 0) fds.push_back({connection, 0, 0});
  }
}

void CancelToken::forget_connection() { connection_.store(-1); }

CancelToken::Scope::Scope(const CancelToken* token) : previous_(current_token) { current_token = token; }

CancelToken::Scope::~Scope() { current_token = previous_; }

const CancelToken* CancelToken::current() noexcept { return current_token; }

}  // namespace vorn_common
