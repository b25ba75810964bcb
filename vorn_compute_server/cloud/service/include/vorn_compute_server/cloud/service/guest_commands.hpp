// How many guest commands (`vm_exec`) may run at once, per VM and on the node.
//
// A guest command lasts as long as its guest makes it (up to the exchange's
// time limit), and each one holds a thread of the blocking pool meanwhile. It
// keeps no driver-call ticket while it runs: a ticket covers only the wait
// for, and the hold of, the VM manager's lock (driver_calls.hpp), so that a
// guest that never answers cannot make the node refuse other VMs' requests as
// busy. These slots bound the commands instead: at most `per_vm` running in
// one VM, so that one VM's commands never take another VM's place, and at
// most `per_node` in all, which with the tickets stays well under the pool's
// 512 threads. With no slot free the request fails at once, before the driver
// is asked, with `Internal` "guest commands busy: ..." naming the bound.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_compute_server::cloud {

inline constexpr std::string_view kGuestCommandsBusyInVm =
    "guest commands busy: too many guest commands running in this VM";
inline constexpr std::string_view kGuestCommandsBusyOnNode =
    "guest commands busy: too many guest commands running on this node";

class GuestCommandLimit {
 public:
  static constexpr std::size_t kDefaultPerVm = 8;
  static constexpr std::size_t kDefaultPerNode = 64;

  explicit GuestCommandLimit(std::size_t per_vm = kDefaultPerVm, std::size_t per_node = kDefaultPerNode)
      : per_vm_(per_vm), per_node_(per_node) {}
  GuestCommandLimit(const GuestCommandLimit&) = delete;
  GuestCommandLimit& operator=(const GuestCommandLimit&) = delete;

  // One running guest command's place; given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)), vm_(std::move(other.vm_)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        give_back();
        limit_ = std::exchange(other.limit_, nullptr);
        vm_ = std::move(other.vm_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { give_back(); }

   private:
    friend class GuestCommandLimit;
    Slot(GuestCommandLimit* limit, std::string vm) : limit_(limit), vm_(std::move(vm)) {}
    void give_back() {
      if (auto* limit = std::exchange(limit_, nullptr)) limit->give_back(vm_);
    }
    GuestCommandLimit* limit_;
    std::string vm_;
  };

  // A slot for a command in VM `vm` (its hypervisor id), or the refusal.
  [[nodiscard]] tl::expected<Slot, ServiceError> try_take(const std::string& vm) {
    std::lock_guard guard(mutex_);
    std::size_t& in_vm = running_[vm];
    if (in_vm >= per_vm_ || total_ >= per_node_) {
      const bool vm_full = in_vm >= per_vm_;
      if (in_vm == 0) running_.erase(vm);
      return tl::make_unexpected(
          ServiceError::internal(std::string(vm_full ? kGuestCommandsBusyInVm : kGuestCommandsBusyOnNode)));
    }
    ++in_vm;
    ++total_;
    return Slot(this, vm);
  }

  [[nodiscard]] std::size_t running() const {
    std::lock_guard guard(mutex_);
    return total_;
  }

 private:
  void give_back(const std::string& vm) {
    std::lock_guard guard(mutex_);
    auto it = running_.find(vm);
    if (it != running_.end() && --it->second == 0) running_.erase(it);
    --total_;
  }

  const std::size_t per_vm_;
  const std::size_t per_node_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> running_;  // VMs with commands running only
  std::size_t total_ = 0;
};

}  // namespace vorn_compute_server::cloud
