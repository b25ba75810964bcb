#include "kavrik/storage/block.hpp"

#include "kavrik/storage/inject.hpp"
#include "kavrik/utils/rollback.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/remove_tree.hpp>
#include <vorn_common/text.hpp>
#include <vorn_common/utf8.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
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

void inject_guest_programs(const GuestRoot& root, bool ovalnet_enabled, const HostPaths& host) {
  inject_binary(root, guest_init_program(), host);
  inject_busybox(root, host);
  inject_kernel_modules(root, host);
  if (ovalnet_enabled) inject_binary(root, overlay_daemon_program(), host);
}

// A debugfs argument in quotes (it may hold spaces; a quote in it is
// doubled); none for a text that a command line cannot hold.
std::optional<std::string> quoted(const std::string& text) {
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) return std::nullopt;
  std::string out = "\"";
  for (const char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + '"';
}

// The debugfs commands that put the staged tree into the image made from
// `source`, run in the staging directory (its files are named relative to
// it, so the VM's directory may have any name). The staged tree mirrors
// the image's layout: every directory above a staged entry is a directory
// of the source or one the commands make, never a link of the image, so
// the commands follow nothing. What the image holds is what the source
// holds: a staged program takes the place of a file or link there; a
// directory of the image is never replaced (it keeps the program out, with
// a WARN), nor is anything in the place of a staged directory.
tl::expected<std::string, std::string> fill_commands(const fs::path& staged, const fs::path& source) {
  std::string script;
  std::set<fs::path> made;
  std::error_code ec;
  auto skip = [](std::string_view why, const fs::path& rel) {
    vlog::event(kTarget, vlog::Level::Warn, why, {{"path", "/" + path_text(rel)}});
  };
  fs::recursive_directory_iterator it(staged, fs::directory_options::none, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(staged);
    const fs::file_type own = it->symlink_status(ec).type();
    if (ec) break;
    fs::file_type there = fs::file_type::not_found;
    if (made.count(rel.parent_path()) == 0) {
      std::error_code missing;
      there = fs::symlink_status(source / rel, missing).type();
    }
    const auto from = quoted(rel.string());
    const auto place = quoted("/" + rel.string());
    if (!from || !place) {
      skip("An injected path cannot be named in a debugfs command", rel);
      if (own == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    if (own == fs::file_type::directory) {
      if (there == fs::file_type::directory) continue;
      if (there != fs::file_type::not_found) {
        skip("A file of the image is in the place of an injected directory", rel);
        it.disable_recursion_pending();
        continue;
      }
      script += "mkdir " + *place + "\n";
      made.insert(rel);
      continue;
    }
    if (there == fs::file_type::directory) {
      skip("A directory of the image is in the place of an injected file", rel);
      continue;
    }
    if (there != fs::file_type::not_found) script += "rm " + *place + "\n";
    if (own == fs::file_type::symlink) {
      const auto target = quoted(fs::read_symlink(it->path(), ec).string());
      if (ec) break;
      if (!target) return tl::unexpected("cannot name the target of " + path_text(rel) + " in a debugfs command");
      script += "symlink " + *place + " " + *target + "\n";
    } else if (own == fs::file_type::regular) {
      script += "write " + *from + " " + *place + "\n";
    }
  }
  if (ec) return tl::unexpected(ec.message());
  return script;
}

// debugfs reports a failed command on its standard error and exits with 0
// all the same: any line there but its banner ("debugfs <version> (<date>)")
// is a failure.
std::string debugfs_complaints(const std::string& err) {
  const std::string text = vorn_common::utf8::make_valid(err);
  std::string complaints;
  for (const auto line : vorn_common::text::split_lines(text)) {
    if (line.empty() || line.rfind("debugfs ", 0) == 0) continue;
    complaints.append(line).append("\n");
  }
  return complaints;
}

// The guest programs staged in `work` and written into the image by
// debugfs, which edits the image file itself: nothing of the image is
// mounted on the host (its content never meets the host's file system
// driver), and no loop device, mount or unmount is waited for.
tl::expected<void, std::string> inject_into_image(const fs::path& image, const fs::path& work, const fs::path& source,
                                                  bool ovalnet_enabled, CommandRunner& runner, const HostPaths& host) {
  if (auto made = vorn_common::make_directories(work, 0700); !made) return tl::unexpected(made.error().message());
  inject_guest_programs(GuestRoot(work, source), ovalnet_enabled, host);
  auto script = fill_commands(work, source);
  if (!script) return tl::unexpected(script.error());
  vorn_common::process::Command debugfs;
  std::error_code ec;
  const fs::path image_path = fs::absolute(image, ec);
  if (ec) return tl::unexpected(ec.message());
  debugfs.argv = {"debugfs", "-w", "-f", "-", image_path.string()};
  debugfs.input = std::move(*script);
  debugfs.cwd = work;
  auto ran = runner.run(debugfs);
  if (!ran) return tl::unexpected("debugfs failed: " + start_failure_text(ran.error()));
  if (!ran->success()) return tl::unexpected(command_failure_text("debugfs failed: ", *ran));
  if (auto complaints = debugfs_complaints(ran->err); !complaints.empty()) {
    return tl::unexpected("debugfs failed: " + complaints);
  }
  return sync_image(image);
}

// Removes the staging directory of an earlier or this build.
void remove_staging(const fs::path& work) { (void)vorn_common::remove_tree_one_fs(work); }

}  // namespace

tl::expected<StorageState, Error> create_block_image(const StorageSetupContext& ctx, CommandRunner& runner,
                                                     const HostPaths& host) {
  const fs::path image = ctx.vm_dir / "rootfs.img";
  StorageState result;
  result.block_device = path_text(image);
  if (exists_following_links(image)) return result;

  auto size = image_size(ctx);
  if (!size) return tl::make_unexpected(std::move(size.error()));
  std::error_code ec;
  if (!fs::is_directory(ctx.rootfs_source, ec)) {
    return storage_failure("copy root file system", "root file system source is not a directory: " + ctx.rootfs_source);
  }
  vlog::event(kTarget, vlog::Level::Info, "Creating ext4 block image", {{"image", path_text(image)}, {"size", *size}});

  // Built under another name, so that only a complete image is ever found
  // as "rootfs.img" (step 1 takes any existing one unchecked). A failure
  // deletes it; where the failure says so, a failed deletion is reported
  // in its place.
  const fs::path building = ctx.vm_dir / "rootfs.img.tmp";
  const fs::path work = ctx.vm_dir / "rootfs.inject";
  remove_staging(work);
  std::optional<std::string> deletion_error;
  Rollback undo;
  undo.add([&] { deletion_error = delete_image(building); });
  undo.add([&] { remove_staging(work); });
  // mkfs.ext4 fills the new file system from the tree itself, which is
  // several times faster than copying through a loop mount (every block
  // would pass the page cache twice).
  if (auto made = create_ext4_image(building, *size, "rootfs", runner, ctx.rootfs_source); !made) {
    return storage_failure("create image", made.error());
  }
  if (auto injected = inject_into_image(building, work, ctx.rootfs_source, ctx.ovalnet_enabled, runner, host);
      !injected) {
    undo.run();
    if (deletion_error) return storage_failure("delete image", *deletion_error);
    return storage_failure("inject guest programs", injected.error());
  }
  remove_staging(work);
  vlog::event(kTarget, vlog::Level::Info, "Block image created", {{"image", path_text(image)}});
  if (::rename(building.c_str(), image.c_str()) != 0) {
    const int err = errno;
    return storage_failure("rename image", sys_text(err), err);
  }
  undo.dismiss();
  return result;
}

}  // namespace kavrik
