/*
 * Passes file operations on to the system calls, and offers a second file system that does the
 * same but fails chosen calls. Faults are registered by kind of call and ordinal; each faulty
 * operation first asks next(), which counts the call and looks for a match, and then normally goes
 * on to the real one. One mutex guards the counts and the fault list, and it is released before
 * the real call.
 */
#include "vorn_common/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn_common {
namespace {

class RealFileSystem final : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  // Syncing the directory makes a rename or a new entry in it durable. errno is saved because
  // close may overwrite the error from fsync.
  int sync_directory(const char* path) override {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r;
  }
  int unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

FileSystem& real_file_system() noexcept {
  static RealFileSystem instance;
  return instance;
}

// nth counts from 1 since the last reset, not since this call: after three writes, a fault set for
// write 2 never fires.
void FaultyFileSystem::fail_at(Call call, std::uint64_t nth, int error) {
  std::lock_guard lock(mutex_);
  faults_.push_back({call, nth, false, error});
}

void FaultyFileSystem::fail_from(Call call, std::uint64_t nth, int error) {
  std::lock_guard lock(mutex_);
  faults_.push_back({call, nth, true, error});
}

// Error 0 marks a short write, which next() reports as -1.
void FaultyFileSystem::short_write_at(std::uint64_t nth) {
  std::lock_guard lock(mutex_);
  faults_.push_back({Call::write, nth, false, 0});
}

void FaultyFileSystem::reset() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  for (auto& count : counts_) count = 0;
}

std::uint64_t FaultyFileSystem::calls(Call call) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(call)];
}

// Returns 0 for no fault, a positive errno value for a failure, or -1 for a short write; the first
// registered match wins. With fail_from(write, 3, ENOSPC), writes 1 and 2 give 0 and later ones
// give ENOSPC.
int FaultyFileSystem::next(Call call) {
  std::lock_guard lock(mutex_);
  const std::uint64_t n = ++counts_[static_cast<std::size_t>(call)];
  for (const auto& fault : faults_) {
    if (fault.call != call) continue;
    if (fault.onwards ? n >= fault.nth : n == fault.nth) return fault.error == 0 ? -1 : fault.error;
  }
  return 0;
}

bool FaultyFileSystem::fails(Call call) {
  const int e = next(call);
  if (e <= 0) return false;
  errno = e;
  return true;
}

int FaultyFileSystem::open(const char* path, int flags, mode_t mode) {
  if (fails(Call::open)) return -1;
  return real_file_system().open(path, flags, mode);
}

ssize_t FaultyFileSystem::read(int fd, void* buffer, std::size_t size) {
  if (fails(Call::read)) return -1;
  return real_file_system().read(fd, buffer, size);
}

ssize_t FaultyFileSystem::write(int fd, const void* data, std::size_t size) {
  const int e = next(Call::write);
  if (e > 0) {
    errno = e;
    return -1;
  }
  // Five bytes become two. A single byte goes through whole, as half of it would be an empty
  // write.
  if (e < 0 && size > 1) size /= 2;
  return real_file_system().write(fd, data, size);
}

int FaultyFileSystem::fsync(int fd) {
  if (fails(Call::fsync)) return -1;
  return real_file_system().fsync(fd);
}

int FaultyFileSystem::close(int fd) {
  // A failed close still releases the descriptor, as close(2) does.
  if (const int e = next(Call::close); e > 0) {
    real_file_system().close(fd);
    errno = e;
    return -1;
  }
  return real_file_system().close(fd);
}

int FaultyFileSystem::rename(const char* from, const char* to) {
  if (fails(Call::rename)) return -1;
  return real_file_system().rename(from, to);
}

int FaultyFileSystem::sync_directory(const char* path) {
  if (fails(Call::sync_directory)) return -1;
  return real_file_system().sync_directory(path);
}

int FaultyFileSystem::unlink(const char* path) {
  if (fails(Call::unlink)) return -1;
  return real_file_system().unlink(path);
}

}  // namespace vorn_common
