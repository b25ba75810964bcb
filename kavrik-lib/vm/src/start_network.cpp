// The start's network: the guest address, the backend's devices and
// forwards, and the guest's kernel parameters for them.
#include "kavrik/network/allocate.hpp"
#include "kavrik/network/teardown.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/vm/start.hpp"
#include "start_run.hpp"

#include <net/if.h>

#include <memory>

namespace kavrik::start_detail {
namespace {

constexpr std::string_view kGateway = "192.168.200.1";

}  // namespace

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// A start killed after its network went in left the TAP device behind,
// and maybe forwards to the address it recorded; the backend cannot make
// the device again, so the VM would run without network. The device's
// name is this VM's alone (the allocation refuses a clash); the forwards
// are taken away only while their address is this VM's again.
void StartRun::release_left_network(const HostNetworkOps& ops, const std::string& address) const {
  if (::if_nametoindex(tap_device_name(state.id).c_str()) == 0) return;
  RuntimeState left = state;
  if (!left.network_state || left.network_state->ip_address != address) {
    left.vm_config.network.port_forwards.clear();
  }
  const auto others = manager.store().states;
  (void)::kavrik::teardown_network(left, &others, &ops);
}

tl::expected<void, Error> StartRun::setup_network() {
  auto lock = acquire_dir_lock(manager.paths().vms / ".network-allocation");
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  if (auto reloaded = manager.reload_vm_states(); !reloaded) return reloaded;

  // The TAP device is made by the kernel's own calls, unless the start was
  // given a runner of its own (tests), which sees every change of the host.
  const HostNetworkOps ops =
      local_network_ops(runner, options.host_runner != nullptr ? TapLinks::Programs : TapLinks::Kernel);
  const NetworkMode mode = state.vm_config.network.mode;
  std::unique_ptr<NetworkBackend> backend;
  if (mode == NetworkMode::Ovalnet) {
    backend = std::make_unique<OvalnetBackend>(ops);
  } else {
    backend = std::make_unique<TapBackend>(ops);
  }
  auto address = allocate_guest_ip(manager.store().states, state);
  if (!address) return tl::make_unexpected(std::move(address.error()));
  release_left_network(ops, *address);

  const auto& network = state.vm_config.network;
  NetworkSetupContext ctx;
  ctx.vm_id = state.id;
  ctx.mode = std::string(network_mode_name(mode));
  ctx.dir = vm_dir;
  ctx.port_forwards = network.port_forwards;
  ctx.ovalnet_peers = network.ovalnet_peers;
  ctx.mac_address = network.mac_address;
  ctx.ip_address = *address;
  ctx.gateway = std::string(kGateway);
  ctx.bridge = manager.settings().bridge_name;
  // The backend makes the TAP device and then the port forwards. A kill
  // before the save below would leave forwards that no state names the
  // address of: the address is recorded first, so that a removal (or the
  // failure path) finds them.
  NetworkState pending;
  pending.tap_device = tap_device_name(state.id);
  pending.ip_address = *address;
  state.network_state = std::move(pending);
  if (auto saved = manager.save_runtime_state(state); !saved) {
    state.network_state.reset();
    return saved;
  }
  auto result = backend->setup(ctx);
  if (!result) {
    // The backend released what it made; nothing is left to name.
    state.network_state.reset();
    return tl::make_unexpected(std::move(result.error()));
  }

  state.network_state = *result;
  for (NetworkConfig* config : {&state.vm_config.network, &launch.network}) {
    config->tap_device = result->tap_device;
    config->ip_address = result->ip_address;
    config->gateway = result->gateway;
  }

  std::string& cmdline = launch.kernel.cmdline;
  if (result->ip_address) cmdline += " kavrik.ip=" + *result->ip_address;
  if (result->gateway) cmdline += " kavrik.gw=" + *result->gateway;
  const auto dns = read_dns_servers(options.dns_sources);
  if (!dns.empty()) cmdline += " kavrik.dns=" + join(dns);
  if (result->ovalnet_enabled && !result->ovalnet_peers.empty()) {
    cmdline += " kavrik.ovalnet_peer=" + join(result->ovalnet_peers);
  }
  // Saved with the hypervisor's process (or with the start's end): until
  // then the device's name and the address saved above are all that a
  // removal or the VM's next owner needs to take the network away.
  return {};
}

}  // namespace kavrik::start_detail
