// After the launch: asking the guest for its overlay address.
#include "kavrik/vm/ovalnet_probe.hpp"

#include "kavrik/vm/start.hpp"
#include "kavrik/vsock/exec.hpp"
#include "log_target.hpp"

#include <vorn_common/log.hpp>

#include <thread>

namespace kavrik {
namespace {

using vorn_common::log::Level;

// Asks the guest in two ways. The second runs whenever the first yields no address, be it a failed
// exec, a non-zero exit code or output the parser finds nothing in. Failures are not told apart:
// the caller sees only an empty result.
std::optional<std::string> probe_once(const std::string& socket, const StartOptions& options) {
  ExecOptions exec;
  exec.handshake_timeout = options.probe_timeout;
  exec.timeout = options.probe_timeout;
  // A line may take 64 KiB (64 << 10 = 65536 bytes) and the whole output 1 MiB, so the guest
  // cannot make the host buffer without bound.
  exec.max_line_bytes = std::size_t{64} << 10;
  exec.max_output_bytes = std::size_t{1} << 20;
  ExecRequest first{{"ip", "-6", "-o", "addr", "show", "dev", "ovalnet", "scope", "global"}, {}, std::nullopt};
  if (auto out = exec_in_guest(socket, first, true, exec); out && out->exit_code == 0) {
    if (auto address = parse_ip_addr_probe(out->output)) return address;
  }
  // Reads the kernel's own table, so it also works in a guest image that has no `ip` program.
  ExecRequest second{{"cat", "/proc/net/if_inet6"}, {}, std::nullopt};
  if (auto out = exec_in_guest(socket, second, true, exec); out && out->exit_code == 0) {
    if (auto address = parse_if_inet6_probe(out->output)) return address;
  }
  return std::nullopt;
}

}  // namespace

// Copies out what the probe needs, so that it can run without the manager. The pid and start time
// mark this one run of the VM for record_ovalnet_ip to compare later.
std::optional<OvalnetProbeTarget> ovalnet_probe_target(const RuntimeState& state) {
  if (state.status != VmStatus::Running || state.vm_config.network.mode != NetworkMode::Ovalnet ||
      !state.vm_config.state_dir) {
    return std::nullopt;
  }
  return OvalnetProbeTarget{state.id, *state.vm_config.state_dir + "/vsock.sock", state.vmm_pid, state.started_at};
}

// Sleeps between attempts only: 3 attempts make at most 2 pauses, and 0 attempts give an empty
// result at once.
std::optional<std::string> probe_ovalnet_ip(const OvalnetProbeTarget& target, const StartOptions& options) {
  for (std::uint32_t attempt = 0; attempt < options.probe_attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.probe_interval);
    if (auto address = probe_once(target.socket, options)) {
      vorn_common::log::event(kVmManagerLogTarget, Level::Info, "Ovalnet IP detected",
                              {{"vm_id", target.vm_id}, {"ovalnet_ip", *address}});
      return address;
    }
    vorn_common::log::event(kVmManagerLogTarget, Level::Debug, "Ovalnet IP probe attempt failed, retrying",
                            {{"attempt", attempt}});
  }
  vorn_common::log::event(kVmManagerLogTarget, Level::Warn, "Could not detect ovalnet IP after retries", {});
  return std::nullopt;
}

// Returns true if the state on record now holds `address`, false if that run of the VM is over or
// has no network state, and an error if locking, reading or saving failed. `owner` lives until the
// return, so the lock covers the save too.
tl::expected<bool, Error> record_ovalnet_ip(VmManager& manager, const OvalnetProbeTarget& target,
                                            const std::optional<std::string>& address) {
  // Another process (the tool in a job) may stop or start the VM meanwhile:
  // the judgement and the save happen under the VM's own lock.
  auto owner = manager.lock_vm(target.vm_id);
  if (!owner && owner.error().kind() == Error::Kind::VmNotFound) return false;  // removed meanwhile
  if (!owner) return tl::make_unexpected(std::move(owner.error()));
  // A plain text query can also match a name or an id prefix, hence the comparison of ids below.
  auto found = manager.get(target.vm_id);
  if (!found && found.error().kind() == Error::Kind::VmNotFound) return false;  // removed meanwhile
  if (!found) return tl::make_unexpected(std::move(found.error()));
  const RuntimeState& now = *found;
  // The probe ran without the manager: the VM may have been stopped or
  // started anew meanwhile, and that newer state stands.
  if (now.id != target.vm_id || now.status != VmStatus::Running || now.vmm_pid != target.vmm_pid ||
      now.started_at != target.started_at || !now.network_state) {
    return false;
  }
  // Equal also when both are empty; nothing is written then.
  if (now.network_state->ovalnet_ip == address) return true;
  RuntimeState state = clone_runtime_state(now);
  // An empty `address` clears one recorded earlier.
  state.network_state->ovalnet_ip = address;
  if (auto saved = manager.save_runtime_state(state); !saved) return tl::make_unexpected(std::move(saved.error()));
  return true;
}

}  // namespace kavrik
