// The two ways a VM's root file system reaches the guest, behind one
// interface: `BlockBackend` ("block", an ext4 image attached as a disk,
// kavrik/storage/block.hpp) and `VirtiofsBackend` ("virtiofs", an overlay
// served by virtiofsd, kavrik/storage/virtiofs.hpp).
//
// The VM start makes a fresh backend per start, hands it a
// `StorageSetupContext`, runs `setup` and records the returned
// `StorageState` in the VM's runtime state. `teardown` releases nothing
// (the storage clean-up, kavrik/storage/cleanup.hpp, does). Setup errors
// are `StorageError`s whose text is the message and which name the failing
// step (and the system error number, where there is one).
//
// `create_ext4_image` makes an empty ext4 file system in a file of the given
// size: the file is created or truncated (mode 0666 before the umask) and
// given its length without writing data, then `mkfs.ext4 -F -L <label>
// <path>` runs; with `contents`, `-d <contents>` comes before the path and
// the new file system is filled with that directory tree (owners, modes,
// links, times kept). The image tools (mkfs.ext4, debugfs) run as the
// system installed them, in the daemon's environment; their own syncs are
// not relied on: whoever makes an image makes it durable with `sync_image`
// once it is complete. Errors: the system's text, or
// "mkfs.ext4 failed: " and its standard error. The file is left in place on
// failure.
//
// Blocking: setups wait for their programs on the calling thread (run them
// on a blocking thread). Backends hold only their runner and host paths.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/utils/command.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrik {

struct StorageSetupContext {
  std::optional<std::uint64_t> block_disk_size_bytes;
  std::optional<std::uint64_t> writable_quota_bytes;
  std::string vm_id;
  std::string rootfs_source;  // the unpacked image root file system
  std::filesystem::path vm_dir;
  std::string tag = "rootfs";
  bool read_only = false;
  bool ovalnet_enabled = false;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual tl::expected<StorageState, Error> setup(const StorageSetupContext& ctx) = 0;
  virtual tl::expected<void, Error> teardown() { return {}; }
};

// The image file's data and size on the disk; the system's text on failure.
[[nodiscard]] tl::expected<void, std::string> sync_image(const std::filesystem::path& path);
[[nodiscard]] tl::expected<void, std::string> create_ext4_image(const std::filesystem::path& path, std::uint64_t size,
                                                                std::string_view label,
                                                                CommandRunner& runner = system_command_runner(),
                                                                const std::filesystem::path& contents = {});

// The mounts of a VM's storage, made by the system calls themselves (a
// mount program costs more processor time than the mount: these run for
// every VM start). Each returns the system error number on failure.
//
// `mount_image`: the ext4 image file on `dir` through a loop device of its
// own, nosuid,nodev (what the image holds gains no host privileges through
// it: no set-user-id execution, no device nodes). The device keeps the
// image's resolved path as its file name, as mount and losetup give it, and
// is detached by the kernel once it is unmounted, or at once when the mount
// fails or its caller dies before it.
[[nodiscard]] tl::expected<void, int> mount_image(const std::filesystem::path& image, const std::filesystem::path& dir);
// `mount_overlay`: an overlay with `options` (its lowerdir, upperdir and
// workdir) on `dir`, nosuid,nodev.
[[nodiscard]] tl::expected<void, int> mount_overlay(const std::string& options, const std::filesystem::path& dir);
// Unmounts what is mounted on `dir` (not following a link in its place);
// true when it succeeded.
bool unmount(const std::filesystem::path& dir);

// A path as text for the state and the logs (invalid UTF-8 replaced).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// A set-up's error: a `StorageError` with `text` as the user sees it, naming
// the failing step and the system error number behind it (0: none).
[[nodiscard]] tl::unexpected<Error> storage_failure(std::string_view step, std::string text, int sys_errno = 0);

}  // namespace kavrik
