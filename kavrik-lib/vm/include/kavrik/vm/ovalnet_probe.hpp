// Asking a started VM's guest for its overlay address, apart from the start.
//
// The guest answers when it likes (up to `StartOptions::probe_attempts`
// attempts, `probe_interval` apart, each command bounded by `probe_timeout`:
// about two minutes for a guest that never answers), so the probe needs no
// manager: a caller that serialises the manager behind a lock starts the VM
// with `StartOptions::probe_ovalnet_ip` off, takes the target under its lock,
// probes without it and takes it again only for `record_ovalnet_ip`.
// `VmManager::start` with the probe on runs these same three steps itself.
//
// `probe_ovalnet_ip` runs, per attempt, "ip -6 -o addr show dev ovalnet scope
// global" and then "cat /proc/net/if_inet6" in the guest (captured, bounded;
// start.hpp reads their output, accepting only a usable address), logs
// DEBUG "Ovalnet IP probe attempt failed, retrying" after each failed
// attempt, INFO "Ovalnet IP detected" (`vm_id`, `ovalnet_ip`) when one
// answers and WARN "Could not detect ovalnet IP after retries" when none
// does (target kavrik_lib::vm::manager).
//
// `record_ovalnet_ip` takes the VM's lock (`VmManager::lock_vm`), reads the
// VM's state afresh and saves the probe's answer as
// `network_state.ovalnet_ip` (none clears an address recorded before) only
// while the VM is still in the probed run: running, with the
// same process and start time. A VM stopped, restarted or removed meanwhile
// keeps its newer state (or stays gone) and the answer is dropped (false).
// Errors: the save's, and the lookup's but for an unknown VM.
//
// Thread-safety: `ovalnet_probe_target` and `probe_ovalnet_ip` touch no
// manager and may run on any thread; `record_ovalnet_ip` uses the manager
// like every other operation of it.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/utils/time.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace kavrik {

// One run of a VM, as the probe asks it and its answer is recorded.
struct OvalnetProbeTarget {
  std::string vm_id;
  std::string socket;  // the guest's exec socket, "<state_dir>/vsock.sock"
  std::int32_t vmm_pid = 0;
  std::optional<UtcTime> started_at;
};

// The target of a running overlay-network VM that has a state directory;
// none for any other VM (there is nothing to ask).
[[nodiscard]] std::optional<OvalnetProbeTarget> ovalnet_probe_target(const RuntimeState& state);

// The guest's usable overlay address, or none after the last attempt.
[[nodiscard]] std::optional<std::string> probe_ovalnet_ip(const OvalnetProbeTarget& target,
                                                          const StartOptions& options);

// Saves the answer while the VM is still in the probed run; whether it did.
[[nodiscard]] tl::expected<bool, Error> record_ovalnet_ip(VmManager& manager, const OvalnetProbeTarget& target,
                                                          const std::optional<std::string>& address);

}  // namespace kavrik
