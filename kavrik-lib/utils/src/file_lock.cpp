#include "kavrik/utils/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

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

tl::expected<DirLock, IoError> acquire_shared_lock(const std::filesystem::path& guarded, LockDir place) {
  return acquire(guarded, LOCK_SH, place);
}

tl::expected<std::optional<DirLock>, IoError> try_acquire_dir_lock(const std::filesystem::path& guarded,
                                                                   LockDir place) {
  return acquire_or_none(guarded, LOCK_EX | LOCK_NB, place);
}

}  // namespace kavrik
