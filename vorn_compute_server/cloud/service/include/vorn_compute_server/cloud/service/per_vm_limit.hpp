// How many requests of one kind may run at once in one VM.
//
// Some requests last as long as a party the node does not control makes them
// (a guest command waits on its guest) or cost memory by the request (a
// console read). Each VM's allowance is its own: a VM whose requests fill it
// refuses only its own next one, never another VM's, so the node's total
// follows the number of its VMs. A slot is given back when it is destroyed,
// which the callers do as soon as their request ends or is abandoned (its
// caller went away).
//
// With no slot free in the VM, `try_take` fails at once with `Internal` and
// the limit's refusal text.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vorn_compute_server::cloud {

class PerVmLimit {
 public:
  PerVmLimit(std::size_t per_vm, std::string refusal) : per_vm_(per_vm), refusal_(std::move(refusal)) {}
  PerVmLimit(const PerVmLimit&) = delete;
  PerVmLimit& operator=(const PerVmLimit&) = delete;

  // One running request's place; given back when destroyed.
  class Slot {
   public:
    // A slot of no VM, standing for one held elsewhere (driver_calls.hpp).
    Slot() noexcept : limit_(nullptr) {}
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
    friend class PerVmLimit;
    Slot(PerVmLimit* limit, std::string vm) : limit_(limit), vm_(std::move(vm)) {}
    void give_back() {
      if (auto* limit = std::exchange(limit_, nullptr)) limit->give_back(vm_);
    }
    PerVmLimit* limit_;
    std::string vm_;
  };

  // A slot in VM `vm` (its hypervisor id), or the refusal.
  [[nodiscard]] tl::expected<Slot, ServiceError> try_take(const std::string& vm) {
    auto slot = take(vm);
    if (!slot) return tl::make_unexpected(ServiceError::internal(refusal_));
    return std::move(*slot);
  }

  // A slot in VM `vm`, or none when the VM has no slot free.
  [[nodiscard]] std::optional<Slot> take(const std::string& vm) {
    std::lock_guard guard(mutex_);
    std::size_t& in_vm = running_[vm];
    if (in_vm >= per_vm_) {
      if (in_vm == 0) running_.erase(vm);
      return std::nullopt;
    }
    ++in_vm;
    ++total_;
    return Slot(this, vm);
  }

  // Slots out in VM `vm` right now.
  [[nodiscard]] std::size_t running_in(const std::string& vm) const {
    std::lock_guard guard(mutex_);
    auto it = running_.find(vm);
    return it == running_.end() ? 0 : it->second;
  }

  // Slots out on the node right now.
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
  const std::string refusal_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> running_;  // VMs with slots out only
  std::size_t total_ = 0;
};

}  // namespace vorn_compute_server::cloud
