// The file-system seam: the few system calls behind atomic file replacement
// and whole-file reads, behind one small interface so that tests can make
// any one of them fail.
//
// `FileSystem` mirrors the system calls one for one: each returns what the
// call returns (-1, or a negative count, with errno set on failure) and has
// the call's meaning. `sync_directory(path)` makes a directory's entries
// durable (open the directory, fsync it, close it). Descriptors are the
// kernel's: what `open` returns is a real descriptor, which code may also
// fstat; every descriptor opened through a `FileSystem` is read, written,
// synced and closed through the same one.
//
// `real_file_system()` is the process-wide real implementation, the default
// of every function that takes a `FileSystem&` (the atomic writer, the object
// store, the VM manager's state and index files). Code under test is handed
// another instance instead; nothing swaps the process-wide one.
//
// `FaultyFileSystem` is the test implementation: it passes every call to the
// real file system and counts the calls of each kind from 1. A planned fault
// makes the Nth call of a kind (or every call from the Nth on) fail with a
// given errno without reaching the system, or, for writes, makes the Nth
// write a short one (it writes only the first half of what it is given, at
// least one byte, and returns that count), as a file system that fills up
// half-way through a write does.
//
// Thread-safety: `real_file_system()` is stateless and safe everywhere.
// `FaultyFileSystem` counts and plans under its own mutex, so it may be
// shared by threads; planning faults while calls run only makes it unclear
// which call is the Nth.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vorn_common {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int sync_directory(const char* path) = 0;
  virtual int unlink(const char* path) = 0;
};

// The process-wide real file system.
[[nodiscard]] FileSystem& real_file_system() noexcept;

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Call { open, read, write, fsync, close, rename, sync_directory, unlink };

  // The `nth` call of `call` (counted from 1 since construction or `reset`)
  // fails with `error`.
  void fail_at(Call call, std::uint64_t nth, int error);
  // Every call of `call` from the `nth` on fails with `error`.
  void fail_from(Call call, std::uint64_t nth, int error);
  // The `nth` write writes only half of its data.
  void short_write_at(std::uint64_t nth);
  // Drops every planned fault and restarts the counts.
  void reset();
  // How many calls of `call` were made (failed ones included).
  [[nodiscard]] std::uint64_t calls(Call call) const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buffer, std::size_t size) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int rename(const char* from, const char* to) override;
  int sync_directory(const char* path) override;
  int unlink(const char* path) override;

 private:
  struct Fault {
    Call call;
    std::uint64_t nth;
    bool onwards;
    int error;  // 0: a short write
  };
  static constexpr std::size_t kCalls = 8;

  // Counts the call; returns the planned fault's errno, -1 for a short write,
  // 0 for none.
  int next(Call call);
  // Counts the call; true, with errno set, when a planned errno fails it.
  bool fails(Call call);

  mutable std::mutex mutex_;
  std::uint64_t counts_[kCalls] = {};
  std::vector<Fault> faults_;
};

}  // namespace vorn_common
