// Block storage: the VM's root file system as an ext4 image, "rootfs.img"
// in the VM's directory, which the hypervisor attaches as a disk.
//
// `create_block_image` (the `setup` of `BlockBackend`):
//   - an existing "rootfs.img" (any kind of file) is taken unchanged;
//   - otherwise the regular files of `rootfs_source` are added up (symbolic
//     links skipped, hard links counted per name); the image needs 1.5 times
//     that, at least 512 MiB. A requested `block_disk_size_bytes` below that
//     fails with "requested disk size <r> bytes is too small; need at least
//     <n> bytes" before anything is written; otherwise it is the size;
//   - the image is built under the temporary name "rootfs.img.tmp":
//     `create_ext4_image` (label "rootfs") filled from the source tree by
//     mkfs.ext4 itself, a loop mount on "rootfs.mnt" (nosuid,nodev:
//     kImageMountOptions), the guest programs
//     (init, busybox, kernel modules, and the overlay daemon with
//     `ovalnet_enabled`), the unmount, and only then the rename to
//     "rootfs.img". A build that fails or is interrupted never leaves a
//     "rootfs.img" that a later start would take as complete. A source that
//     is not a directory is copied with `cp -a <source>/. rootfs.mnt/`
//     instead, which fails ("cp failed: <stderr>").
// Errors (`StorageError`, with these texts, naming the failing step): a
// listing failure's system text; the size text above;
// create_ext4_image's; "mount failed (try running with sudo/doas): <stderr>";
// "cp failed: <stderr>" (or cp's start failure); "umount failed: <stderr>"
// (the image is still mounted then and is not used); a failed rename's
// system text. On every failure the temporary image is deleted (a failed
// deletion after a mount or cp failure is reported instead) and the mount
// is released. The mount point is removed with a plain rmdir, never
// recursively, so a mount that could not be released keeps its content.
// Log target kavrik_lib::storage::image.
//
// Blocking; no shared state, no locks (VM directories are disjoint).
#pragma once

#include "kavrik/storage/backend.hpp"
#include "kavrik/utils/host_paths.hpp"

namespace kavrik {

// The total size of the regular files beneath `root` as the block image
// counts it (0 when `root` is not a directory).
[[nodiscard]] tl::expected<std::uint64_t, std::string> rootfs_content_size(const std::filesystem::path& root);

// max(total * 1.5 truncated and saturated, 536870912).
[[nodiscard]] std::uint64_t needed_image_size(std::uint64_t content_size);

[[nodiscard]] tl::expected<StorageState, Error> create_block_image(const StorageSetupContext& ctx,
                                                                   CommandRunner& runner = system_command_runner(),
                                                                   const HostPaths& host = {});

class BlockBackend final : public StorageBackend {
 public:
  explicit BlockBackend(CommandRunner& runner = system_command_runner(), HostPaths host = {})
      : runner_(&runner), host_(std::move(host)) {}
  [[nodiscard]] std::string_view name() const override { return "block"; }
  tl::expected<StorageState, Error> setup(const StorageSetupContext& ctx) override {
    return create_block_image(ctx, *runner_, host_);
  }

 private:
  CommandRunner* runner_;
  HostPaths host_;
};

}  // namespace kavrik
