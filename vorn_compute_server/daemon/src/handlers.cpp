#include "vorn_compute_server/daemon/handlers.hpp"

#include "vorn_common/atomic_file.hpp"
#include "vorn_common/log.hpp"
#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"
#include "vorn_compute_server/cloud/hypervisor/stub_driver.hpp"
#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/stats/stats.hpp"

#include <fmt/format.h>
#include <kavrik/vm/home.hpp>
#include <wexo/db/store.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace vorn_compute_server::daemon {
namespace {

namespace vlog = vorn_common::log;

// Creates the VM-manager directories in their fixed order; the first failure
// stops (directories made before it stay).
tl::expected<void, std::string> create_drel_directories(const std::string& home) {
  const std::filesystem::path base(home);
  for (const auto& dir : {base, base / "images", base / "vms", base / "cache", base / "logs", base / "kernels"}) {
    if (auto made = vorn_common::make_directories(dir, 0777); !made) {
      return tl::make_unexpected(
          fmt::format("Failed to create drel directories: {}: {}", dir.string(), made.error().message()));
    }
  }
  return {};
}

}  // namespace

RealDriverBuilder default_real_driver_builder() {
  return [](const DrelSetup& setup) -> tl::expected<std::shared_ptr<cloud::HypervisorDriver>, std::string> {
    // Without the home and the library's own error the fall-back could not
    // be told from one of its other causes, nor mended.
    auto manager = kavrik::open_home(setup.vm_manager_home);
    if (!manager) {
      return tl::make_unexpected(fmt::format("Failed to initialize drel VmManager in {}: {}", setup.vm_manager_home,
                                             manager.error().display()));
    }
    return std::make_shared<cloud::DrelDriver>(setup.ovalnet_peers, std::move(*manager));
  };
}

void init_handlers(const std::shared_ptr<wexo::CloudDomain>& domain, const InitOptions& options) {
  auto store = domain;
  const auto& env = options.env;

  const auto slice_size_gb = env_u32(env, "VORN_COMPUTE_SLICE_SIZE_GB", 4);
  const auto reserved_memory_gb = env_u32(env, "VORN_COMPUTE_RESERVED_MEMORY_GB", 1);

  DrelSetup setup;
  auto peers = ovalnet_peers(env);
  if (peers.builtin) {
    vlog::info(kRpcLogTarget, "DREL_OVALNET_PEERS not set, using {} built-in defaults", peers.peers.size());
  }
  setup.ovalnet_peers = std::move(peers.peers);
  setup.vm_manager_home = vm_manager_home(env, *options.users);

  std::shared_ptr<cloud::HypervisorDriver> driver;
  auto real =
      create_drel_directories(setup.vm_manager_home).and_then([&]() { return options.build_real_driver(setup); });
  if (real && *real) {
    driver = std::move(*real);
  } else {
    vlog::error(kRpcLogTarget, "Failed to initialize DrelDriver, falling back to StubDriver: {}",
                real ? std::string("no driver") : real.error());
    driver = cloud::new_stub_driver();
  }

  auto proc_socket = proc_socket_path(env);
  struct stat st {};
  if (::stat(proc_socket.c_str(), &st) == 0) {
    vlog::info(kRpcLogTarget, "vorn_proc job system available — VM lifecycle ops will use vorn_proc jobs");
  } else {
    vlog::warn(kRpcLogTarget,
               "vorn_proc socket not found — VM lifecycle ops will fall back to in-process background tasks");
  }

  std::shared_ptr<cloud::StatsSampler> sampler =
      options.make_stats_sampler ? options.make_stats_sampler() : cloud::make_shared_stats_sampler();

  auto handler =
      std::make_shared<cloud::ComputeServiceHandler>(std::move(store), std::move(driver), std::move(proc_socket),
                                                     std::move(sampler), slice_size_gb, reserved_memory_gb);
  // Only tests shorten the job monitor's poll; 0 or no value keeps 2 s.
  if (const auto poll_ms = env_u32(env, "VORN_COMPUTE_JOB_POLL_MS", 0); poll_ms != 0) {
    handler->job_poll_interval = std::chrono::milliseconds(poll_ms);
  }
  // The handler holds the domain and the domain the handler: both live until
  // the process ends, as every request expects.
  domain->computeservice_handler.install(std::move(handler));
}

}  // namespace vorn_compute_server::daemon
