#include "kavrik/storage/block.hpp"

#include "kavrik/storage/inject.hpp"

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

tl::expected<StorageState, std::string> create_block_image(const StorageSetupContext& ctx, CommandRunner& runner,
                                                           const HostPaths& host) {
  const fs::path image = ctx.vm_dir / "rootfs.img";
  StorageState result;
  result.block_device = path_text(image);
  if (exists_following_links(image)) return result;

  auto content = rootfs_content_size(ctx.rootfs_source);
  if (!content) return tl::unexpected(content.error());
  const std::uint64_t needed = needed_image_size(*content);
  std::uint64_t size = needed;
  if (ctx.block_disk_size_bytes) {
    if (*ctx.block_disk_size_bytes < needed) {
      return tl::unexpected("requested disk size " + std::to_string(*ctx.block_disk_size_bytes) +
                            " bytes is too small; need at least " + std::to_string(needed) + " bytes");
    }
    size = *ctx.block_disk_size_bytes;
  }
  vlog::event(kTarget, vlog::Level::Info, "Creating ext4 block image", {{"image", path_text(image)}, {"size", size}});

  // Built under another name, so that only a complete image is ever found
  // as "rootfs.img" (step 1 takes any existing one unchecked).
  const fs::path building = ctx.vm_dir / "rootfs.img.tmp";
  auto fail = [&](std::string error) -> tl::expected<StorageState, std::string> {
    (void)delete_image(building);
    return tl::unexpected(std::move(error));
  };
  // mkfs.ext4 fills the new file system from the tree itself, which is
  // several times faster than copying through a loop mount (every block
  // would pass the page cache twice). A source that is no directory cannot
  // be filled from; its copy below fails as the copy of such a tree would.
  std::error_code ec;
  const bool tree = fs::is_directory(ctx.rootfs_source, ec);
  if (auto made = create_ext4_image(building, size, "rootfs", runner, tree ? fs::path(ctx.rootfs_source) : fs::path());
      !made) {
    return fail(made.error());
  }

  fs::path mount_point = image;
  mount_point.replace_extension("mnt");
  fs::create_directories(mount_point, ec);
  if (ec) return fail(ec.message());

  auto mounted = run_program(runner, "mount", {"-o", kImageMountOptions, building.string(), mount_point.string()});
  if (!mounted || !mounted->success()) {
    ::rmdir(mount_point.c_str());
    if (!mounted) return fail(start_failure_text(mounted.error()));
    if (auto del = delete_image(building)) return tl::unexpected(*del);
    return tl::unexpected(command_failure_text("mount failed (try running with sudo/doas): ", *mounted));
  }

  if (!tree) {
    auto copied = run_program(runner, "cp", {"-a", ctx.rootfs_source + "/.", mount_point.string() + "/"});
    if (!copied || !copied->success()) {
      unmount_dir(mount_point, runner);
      if (auto del = delete_image(building)) return tl::unexpected(*del);
      if (!copied) return tl::unexpected("cp failed: " + start_failure_text(copied.error()));
      return tl::unexpected(command_failure_text("cp failed: ", *copied));
    }
  }

  inject_binary(mount_point, guest_init_program(), host);
  inject_busybox(mount_point, host);
  inject_kernel_modules(mount_point, host);
  if (ctx.ovalnet_enabled) inject_binary(mount_point, overlay_daemon_program(), host);
  vlog::event(kTarget, vlog::Level::Info, "Block image created", {{"image", path_text(image)}});

  auto unmounted = run_program(runner, "umount", {mount_point.string()});
  if (!unmounted || !unmounted->success()) {
    // Still mounted: the image must not be handed to a guest, nor deleted
    // from under the mount.
    ::rmdir(mount_point.c_str());
    if (!unmounted) return tl::unexpected("umount failed: " + start_failure_text(unmounted.error()));
    return tl::unexpected(command_failure_text("umount failed: ", *unmounted));
  }
  ::rmdir(mount_point.c_str());
  if (::rename(building.c_str(), image.c_str()) != 0) return fail(sys_text(errno));
  return result;
}

}  // namespace kavrik
