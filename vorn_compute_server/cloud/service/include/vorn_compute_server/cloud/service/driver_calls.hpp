// How many requests for one VM may be inside hypervisor-driver calls at once.
//
// An operation on a VM waits while that VM is busy with a long step of its
// own (a start whose hypervisor is slow to answer, another process's work
// on it), which can take minutes. A request that waits in the driver holds
// a thread of the blocking pool (one whose waits are deferred holds none
// while it waits, see below); without a bound, a burst of them takes every
// thread, and requests that need only the store go unanswered too; and a
// burst of deferred ones would hold memory and connections without end.
//
// So a request takes a ticket of its VM (`kDefaultPerVm` per VM, keyed by the
// hypervisor id) before its first driver call and keeps it to its end; a
// guest command (`vm_exec`) keeps it only while the driver looks the guest
// up, since the command itself waits on its guest alone and is bounded by
// its own slots (guest_commands.hpp). With all of the VM's tickets out, the
// request fails at once with `Internal` "VM <sid> is busy: too many
// operations waiting for it", before it has changed anything. The tickets
// are each VM's own, like its guest-command slots (per_vm_limit.hpp): the
// requests waiting for one VM never refuse another VM's, and the node's
// total follows the number of its VMs. A wait ends when its caller leaves:
// the driver's waits for a VM poll the request's cancellation (the calling
// thread's current `vorn_common::CancelToken`), so the ticket of a caller
// that went away comes back at once. A request whose waits are deferred
// (dispatch.hpp, `run_deferring`: it waits for its VM on a timer, holding no
// thread, and runs again once the VM is free) keeps its tickets from its
// first run to its answer in its `KeptTickets`: while it waits between runs
// it still counts toward its VM's bound, and its later runs take none anew.
// Requests that need only the store take
// none and so always find threads. Background tasks (deploy, start, stop,
// restart, job monitors) take none either: they may wait for the driver, and
// are never refused (background.hpp bounds them per VM, and the in-process
// ones share the node's places for heavy steps with the deletions).
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/per_vm_limit.hpp"
#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/wait_deferral.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_compute_server::cloud {

// The refusal of a request for VM `sid` while all of its tickets are out.
[[nodiscard]] inline ServiceError vm_busy(std::string_view sid) {
  return ServiceError::internal("VM " + std::string(sid) + " is busy: too many operations waiting for it");
}

// Whether the request this thread serves was given up (its caller went away,
// or the server stops).
[[nodiscard]] inline bool request_abandoned() {
  const auto* token = vorn_common::CancelToken::current();
  return token != nullptr && token->cancelled();
}

// Whether the request this thread serves was given up because the server
// stops: its caller may still be there to read the answer.
[[nodiscard]] inline bool server_stopping() {
  const auto* token = vorn_common::CancelToken::current();
  return token != nullptr && token->ancestor_cancelled();
}

// Whether the request this thread serves gave a wait for its VM up, to run
// again once the VM is free (vorn_common/wait_deferral.hpp): what it has
// done since counts for nothing, and it should end at once.
[[nodiscard]] inline bool wait_deferred() {
  const auto* deferral = vorn_common::WaitDeferral::current();
  return deferral != nullptr && deferral->deferred();
}

// The tickets of one request across its runs (see above); they are given
// back when it is destroyed or `release`d.
class KeptTickets {
 public:
  KeptTickets() = default;
  KeptTickets(const KeptTickets&) = delete;
  KeptTickets& operator=(const KeptTickets&) = delete;

  void release() { held_.clear(); }

  // Makes `kept` the calling thread's current one for its lifetime.
  class Scope {
   public:
    explicit Scope(KeptTickets& kept) noexcept : previous_(std::exchange(slot(), &kept)) {}
    ~Scope() { slot() = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    KeptTickets* previous_;
  };
  [[nodiscard]] static KeptTickets* current() noexcept { return slot(); }

 private:
  friend class DriverCallLimit;
  static KeptTickets*& slot() noexcept {
    thread_local KeptTickets* current = nullptr;
    return current;
  }
  std::map<std::string, PerVmLimit::Slot, std::less<>> held_;
};

class DriverCallLimit {
 public:
  // Room for each of a VM's guest commands to look its guest up at once
  // (guest_commands.hpp: 8) and for a few other requests beside them (a
  // status asked while a deletion waits); more are a burst from callers
  // that will not wait for the answer.
  static constexpr std::size_t kDefaultPerVm = 12;

  using Ticket = PerVmLimit::Slot;

  explicit DriverCallLimit(std::size_t per_vm = kDefaultPerVm) : tickets_(per_vm, std::string()) {}
  DriverCallLimit(const DriverCallLimit&) = delete;
  DriverCallLimit& operator=(const DriverCallLimit&) = delete;

  // A ticket for a request on hypervisor VM `hid`, whose record is `sid`;
  // the refusal (`vm_busy(sid)`) when all of that VM's tickets are out.
  // Under a current `KeptTickets`, the ticket stays there (once per VM) and
  // an empty one stands for it.
  [[nodiscard]] tl::expected<Ticket, ServiceError> try_take(const std::string& hid, std::string_view sid) {
    auto* kept = KeptTickets::current();
    if (kept != nullptr && kept->held_.find(hid) != kept->held_.end()) return Ticket();
    auto ticket = tickets_.take(hid);
    if (!ticket) return tl::make_unexpected(vm_busy(sid));
    if (kept == nullptr) return std::move(*ticket);
    kept->held_.emplace(hid, std::move(*ticket));
    return Ticket();
  }

  // Tickets out on the node, and in one VM.
  [[nodiscard]] std::size_t taken() const { return tickets_.running(); }
  [[nodiscard]] std::size_t taken_in(const std::string& hid) const { return tickets_.running_in(hid); }

 private:
  PerVmLimit tickets_;
};

}  // namespace vorn_compute_server::cloud
