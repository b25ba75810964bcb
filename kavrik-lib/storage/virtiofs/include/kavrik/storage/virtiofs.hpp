// Virtiofs storage: the VM's root file system as an overlay whose lower
// layer is the image's shared, unpacked root file system and whose upper
// layer is the VM's own, served to the guest by virtiofsd on a Unix socket.
//
// `prepare_virtiofs_storage` (the `setup` of `VirtiofsBackend`), under
// `vm_dir`:
//   storage/overlay/merged                     the overlay mount point
//   storage/overlay/{upper,work}               without a quota (kept across starts)
//   storage/overlay/quota-backing.img          with a quota: ext4, label
//                                              "kavrik-upper", made anew each start
//   storage/overlay/quota-backing/{upper,work} inside its loop mount
//   storage/virtiofsd.sock                     the socket virtiofsd creates
// Both mounts are nosuid,nodev (`mount_image`, `mount_overlay`): the
// image's set-user-id programs and device nodes reach the guest as they
// are, but give no privilege on the host. It mounts the overlay, copies in
// the guest init program and busybox (and the overlay daemon with
// `ovalnet_enabled`), removes a stale socket, starts
// `<virtiofsd> --socket-path=<sock> --shared-dir=<merged> --cache=auto`
// (output discarded, standard input inherited) and waits up to 5 s for the
// socket, looking again after 1 ms, then at doubling pauses of at most
// 100 ms. A socket that never appears is not an error; a virtiofsd
// that exits during the wait is ("virtiofsd exited before creating its
// socket: <status>"). The process is then left running (a background reaper
// collects it when it ends); the storage clean-up stops it.
//
// Errors are `StorageError`s naming the failing step (and the system error
// number, where there is one), with these texts: a path holding ',', ':' or
// '\' (they would change the overlay's mount options) fails with "overlay
// path must not contain ',', ':' or '\': <path>" before anything is made;
// system error texts; create_ext4_image's; "quota backing mount failed:
// <system text>"; "overlay mount failed: <system text>"; "virtiofsd not found.
// Install virtiofsd.". Every failure after a mount unmounts the overlay,
// then the quota backing, before returning (a rollback guard).
// Log target kavrik_lib::storage::virtiofs.
//
// Blocking (including the readiness wait); no shared state.
#pragma once

#include "kavrik/storage/backend.hpp"
#include "kavrik/utils/host_paths.hpp"

namespace kavrik {

[[nodiscard]] tl::expected<StorageState, Error> prepare_virtiofs_storage(
    const StorageSetupContext& ctx, CommandRunner& runner = system_command_runner(), const HostPaths& host = {});

class VirtiofsBackend final : public StorageBackend {
 public:
  explicit VirtiofsBackend(CommandRunner& runner = system_command_runner(), HostPaths host = {})
      : runner_(&runner), host_(std::move(host)) {}
  [[nodiscard]] std::string_view name() const override { return "virtiofs"; }
  tl::expected<StorageState, Error> setup(const StorageSetupContext& ctx) override {
    return prepare_virtiofs_storage(ctx, *runner_, host_);
  }

 private:
  CommandRunner* runner_;
  HostPaths host_;
};

}  // namespace kavrik
