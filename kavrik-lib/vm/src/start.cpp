// The start transaction: each step in start_run.hpp, in the order below.
#include "kavrik/hypervisor/process.hpp"
#include "kavrik/network/teardown.hpp"
#include "kavrik/vm/ovalnet_probe.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/release_vm_dir.hpp"
#include "start_run.hpp"
#include "log_target.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>

#include <future>
#include <system_error>

namespace kavrik {
namespace {

using vorn_common::log::Level;

// `work` run on a thread of its own while its caller goes on, or on the
// caller's when it asks for the result if no thread can be made. The
// future waits for the thread when it goes.
template <class Work>
auto beside(Work work) -> std::future<decltype(work())> {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// The guest answers when it likes, or never: it is asked after the VM's lock
// is given back, so that a stop or another process waits only for the start
// itself; the answer counts only for the run that was asked.
tl::expected<void, Error> probe_started(VmManager& manager, const std::optional<OvalnetProbeTarget>& target,
                                        const StartOptions& options) {
  if (!target) return {};
  const auto address = probe_ovalnet_ip(*target, options);
  if (auto recorded = record_ovalnet_ip(manager, *target, address); !recorded) {
    return tl::make_unexpected(std::move(recorded.error()));
  }
  return {};
}

}  // namespace

namespace start_detail {
namespace {

// What the start set up on the host is gone: no record names its network.
void forget_network(RuntimeState& state) {
  state.network_state.reset();
  NetworkConfig& network = state.vm_config.network;
  network.tap_device.reset();
  network.ip_address.reset();
  network.gateway.reset();
}

}  // namespace

tl::expected<void, Error> StartRun::launch_hypervisor() {
  LaunchOptions launch_options;
  launch_options.readiness_timeout = options.readiness_timeout;
  launch_options.poll_interval = options.readiness_poll;
  launch_options.host = manager.settings().host;
  // The process is recorded before its readiness wait, which may last long:
  // a kill meanwhile leaves a state whose next owner finds the hypervisor.
  launch_options.on_started = [this](std::uint32_t started) {
    state.vmm_pid = static_cast<std::int32_t>(started);
    return manager.save_runtime_state(state);
  };
  auto pid = launch_cloud_hypervisor(vm_dir, launch, launch_options);
  if (!pid) return tl::make_unexpected(fail(std::move(pid.error())));

  state.status = VmStatus::Running;
  state.launching = false;
  state.vmm_pid = static_cast<std::int32_t>(*pid);
  state.started_at = UtcTime::now();
  if (auto saved = manager.save_runtime_state(state); !saved) {
    // A hypervisor that no state records would run on unnoticed: stop it and
    // release what it used.
    (void)fail(saved.error());
    return saved;
  }
  vorn_common::log::event(kVmManagerLogTarget, Level::Info, "VM started", {{"vm_id", state.id}, {"pid", *pid}});
  return {};
}

void StartRun::release_host_side() {
  // No place is waited for here, although the take-down is heavy work: the
  // start holds the VM's lock, which the VM's other callers wait for
  // (work_gate.hpp).
  release_vm_dir(vm_dir);
  if (state.vm_config.network.mode != NetworkMode::None) {
    const HostNetworkOps ops = local_network_ops(runner);
    const auto others = manager.store().states;
    (void)::kavrik::teardown_network(state, &others, &ops);
  }
  remove_vm_dir_file(vm_dir, "api.sock");
}

Error StartRun::fail(Error error) {
  release_host_side();
  state.status = VmStatus::Failed;
  state.launching = false;
  state.stopped_at = UtcTime::now();
  state.vmm_pid = 0;
  forget_network(state);
  if (auto saved = manager.save_runtime_state(state); !saved) return std::move(saved.error());
  return error;
}

void StartRun::abandon() {
  release_host_side();
  forget_network(state);
  state.launching = false;
  (void)manager.save_runtime_state(state);
}

}  // namespace start_detail

tl::expected<void, Error> VmManager::start(VmQuery id, const StartOptions& options) {
  // Held to the end of the start: a second start or a stop waits for it.
  auto owned = own(id);
  if (!owned) return tl::make_unexpected(std::move(owned.error()));
  auto target = start_owned(std::move(*owned), options, false);
  if (!target) return tl::make_unexpected(std::move(target.error()));
  return probe_started(*this, *target, options);
}

tl::expected<RuntimeState, Error> VmManager::create_and_start(
    const CreateVmRequest& request, ResolvedImage image, const StartOptions& options,
    const std::function<void(const RuntimeState&)>& on_created) {
  auto owned = record_new(request, std::move(image), true);
  if (!owned) return tl::make_unexpected(std::move(owned.error()));
  RuntimeState created = owned->state;
  if (on_created) on_created(created);
  auto target = start_owned(std::move(*owned), options, true);
  if (!target) return tl::make_unexpected(std::move(target.error()));
  if (auto probed = probe_started(*this, *target, options); !probed) {
    return tl::make_unexpected(std::move(probed.error()));
  }
  return created;
}

tl::expected<std::optional<OvalnetProbeTarget>, Error> VmManager::start_owned(OwnedVm owned,
                                                                              const StartOptions& options,
                                                                              bool just_created) {
  start_detail::StartRun run{*this,
                             options,
                             options.host_runner != nullptr ? *options.host_runner : system_command_runner(),
                             std::move(owned.state),
                             {},
                             {}};
  if (run.state.status == VmStatus::Running) return tl::make_unexpected(Error::vm_already_running());
  run.launch = run.state.vm_config;
  run.vm_dir = paths_.vms / run.state.id;
  vorn_common::log::event(kVmManagerLogTarget, Level::Info, "Starting VM", {{"vm_id", run.state.id}});
  if (auto made = vorn_common::make_directories(run.vm_dir, 0777); !made) {
    return tl::make_unexpected(Error(IoError(made.error())));
  }
  // Recorded before anything is made or launched (by the creation, for a VM
  // just created): until this start records how it ended, every reader
  // takes the VM as possibly running (its address held, its hypervisor
  // looked for by whoever owns the VM next).
  const bool first_start = just_created || run.state.never_launched;
  if (!just_created) {
    run.state.launching = true;
    run.state.never_launched = false;
    if (auto marked = save_runtime_state(run.state); !marked) return tl::make_unexpected(std::move(marked.error()));
  }
  // A VM that is not running holds nothing on the host. What an earlier
  // start killed midway left (a hypervisor, virtiofsd, the overlay or the
  // block build's mount) would clash with what this start makes. Before the
  // first start there is nothing to look for (a look goes through every
  // process and mount of the host).
  if (!first_start) release_vm_dir(run.vm_dir);

  // The root file system and the network share nothing but the run's
  // state, which only the network's step touches until both are done: the
  // storage (an image to fill, or a share to serve) is made beside it.
  auto storage =
      beside([request = run.storage_request(), type = run.state.vm_config.rootfs.type, &runner = run.runner,
              host = settings_.host] { return start_detail::make_root_storage(request, type, runner, host); });

  if (run.state.vm_config.network.mode != NetworkMode::None) {
    if (auto network = run.setup_network(); !network) {
      vorn_common::log::event(kVmManagerLogTarget, Level::Warn, "Failed to setup network, continuing without",
                              {{"error", network.error().display()}});
    }
  }

  auto made = storage.get();
  if (!made) {
    // The backend took back what it made; the network goes too, and the VM
    // keeps its status.
    run.abandon();
    return tl::make_unexpected(std::move(made.error()));
  }
  run.use_storage(*made);

  if (auto mounts = run.prepare_mounts(); !mounts) {
    // Nothing of this start may stay on the host when it ends here; the VM
    // keeps its status.
    run.abandon();
    return tl::make_unexpected(std::move(mounts.error()));
  }

  if (auto launched = run.launch_hypervisor(); !launched) return tl::make_unexpected(std::move(launched.error()));

  if (!options.probe_ovalnet_ip) return std::optional<OvalnetProbeTarget>();
  return ovalnet_probe_target(run.state);
}

}  // namespace kavrik
