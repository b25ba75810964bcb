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
//   - a source that is not a directory fails ("root file system source is
//     not a directory: <source>") before anything is written;
//   - the image is built under the temporary name "rootfs.img.tmp":
//     `create_ext4_image` (label "rootfs") filled from the source tree by
//     mkfs.ext4 itself; the guest programs (init, busybox, kernel modules,
//     and the overlay daemon with `ovalnet_enabled`) staged in
//     "rootfs.inject" where the source's own links lead (as on the virtiofs
//     root: with "lib -> usr/lib" the modules go to "usr/lib/modules"; a
//     way out of the image or to nothing leaves that program out, with a
//     WARN) and written into the image file by `debugfs -w`, run in the
//     staging directory with names relative to it (nothing is mounted: the
//     image's content never meets the host's file system driver). They
//     take the place of a file or link the source has there; no link or
//     directory of the source is replaced (a directory in a program's
//     place keeps it out, with a WARN); then the image is synced, and only
//     then renamed to "rootfs.img". A build that fails or is interrupted
//     never leaves a "rootfs.img" that a later start would take as
//     complete; the next build removes what an interrupted one staged.
// Errors (`StorageError`, with these texts, naming the failing step): a
// listing failure's system text; the size text above; the source text
// above; create_ext4_image's; "debugfs failed: <stderr>" (or its start
// failure, or the lines it wrote on standard error besides its banner,
// since it exits with 0 when a command fails); a failed rename's system
// text. On every failure the temporary image and the staged programs are
// deleted (a failed deletion of the image after a debugfs failure is
// reported instead).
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
