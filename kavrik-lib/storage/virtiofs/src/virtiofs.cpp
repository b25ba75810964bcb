#include "kavrik/storage/virtiofs.hpp"

#include "kavrik/storage/find_virtiofsd.hpp"
#include "kavrik/storage/inject.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>

#include <sys/stat.h>
#include <unistd.h>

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
constexpr int kReadinessChecks = 50;
constexpr std::chrono::milliseconds kReadinessInterval{100};

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The overlay options are one comma-separated text in which ':' separates
// lower layers and '\' escapes: a path holding one would change the mount.
std::optional<std::string> unsafe_overlay_path(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.find_first_of(",:\\") != std::string::npos) return p;
  }
  return std::nullopt;
}

}  // namespace

tl::expected<StorageState, std::string> prepare_virtiofs_storage(const StorageSetupContext& ctx, CommandRunner& runner,
                                                                 const HostPaths& host) {
  const fs::path storage = ctx.vm_dir / "storage";
  const fs::path overlay = storage / "overlay";
  const fs::path merged = overlay / "merged";
  const fs::path backing = overlay / "quota-backing";
  const bool quota = ctx.writable_quota_bytes.has_value();
  const fs::path upper = (quota ? backing : overlay) / "upper";
  const fs::path work = (quota ? backing : overlay) / "work";
  if (auto bad = unsafe_overlay_path({ctx.rootfs_source, upper.string(), work.string()})) {
    return tl::unexpected("overlay path must not contain ',', ':' or '\\': " + *bad);
  }

  std::error_code ec;
  fs::create_directories(merged, ec);
  if (ec) return tl::unexpected(ec.message());

  auto undo_backing = [&] {
    if (quota) unmount(backing, runner);
  };
  if (quota) {
    fs::create_directories(backing, ec);
    if (ec) return tl::unexpected(ec.message());
    const fs::path image = overlay / "quota-backing.img";
    if (auto made = create_ext4_image(image, *ctx.writable_quota_bytes, "kavrik-upper", runner); !made) {
      return tl::unexpected(made.error());
    }
    auto mounted = run_program(runner, "mount", {"-o", kImageMountOptions, image.string(), backing.string()});
    if (!mounted) return tl::unexpected(start_failure_text(mounted.error()));
    if (!mounted->success()) return tl::unexpected(command_failure_text("quota backing mount failed: ", *mounted));
  }
  fs::create_directories(upper, ec);
  if (!ec) fs::create_directories(work, ec);
  if (ec) {
    undo_backing();
    return tl::unexpected(ec.message());
  }

  // The merged tree is the image's: its set-user-id programs and device
  // nodes are the guest's business, never the host's.
  const std::string options =
      "lowerdir=" + ctx.rootfs_source + ",upperdir=" + upper.string() + ",workdir=" + work.string() + ",nosuid,nodev";
  auto mounted = run_program(runner, "mount", {"-t", "overlay", "overlay", "-o", options, merged.string()});
  if (!mounted || !mounted->success()) {
    undo_backing();
    if (!mounted) return tl::unexpected(start_failure_text(mounted.error()));
    return tl::unexpected(command_failure_text("overlay mount failed: ", *mounted));
  }
  auto fail = [&](std::string error) -> tl::expected<StorageState, std::string> {
    unmount(merged, runner);
    undo_backing();
    return tl::unexpected(std::move(error));
  };

  inject_binary(merged, guest_init_program(), host);
  inject_busybox(merged, host);
  if (ctx.ovalnet_enabled) inject_binary(merged, overlay_daemon_program(), host);

  const fs::path socket = storage / "virtiofsd.sock";
  auto program = find_virtiofsd(std::nullopt, host);
  if (!program) return fail(program.error());
  // A socket left by an earlier virtiofsd would pass the readiness check at once.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return fail(sys_text(errno));

  proc::Command command(
      {program->string(), "--socket-path=" + socket.string(), "--shared-dir=" + merged.string(), "--cache=auto"});
  command.inherit_stdin = true;
  command.out = proc::Sink::null();
  command.err = proc::Sink::null();
  auto child = proc::spawn(command);
  if (!child) return fail(start_failure_text(child.error()));

  for (int check = 0; check < kReadinessChecks; ++check) {
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0) break;
    auto ended = child->try_wait();
    if (ended && *ended) return fail("virtiofsd exited before creating its socket: " + (*ended)->describe());
    std::this_thread::sleep_for(kReadinessInterval);
  }
  const auto pid = static_cast<std::int32_t>(child->pid());
  vlog::event(kTarget, vlog::Level::Info, "virtiofsd started", {{"pid", pid}, {"socket", path_text(socket)}});
  child->detach();

  StorageState result;
  result.virtiofs_socket = path_text(socket);
  result.virtiofs_pid = pid;
  result.overlay_dir = path_text(overlay);
  if (quota) result.overlay_backing_dir = path_text(backing);
  return result;
}

}  // namespace kavrik
