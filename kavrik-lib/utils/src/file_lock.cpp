#include "kavrik/utils/file_lock.hpp"

#include <vorn_common/work_gate.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavrik {
namespace {

// The lock, or none when `operation` holds LOCK_NB and another holder has it.
tl::expected<std::optional<DirLock>, IoError> acquire_or_none(const std::filesystem::path& guarded, int operation,
                                                              LockDir place) {
  auto path = lock_file_path(guarded);
  // A link planted in the lock file's place would have us create or lock
  // whatever it names.
  constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  vorn_common::UniqueFd fd;
  if (place == LockDir::NoLink) {
    // So would a link in its directory's place.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    vorn_common::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd.valid()) return tl::make_unexpected(IoError::last_os_error());
    fd.reset(::openat(dir_fd.get(), path.filename().c_str(), kFlags, 0666));
  } else {
    fd.reset(::open(path.c_str(), kFlags, 0666));
  }
  if (!fd.valid()) return tl::make_unexpected(IoError::last_os_error());
  // A signal handler may interrupt the wait; the caller still wants the lock.
  while (::flock(fd.get(), operation) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    fd.reset();
    if (err == EWOULDBLOCK && (operation & LOCK_NB) != 0) return std::nullopt;
    const char* name = ::strerrorname_np(err);
    std::error_code code(err, std::generic_category());
    return tl::make_unexpected(IoError(code, std::string(name ? name : "E?") + ": " + code.message()));
  }
  return DirLock(std::move(path), fd.release());
}

// Sleeps up to `pause`, woken early when `cancel` fires.
void pause_unless_cancelled(const vorn_common::CancelToken& cancel, std::chrono::milliseconds pause) {
  std::vector<pollfd> fds;
  cancel.poll_fds(fds);
  if (fds.empty()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  (void)::poll(fds.data(), fds.size(), static_cast<int>(pause.count()));
}

tl::expected<DirLock, IoError> acquire(const std::filesystem::path& guarded, int operation, LockDir place) {
  auto lock = acquire_or_none(guarded, operation, place);
  if (!lock) return tl::make_unexpected(std::move(lock.error()));
  return std::move(**lock);
}

}  // namespace

DirLock::DirLock(DirLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

DirLock::~DirLock() { release(); }

void DirLock::release() noexcept {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::filesystem::path lock_file_path(const std::filesystem::path& guarded) {
  // std::filesystem already treats a leading dot alone as no extension.
  auto path = guarded;
  if (path.has_extension()) {
    path.replace_extension("lock");
  } else {
    path += ".lock";
  }
  return path;
}

tl::expected<DirLock, IoError> acquire_dir_lock(const std::filesystem::path& guarded, LockDir place) {
  return acquire(guarded, LOCK_EX, place);
}

tl::expected<DirLock, IoError> acquire_dir_lock(const std::filesystem::path& guarded,
                                                const vorn_common::CancelToken* cancel, LockDir place) {
  if (cancel == nullptr) return acquire_dir_lock(guarded, place);
  // flock() cannot be woken by an eventfd or a hang-up: the lock is tried
  // again and again instead, with the cancellation watched in between.
  constexpr std::chrono::milliseconds kMostPause{100};
  std::chrono::milliseconds pause{5};
  for (;;) {
    if (cancel->cancelled()) {
      return tl::make_unexpected(IoError(std::make_error_code(std::errc::operation_canceled),
                                         "the wait for " + lock_file_path(guarded).string() + " was abandoned"));
    }
    auto lock = try_acquire_dir_lock(guarded, place);
    if (!lock) return tl::make_unexpected(std::move(lock.error()));
    if (*lock) return std::move(**lock);
    pause_unless_cancelled(*cancel, pause);
    pause = std::min(pause * 2, kMostPause);
  }
}

tl::expected<DirLock, IoError> acquire_shared_lock(const std::filesystem::path& guarded, LockDir place) {
  return acquire(guarded, LOCK_SH, place);
}

tl::expected<std::optional<DirLock>, IoError> try_acquire_dir_lock(const std::filesystem::path& guarded,
                                                                   LockDir place) {
  return acquire_or_none(guarded, LOCK_EX | LOCK_NB, place);
}

tl::expected<DirLock, IoError> acquire_dir_lock_without_place(const std::filesystem::path& guarded,
                                                              const vorn_common::CancelToken* cancel, LockDir place) {
  vorn_common::HeldPlace* held = vorn_common::HeldPlace::current();
  // A thread whose place is already given back (for good, its heavy work
  // done) is not handed one by a lock: it would wait for its turn behind
  // every heavy step queued meanwhile, and then hold the place for work that
  // is no longer heavy.
  if (held == nullptr || !held->given_back_for_waits() || !held->holds()) {
    return acquire_dir_lock(guarded, cancel, place);
  }
  for (;;) {
    held->take_again();  // no lock held here
    auto free = try_acquire_dir_lock(guarded, place);
    if (!free) return tl::make_unexpected(std::move(free.error()));
    if (*free) return std::move(**free);
    held->give_back();
    // Waited for, then let go again: it is taken only with a place held.
    if (auto waited = acquire_dir_lock(guarded, cancel, place); !waited) {
      held->take_again();
      return waited;
    }
  }
}

}  // namespace kavrik
