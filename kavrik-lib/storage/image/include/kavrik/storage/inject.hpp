// Host programs copied into a guest's root file system before it boots: the
// guest init program, busybox with links for the network applets, the vsock
// and virtiofs kernel modules of the host kernel, and the overlay-network
// daemon.
//
// Each program is taken from the first of its candidate places that exists
// (then the invoking user's home, when the program has a home candidate);
// a candidate that cannot be copied makes the next one tried. Everything is
// best effort: failures are logged (target kavrik_lib::storage::image) and
// the caller goes on.
//
// The root is outside content, and its layout is the image's own: each
// destination goes where the image's links lead, followed inside the root as
// the guest will follow them (with "lib -> usr/lib" the modules go to
// "usr/lib/modules", with "usr/bin -> ../bin" the overlay daemon to
// "bin/ovalnet"). No link or directory of the image is replaced; only the
// program's own entry is (a link there is replaced, never written through).
// A destination whose way leads outside the image (".." above its root), to
// nothing, through a file, or round a loop gets a WARN ("No place in the
// image for <log name>, skipping injection"; for the modules "Failed to
// create kernel modules directory, skipping module injection") and the
// program is left out.
// Every write is confined to the root (openat2 with RESOLVE_IN_ROOT), so an
// image whose "lib" is a link to "/lib" or whose "usr" is a link to "/"
// cannot make these functions write or replace a host file. Compressed
// kernel modules are decompressed in a private temporary directory on the
// host and only the result is copied into the root.
//
// Blocking (copies, decompressors); no shared state; thread-safe.
#pragma once

#include "kavrik/utils/host_paths.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrik {

struct InjectedProgram {
  std::filesystem::path destination;  // relative to the root
  std::string log_name;
  std::vector<std::filesystem::path> candidates;  // "./" ones relative to the working directory
  std::optional<std::filesystem::path> home_relative;
};

// "kavrik-init" at the root.
[[nodiscard]] InjectedProgram guest_init_program();
// "usr/bin/ovalnet".
[[nodiscard]] InjectedProgram overlay_daemon_program();
// "kavrik-bin/busybox".
[[nodiscard]] InjectedProgram busybox_program();

// The busybox applets linked next to it, in order.
inline constexpr const char* kBusyboxApplets[] = {"ip", "route", "ifconfig"};
// The modules copied, relative to "<modules>/<release>/kernel", in order.
inline constexpr const char* kGuestKernelModules[] = {
    "net/vmw_vsock/vsock.ko", "net/vmw_vsock/vmw_vsock_virtio_transport_common.ko",
    "net/vmw_vsock/vmw_vsock_virtio_transport.ko", "fs/fuse/virtiofs.ko"};

// Where the programs are written (`tree`) and the image whose links say
// where they go in it (`image`; empty: the tree itself). The block image is
// filled from programs staged in a tree of their own that mirrors the
// image's layout.
struct GuestRoot {
  GuestRoot(std::filesystem::path root) : tree(std::move(root)) {}  // NOLINT(google-explicit-constructor)
  GuestRoot(std::filesystem::path staging, std::filesystem::path image_root)
      : tree(std::move(staging)), image(std::move(image_root)) {}
  std::filesystem::path tree;
  std::filesystem::path image;
};

void inject_binary(const GuestRoot& root, const InjectedProgram& program, const HostPaths& host = {});
void inject_busybox(const GuestRoot& root, const HostPaths& host = {});
void inject_kernel_modules(const GuestRoot& root, const HostPaths& host = {});

}  // namespace kavrik
