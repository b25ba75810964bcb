// Handler initialisation: builds the process's one `ComputeServiceHandler`
// and installs it in the `computeservice_handler` slot of the opened domain.
//
// In order: slice size and reserved memory (`env_u32`, defaults 4 and 1);
// the overlay peer list (INFO "DREL_OVALNET_PEERS not set, using 10 built-in
// defaults" when the built-in list is used); the VM-manager home and its
// directories base, images, vms, cache, logs and kernels (failure: "Failed to
// create drel directories: <directory>: <system error>"); then the real
// driver from `build_real_driver`. Any failure on that road logs ERROR
// "Failed to initialize DrelDriver, falling back to StubDriver: <message>",
// the message naming where it failed and why, and installs the stand-by
// driver (which logs its own WARN). Then the process-manager socket path is
// recorded and its presence logged (it is tested again at every use), the
// statistics sampler is created and the handler is swapped into the slot; a
// handler already there is released. VORN_COMPUTE_JOB_POLL_MS, a setting for
// tests only, shortens the job monitor's 2 s poll interval.
//
// No result and no error: every failure ends in the stand-by driver and
// start-up goes on. Log target `vorn_compute_server::cloud::server::rpc`.
//
// Thread-safety: meant for the start-up thread before serving starts; it
// blocks on file-system work and holds the slot's write side only for the swap.
#pragma once

#include "vorn_compute_server/daemon/env.hpp"
#include "vorn_compute_server/daemon/settings.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}
namespace vorn_compute_server::cloud {
class HypervisorDriver;
class StatsSampler;
}  // namespace vorn_compute_server::cloud

namespace vorn_compute_server::daemon {

inline constexpr std::string_view kRpcLogTarget = "vorn_compute_server::cloud::server::rpc";

// What the real driver is built from, once its directories exist.
struct DrelSetup {
  std::vector<std::string> ovalnet_peers;  // in the order given
  std::string vm_manager_home;
};

// Builds the real hypervisor driver (VM manager included) and logs its own
// success line; an error's text is the outermost message that start-up logs
// before falling back.
using RealDriverBuilder =
    std::function<tl::expected<std::shared_ptr<cloud::HypervisorDriver>, std::string>(const DrelSetup&)>;

// The builder of the daemon: the VM manager of the home (its VM states and
// image cache loaded; an unreadable "index.json" fails it) inside a
// `DrelDriver`. A failure is "Failed to initialize drel VmManager in <home>:
// <the library's error>".
[[nodiscard]] RealDriverBuilder default_real_driver_builder();

struct InitOptions {
  EnvLookup env = process_env();
  const UserDatabase* users = &system_user_database();
  RealDriverBuilder build_real_driver = default_real_driver_builder();
  // Creates the statistics sampler; tests may hand in a lighter one.
  std::function<std::shared_ptr<cloud::StatsSampler>()> make_stats_sampler;
};

void init_handlers(const std::shared_ptr<wexo::CloudDomain>& domain, const InitOptions& options = {});

}  // namespace vorn_compute_server::daemon
