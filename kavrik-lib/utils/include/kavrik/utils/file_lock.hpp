// Advisory whole-file locks on a guarded file's lock file, shared by the VM
// manager (each VM's "vm.lock" and "state.lock", the VMs directory's
// ".vms.lock" and ".network-allocation.lock") and the image cache ("index.lock", "import.lock"
// and each image's "image.lock").
//
// `lock_file_path`: the guarded path with its extension replaced by "lock",
// or ".lock" appended when it has none ("state.json" -> "state.lock",
// ".network-allocation" -> ".network-allocation.lock"; a name that begins
// with a dot and has no other dot has no extension).
//
// `acquire_dir_lock` opens or creates the lock file (read-write, mode 0666
// before the umask, never truncated, close-on-exec, never through a symbolic
// link: a link in its place fails with ELOOP; with `LockDir::NoLink` a link
// in its directory's place fails alike, with nothing created) and waits, without a time
// limit, for an exclusive `flock`; `acquire_shared_lock` the same in shared
// mode. A wait interrupted by a signal is taken up again. An open failure is
// returned as the system error; a failed `flock` as "<ERRNO NAME>: <system
// description>" (for example "ENOLCK: No locks available"). The returned
// `DirLock` unlocks and closes the file when it is dropped; the lock file is
// never removed. `try_acquire_dir_lock` takes the exclusive lock only when it
// is free at once: none when another holder has it (shared or exclusive).
// `acquire_dir_lock` with a cancellation (when not null) gives the wait up
// once it is cancelled (its caller went away): ECANCELED, "the wait for
// <lock file> was abandoned"; since `flock` cannot be woken, the lock is
// tried again at short pauses (at most 100 ms) meanwhile.
// `acquire_dir_lock_without_place` is `acquire_dir_lock` for a thread that
// may hold a place among a bounded kind of work whose waits give it back
// (`vorn_common::HeldPlace`, work_gate.hpp): while another holder has the
// lock, the place goes back, the lock is waited for and let go again, and
// with a place held again the lock is tried anew. So the thread neither
// waits for the lock with a place held nor for a place with the lock held
// (others may wait for it). It returns holding both. A thread whose place
// is given back already waits for the lock alone and is given no place.
//
// The locks are per open file description: two `DirLock`s in one process
// exclude each other like two processes do. Blocking (the try form excepted);
// thread-safe.
#pragma once

#include "kavrik/error.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/unique_fd.hpp>

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>

namespace kavrik {

class DirLock {
 public:
  DirLock(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  DirLock(DirLock&& other) noexcept;
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void release() noexcept;

  std::filesystem::path path_;
  vorn_common::UniqueFd fd_;
};

[[nodiscard]] std::filesystem::path lock_file_path(const std::filesystem::path& guarded);

// Whether the lock file's directory may be reached through a symbolic link
// in its own place. A VM directory may not: what a link there leads to is
// not the VM's.
enum class LockDir { MayBeLink, NoLink };

[[nodiscard]] tl::expected<DirLock, IoError> acquire_dir_lock(const std::filesystem::path& guarded,
                                                              LockDir place = LockDir::MayBeLink);
[[nodiscard]] tl::expected<DirLock, IoError> acquire_dir_lock(const std::filesystem::path& guarded,
                                                              const vorn_common::CancelToken* cancel,
                                                              LockDir place = LockDir::MayBeLink);
[[nodiscard]] tl::expected<DirLock, IoError> acquire_dir_lock_without_place(const std::filesystem::path& guarded,
                                                                            const vorn_common::CancelToken* cancel,
                                                                            LockDir place = LockDir::MayBeLink);
[[nodiscard]] tl::expected<DirLock, IoError> acquire_shared_lock(const std::filesystem::path& guarded,
                                                                 LockDir place = LockDir::MayBeLink);
[[nodiscard]] tl::expected<std::optional<DirLock>, IoError> try_acquire_dir_lock(const std::filesystem::path& guarded,
                                                                                 LockDir place = LockDir::MayBeLink);

}  // namespace kavrik
