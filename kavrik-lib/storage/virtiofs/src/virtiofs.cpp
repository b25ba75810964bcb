#include "kavrik/storage/virtiofs.hpp"

#include "kavrik/storage/find_virtiofsd.hpp"
#include "kavrik/storage/inject.hpp"
#include "kavrik/utils/rollback.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace vlog = vorn_common::log;
namespace proc = vorn_common::process;

constexpr std::string_view kTarget = "kavrik_lib::storage::virtiofs";
// virtiofsd makes its socket within milliseconds: the wait looks again
// after 1 ms, doubling the pause up to 100 ms, for 5 s in all. The start
// that waits holds a place among the node's heavy steps meanwhile, which a
// whole pause of 100 ms after a first look made too early would keep from
// other VMs' work.
constexpr std::chrono::milliseconds kReadinessLimit{5'000};
constexpr std::chrono::milliseconds kFirstReadinessPause{1};
constexpr std::chrono::milliseconds kMostReadinessPause{100};

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The overlay options are one comma-separated text in which ':' separates
// lower layers and '\' escapes: a path holding one would change the mount.
std::optional<std::string> unsafe_overlay_path(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.find_first_of(",:\\") != std::string::npos) return p;
  }
  return std::nullopt;
}

// Where the storage lives under the VM directory; upper and work inside the
// quota backing when there is a quota.
struct OverlayPaths {
  explicit OverlayPaths(const StorageSetupContext& ctx)
      : storage(ctx.vm_dir / "storage"),
        overlay(storage / "overlay"),
        merged(overlay / "merged"),
        backing(overlay / "quota-backing"),
        quota(ctx.writable_quota_bytes.has_value()),
        upper((quota ? backing : overlay) / "upper"),
        work((quota ? backing : overlay) / "work") {}

  fs::path storage, overlay, merged, backing;
  bool quota;
  fs::path upper, work;
};

// The quota image, made anew, loop-mounted on the backing directory.
tl::expected<void, Error> mount_quota_backing(const OverlayPaths& paths, std::uint64_t quota_bytes,
                                              CommandRunner& runner) {
  std::error_code ec;
  fs::create_directories(paths.backing, ec);
  if (ec) return storage_failure("create quota backing directory", ec.message(), ec.value());
  const fs::path image = paths.overlay / "quota-backing.img";
  auto made = create_ext4_image(image, quota_bytes, "kavrik-upper", runner);
  if (made) made = sync_image(image);
  if (!made) return storage_failure("create quota image", made.error());
  if (auto mounted = mount_image(image, paths.backing); !mounted) {
    return storage_failure("mount quota backing", "quota backing mount failed: " + sys_text(mounted.error()),
                           mounted.error());
  }
  return {};
}

// The overlay on `merged`, each mount's unmount registered in `undo`.
tl::expected<void, Error> mount_storage(const OverlayPaths& paths, const StorageSetupContext& ctx,
                                        CommandRunner& runner, Rollback& undo) {
  std::error_code ec;
  fs::create_directories(paths.merged, ec);
  if (ec) return storage_failure("create overlay directories", ec.message(), ec.value());
  if (paths.quota) {
    if (auto backed = mount_quota_backing(paths, *ctx.writable_quota_bytes, runner); !backed) return backed;
    undo.add([backing = paths.backing] { unmount(backing); });
  }
  fs::create_directories(paths.upper, ec);
  if (!ec) fs::create_directories(paths.work, ec);
  if (ec) return storage_failure("create overlay directories", ec.message(), ec.value());

  // The merged tree is the image's: its set-user-id programs and device
  // nodes are the guest's business, never the host's (the mount is
  // nosuid,nodev).
  const std::string options =
      "lowerdir=" + ctx.rootfs_source + ",upperdir=" + paths.upper.string() + ",workdir=" + paths.work.string();
  if (auto mounted = mount_overlay(options, paths.merged); !mounted) {
    return storage_failure("mount overlay", "overlay mount failed: " + sys_text(mounted.error()), mounted.error());
  }
  undo.add([merged = paths.merged] { unmount(merged); });
  return {};
}

// Starts virtiofsd on `socket` for `merged` and waits for the socket; the
// process is left running.
tl::expected<std::int32_t, Error> start_virtiofsd(const fs::path& socket, const fs::path& merged,
                                                  const HostPaths& host) {
  auto program = find_virtiofsd(std::nullopt, host);
  if (!program) return storage_failure("find virtiofsd", program.error());
  // A socket left by an earlier virtiofsd would pass the readiness check at once.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    return storage_failure("remove stale socket", sys_text(err), err);
  }

  proc::Command command(
      {program->string(), "--socket-path=" + socket.string(), "--shared-dir=" + merged.string(), "--cache=auto"});
  command.inherit_stdin = true;
  command.out = proc::Sink::null();
  command.err = proc::Sink::null();
  auto child = proc::spawn(command);
  if (!child) return storage_failure("start virtiofsd", start_failure_text(child.error()), child.error().sys_errno);

  const auto deadline = std::chrono::steady_clock::now() + kReadinessLimit;
  for (auto pause = kFirstReadinessPause;; pause = std::min(pause * 2, kMostReadinessPause)) {
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0) break;
    auto ended = child->try_wait();
    if (ended && *ended) {
      return storage_failure("wait for virtiofsd",
                             "virtiofsd exited before creating its socket: " + (*ended)->describe());
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  const auto pid = static_cast<std::int32_t>(child->pid());
  vlog::event(kTarget, vlog::Level::Info, "virtiofsd started", {{"pid", pid}, {"socket", path_text(socket)}});
  child->detach();
  return pid;
}

}  // namespace

tl::expected<StorageState, Error> prepare_virtiofs_storage(const StorageSetupContext& ctx, CommandRunner& runner,
                                                           const HostPaths& host) {
  const OverlayPaths paths(ctx);
  if (auto bad = unsafe_overlay_path({ctx.rootfs_source, paths.upper.string(), paths.work.string()})) {
    return storage_failure("check overlay paths", "overlay path must not contain ',', ':' or '\\': " + *bad);
  }
  // Every failure from here on unmounts what was mounted, the overlay before
  // the backing that holds its upper layer.
  Rollback undo;
  if (auto mounted = mount_storage(paths, ctx, runner, undo); !mounted) return tl::unexpected(mounted.error());

  inject_binary(paths.merged, guest_init_program(), host);
  inject_busybox(paths.merged, host);
  if (ctx.ovalnet_enabled) inject_binary(paths.merged, overlay_daemon_program(), host);

  const fs::path socket = paths.storage / "virtiofsd.sock";
  auto pid = start_virtiofsd(socket, paths.merged, host);
  if (!pid) return tl::unexpected(pid.error());
  undo.dismiss();

  StorageState result;
  result.virtiofs_socket = path_text(socket);
  result.virtiofs_pid = *pid;
  result.overlay_dir = path_text(paths.overlay);
  if (paths.quota) result.overlay_backing_dir = path_text(paths.backing);
  return result;
}

}  // namespace kavrik
