// The start's storage: the root file system and the mount shares.
#include "kavrik/storage/block.hpp"
#include "kavrik/storage/virtiofs.hpp"
#include "start_run.hpp"
#include "log_target.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>

#include <memory>

namespace kavrik::start_detail {
namespace {

using vorn_common::log::Level;

// A mount target goes onto the guest kernel command line as "tag=target";
// white space, a control character, ',' or '"' would split or swallow
// parameters there.
bool is_safe_mount_target(std::string_view target) {
  // An empty target would otherwise pass the loop unseen and put a bare "mount0=" on the command
  // line.
  if (target.empty()) return false;
  // Read as unsigned so that bytes from 0x80 up stay above 0x20: a UTF-8 path passes, where a
  // signed char would turn negative and be refused.
  for (const unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '"') return false;
  }
  return true;
}

}  // namespace

// Reads the stored configuration, not `launch`: use_storage() overwrites the launched root source
// with a socket or device, while the backend needs the original source.
StorageSetupContext StartRun::storage_request() const {
  const auto& rootfs = state.vm_config.rootfs;
  StorageSetupContext ctx;
  ctx.block_disk_size_bytes = rootfs.block_disk_size_bytes;
  ctx.writable_quota_bytes = rootfs.writable_quota_bytes;
  ctx.vm_id = state.id;
  ctx.rootfs_source = rootfs.source;
  ctx.vm_dir = vm_dir;
  ctx.tag = "rootfs";
  ctx.read_only = rootfs.read_only;
  ctx.ovalnet_enabled = state.vm_config.network.mode == NetworkMode::Ovalnet;
  return ctx;
}

tl::expected<StorageState, Error> make_root_storage(const StorageSetupContext& ctx, RootfsType type,
                                                    CommandRunner& runner, const HostPaths& host) {
  std::unique_ptr<StorageBackend> backend;
  if (type == RootfsType::Virtiofs) {
    backend = std::make_unique<VirtiofsBackend>(runner, host);
  } else {
    backend = std::make_unique<BlockBackend>(runner, host);
  }
  return backend->setup(ctx);
}

// Only `launch` gets the new source, so state.vm_config still names the original one for the next
// start. The socket wins if both are set; with neither, the launched source stays as it was.
void StartRun::use_storage(const StorageState& storage) {
  state.storage_state = storage;
  if (storage.virtiofs_socket) {
    launch.rootfs.source = *storage.virtiofs_socket;
  } else if (storage.block_device) {
    launch.rootfs.source = *storage.block_device;
  }
}

tl::expected<void, Error> StartRun::prepare_mounts() {
  std::vector<std::string> entries;
  // The index ties the tag, the directory and launch.mounts[i] together, so `launch.mounts` must
  // match the stored list in length and order. A skipped mount leaves a gap: if the second of
  // three fails, the list is "mount0=/a,mount2=/c".
  for (std::size_t i = 0; i < state.vm_config.mounts.size(); ++i) {
    const MountConfig& mount = state.vm_config.mounts[i];
    const std::string tag = "mount" + std::to_string(i);
    const auto dir = vm_dir / ("mount-" + std::to_string(i));
    // A directory that cannot be made ends the whole step, unlike a bad target or a failed share,
    // which skip one mount.
    if (auto made = vorn_common::make_directories(dir, 0777); !made) {
      return tl::make_unexpected(Error(IoError(made.error())));
    }
    if (!is_safe_mount_target(mount.target)) {
      vorn_common::log::event(
          kVmManagerLogTarget, Level::Warn, "Failed to prepare mount",
          {{"mount_source", mount.source},
           {"error", "mount target must not be empty or contain white space, control characters, ',' or '\"'"}});
      continue;
    }
    StorageSetupContext ctx;
    ctx.vm_id = state.id;
    ctx.rootfs_source = mount.source;
    ctx.vm_dir = dir;
    ctx.tag = tag;
    ctx.read_only = mount.read_only;
    ctx.ovalnet_enabled = false;
    VirtiofsBackend backend(runner, manager.settings().host);
    auto share = backend.setup(ctx);
    if (!share) {
      vorn_common::log::event(kVmManagerLogTarget, Level::Warn, "Failed to prepare mount",
                              {{"mount_source", mount.source}, {"error", share.error().text()}});
      continue;
    }
    MountConfig& launched = launch.mounts[i];
    if (share->virtiofs_socket) launched.source = *share->virtiofs_socket;
    launched.type = "virtiofs";
    launched.tag = tag;
    entries.push_back(tag + "=" + mount.target);
  }
  // The leading space separates this from the parameters already there. With no shares the
  // parameter is left out altogether.
  if (!entries.empty()) launch.kernel.cmdline += " kavrik.mounts=" + join(entries);
  return {};
}

}  // namespace kavrik::start_detail
