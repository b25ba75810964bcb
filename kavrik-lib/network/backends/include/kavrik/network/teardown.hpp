// Removing a VM's host network when it stops, is found dead, fails after
// launch or is removed.
//
// `teardown_network` does nothing for mode none; otherwise it builds the
// backend of the VM's mode and tears down with the VM id, the configured
// port forwards and the address of the saved network state (no address: no
// forward is removed). A backend error becomes `NetworkError` with its text
// (the backends never fail, so in practice it succeeds). Callers log a
// failure as a warning and go on.
//
// With `all_states` (the VM manager's map), a TAP device whose name a
// created or running VM with another id also derives (ids sharing their
// first 8 characters) is left alone: it is that VM's device.
//
// `ops` defaults to `local_network_ops()`. Blocking; takes no lock.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/network/allocate.hpp"
#include "kavrik/network/host_ops.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

namespace kavrik {

[[nodiscard]] tl::expected<void, Error> teardown_network(const RuntimeState& state,
                                                         const RuntimeStateMap* all_states = nullptr,
                                                         const HostNetworkOps* ops = nullptr);

}  // namespace kavrik
