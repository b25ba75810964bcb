#include "kavrik/storage/block.hpp"

#include "kavrik/storage/inject.hpp"
#include "kavrik/utils/rollback.hpp"

#include <vorn_common/log.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace vlog = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::storage::image";
constexpr std::uint64_t kMinimumImageSize = 536870912;

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Deletes the temporary image; the deletion's error text when that fails.
std::optional<std::string> delete_image(const fs::path& image) {
  if (::unlink(image.c_str()) != 0 && errno != ENOENT) return sys_text(errno);
  return std::nullopt;
}

}  // namespace

tl::expected<std::uint64_t, std::string> rootfs_content_size(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return tl::unexpected(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return tl::unexpected(ec.message());
    const fs::file_type own = it->symlink_status(ec).type();
    if (ec) return tl::unexpected(ec.message());
    if (own == fs::file_type::symlink) continue;
    if (own == fs::file_type::directory) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return tl::unexpected(ec.message());
  return total;
}

std::uint64_t needed_image_size(std::uint64_t content_size) {
  const double scaled = static_cast<double>(content_size) * 1.5;
  // 2^64 as a double: anything at or beyond it saturates.
  const double limit = 18446744073709551616.0;
  const std::uint64_t needed =
      scaled >= limit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
  return std::max(needed, kMinimumImageSize);
}

namespace {

// The image's size: what the content needs, or the requested size if that
// is enough.
tl::expected<std::uint64_t, Error> image_size(const StorageSetupContext& ctx) {
  auto content = rootfs_content_size(ctx.rootfs_source);
  if (!content) return storage_failure("measure root file system", content.error());
  const std::uint64_t needed = needed_image_size(*content);
  if (!ctx.block_disk_size_bytes) return needed;
  if (*ctx.block_disk_size_bytes < needed) {
    return storage_failure("check disk size", "requested disk size " + std::to_string(*ctx.block_disk_size_bytes) +
                                                  " bytes is too small; need at least " + std::to_string(needed) +
                                                  " bytes");
  }
  return *ctx.block_disk_size_bytes;
}

// `cp -a <source>/. <mount_point>/`; the failure's text.
tl::expected<void, std::string> copy_source(const std::string& source, const fs::path& mount_point,
                                            CommandRunner& runner) {
  auto copied = run_program(runner, "cp", {"-a", source + "/.", mount_point.string() + "/"});
  if (!copied) return tl::unexpected("cp failed: " + start_failure_text(copied.error()));
  if (!copied->success()) return tl::unexpected(command_failure_text("cp failed: ", *copied));
  return {};
}

void inject_guest_programs(const fs::path& root, bool ovalnet_enabled, const HostPaths& host) {
  inject_binary(root, guest_init_program(), host);
  inject_busybox(root, host);
  inject_kernel_modules(root, host);
  if (ovalnet_enabled) inject_binary(root, overlay_daemon_program(), host);
}

}  // namespace

tl::expected<StorageState, Error> create_block_image(const StorageSetupContext& ctx, CommandRunner& runner,
                                                     const HostPaths& host) {
  const fs::path image = ctx.vm_dir / "rootfs.img";
  StorageState result;
  result.block_device = path_text(image);
  if (exists_following_links(image)) return result;

  auto size = image_size(ctx);
  if (!size) return tl::make_unexpected(std::move(size.error()));
  vlog::event(kTarget, vlog::Level::Info, "Creating ext4 block image", {{"image", path_text(image)}, {"size", *size}});

  // Built under another name, so that only a complete image is ever found
  // as "rootfs.img" (step 1 takes any existing one unchecked). A failure
  // deletes it; where the failure says so, a failed deletion is reported
  // in its place.
  const fs::path building = ctx.vm_dir / "rootfs.img.tmp";
  std::optional<std::string> deletion_error;
  Rollback image_undo;
  image_undo.add([&] { deletion_error = delete_image(building); });
  // mkfs.ext4 fills the new file system from the tree itself, which is
  // several times faster than copying through a loop mount (every block
  // would pass the page cache twice). A source that is no directory cannot
  // be filled from; its copy below fails as the copy of such a tree would.
  std::error_code ec;
  const bool tree = fs::is_directory(ctx.rootfs_source, ec);
  if (auto made = create_ext4_image(building, *size, "rootfs", runner, tree ? fs::path(ctx.rootfs_source) : fs::path());
      !made) {
    return storage_failure("create image", made.error());
  }

  fs::path mount_point = image;
  mount_point.replace_extension("mnt");
  fs::create_directories(mount_point, ec);
  if (ec) return storage_failure("create mount point", ec.message(), ec.value());
  // The mount point goes with a plain rmdir, after its unmount.
  Rollback mount_undo;
  mount_undo.add([&] { ::rmdir(mount_point.c_str()); });
  auto undo_reporting_deletion = [&](std::string_view step, std::string text) {
    mount_undo.run();
    image_undo.run();
    if (deletion_error) return storage_failure("delete image", *deletion_error);
    return storage_failure(step, std::move(text));
  };

  auto mounted = run_program(runner, "mount", {"-o", kImageMountOptions, building.string(), mount_point.string()});
  if (!mounted) return storage_failure("mount image", start_failure_text(mounted.error()), mounted.error().sys_errno);
  if (!mounted->success()) {
    return undo_reporting_deletion("mount image",
                                   command_failure_text("mount failed (try running with sudo/doas): ", *mounted));
  }
  mount_undo.add([&] { (void)unmount(mount_point, runner); });

  if (!tree) {
    if (auto copied = copy_source(ctx.rootfs_source, mount_point, runner); !copied) {
      return undo_reporting_deletion("copy root file system", copied.error());
    }
  }

  inject_guest_programs(mount_point, ctx.ovalnet_enabled, host);
  vlog::event(kTarget, vlog::Level::Info, "Block image created", {{"image", path_text(image)}});

  auto unmounted = run_program(runner, "umount", {mount_point.string()});
  mount_undo.dismiss();
  ::rmdir(mount_point.c_str());
  if (!unmounted || !unmounted->success()) {
    // Still mounted: the image must not be handed to a guest, nor deleted
    // from under the mount.
    image_undo.dismiss();
    if (!unmounted) return storage_failure("unmount image", "umount failed: " + start_failure_text(unmounted.error()));
    return storage_failure("unmount image", command_failure_text("umount failed: ", *unmounted));
  }
  if (::rename(building.c_str(), image.c_str()) != 0) {
    const int err = errno;
    return storage_failure("rename image", sys_text(err), err);
  }
  image_undo.dismiss();
  return result;
}

}  // namespace kavrik
