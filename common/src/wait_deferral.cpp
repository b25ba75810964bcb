/*
 * Lets code note what it would have waited for, so that its caller can wait later without holding
 * the thread. A Scope makes a deferral current for its thread, and wait_over_now() then polls the
 * noted lock file or condition.
 */
#include "vorn_common/wait_deferral.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

namespace vorn_common {
namespace {

thread_local WaitDeferral* current_deferral = nullptr;

}  // namespace

void WaitDeferral::defer(std::filesystem::path lock_file) {
  if (!deferred()) lock_file_ = std::move(lock_file);
}

void WaitDeferral::defer_until(std::function<bool()> over) {
  if (!deferred()) until_ = std::move(over);
}

std::chrono::steady_clock::time_point WaitDeferral::begin(const std::string& what) {
  // emplace keeps an existing entry, so repeated calls return the time of the first.
  return begun_.emplace(what, std::chrono::steady_clock::now()).first->second;
}

std::optional<std::chrono::steady_clock::time_point> WaitDeferral::began(const std::string& what) const {
  const auto found = begun_.find(what);
  if (found == begun_.end()) return std::nullopt;
  return found->second;
}

bool WaitDeferral::wait_over_now() const {
  if (until_) return until_();
  if (!lock_file_) return true;
  const int fd = ::open(lock_file_->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A lock file that can't be opened, such as a missing one, counts as a finished wait.
  if (fd < 0) return true;
  // A shared lock conflicts only with an exclusive one, so simultaneous probes don't take each
  // other for the holder.
  const bool nobody_holds_it = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);  // gives the lock back
  return nobody_holds_it;
}

WaitDeferral::Scope::Scope(WaitDeferral& deferral) noexcept : previous_(current_deferral) {
  current_deferral = &deferral;
}

WaitDeferral::Scope::~Scope() { current_deferral = previous_; }

WaitDeferral* WaitDeferral::current() noexcept { return current_deferral; }

}  // namespace vorn_common
