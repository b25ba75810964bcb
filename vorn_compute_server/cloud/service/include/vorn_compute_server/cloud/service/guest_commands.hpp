// How many guest commands (`vm_exec`) may run at once in one VM.
//
// A guest command lasts as long as its guest makes it (up to the exchange's
// time limit, or until its caller goes away: the exchange is then abandoned
// and its slot given back at once), and each one holds a thread of the
// runtime's waiting pool meanwhile (never one of the blocking pool that
// requests are served on). It keeps no driver-call ticket while it runs: a
// ticket covers only the driver's look-up of the guest (driver_calls.hpp),
// so that a guest that never answers cannot make the
// node refuse other VMs' requests as busy. These slots bound the commands
// instead, `kDefaultPerVm` in each VM and no bound of the node's own
// (per_vm_limit.hpp): one VM's commands never take another VM's place, and
// the node's worst case is that many waiting threads per VM. With no slot free
// in the VM the request fails at once, before the driver is asked, with
// `Internal` "guest commands busy: too many guest commands running in this
// VM".
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/per_vm_limit.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

inline constexpr std::string_view kGuestCommandsBusyInVm =
    "guest commands busy: too many guest commands running in this VM";

class GuestCommandLimit : public PerVmLimit {
 public:
  static constexpr std::size_t kDefaultPerVm = 8;
  // A VM's first commands, up to half its default slots, are served
  // promptly, never behind the burst of another VM's commands
  // (vm_console.hpp): a tenant who runs a few commands at a time is not held
  // up by one who fills every slot of many VMs.
  static constexpr std::size_t kPromptPerVm = kDefaultPerVm / 2;

  explicit GuestCommandLimit(std::size_t per_vm = kDefaultPerVm)
      : PerVmLimit(per_vm, std::string(kGuestCommandsBusyInVm)) {}
};

}  // namespace vorn_compute_server::cloud
