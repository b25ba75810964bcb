// How the compute service reads and changes VM records: the caller context
// around store reads, the clock, the secret rule, and the per-VM record lock.
//
// Caller context: `db_get_vm` returns a VM's `secret` only while the calling
// thread's caller context is non-empty. The service sets it only through
// `with_caller_context`, immediately around synchronous store calls, so a
// value set for one request is never seen by another request or task that
// later runs on the same thread.
//
// Per-VM record lock: every read-modify-write of one VM record by this
// process (log lines, state changes, key and secret changes) holds the VM's
// record lock from its read to its save, so a log line written by a request
// can no longer undo a state that a background task stored a moment earlier.
// The lock is never held across a driver call, a guest command, a job
// request or another VM's lock; the code under it does only store reads and
// writes. Record locks are process-local (another process writing the same
// store is not covered).
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_compute_server/cloud/model.hpp>
#include <wexo/db/caller_context.hpp>
#include <wexo/db/error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

// Target of the compute service's log lines.
inline constexpr std::string_view kRpcLogTarget = "vorn_compute_server::cloud::server::rpc";
// The caller context of the service's own reads that must keep the secret.
inline constexpr std::string_view kInternalCallerContext = "__internal__";

using wexo::current_caller_context;
using wexo::with_caller_context;

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t now_secs() noexcept;

// The secret rule for one VM (see `secret_opens`): open when its stored
// secret is absent or empty; otherwise only the exact same, non-empty secret,
// compared in constant time.
[[nodiscard]] bool vm_visible_to_secret(const Vm& vm, std::string_view secret) noexcept;

// Reads VM `sid` under the caller context `secret` ("__internal__" when it is
// empty), so the VM comes back with its stored secret, and applies the
// secret rule. Errors: `NotFound` with the store error's text (for a missing
// VM "object not found: <sid>", for a malformed sid the sid parser's text);
// `NotFound` "VM not found or secret does not match" when the secret does
// not open the VM. The caller context is empty again afterwards.
[[nodiscard]] tl::expected<Vm, ServiceError> get_vm_authorized(const wexo::CloudDomain& store, std::string_view sid,
                                                               std::string_view secret);

// `db_get_vm` under the caller context "__internal__": the VM with its secret,
// ready to be changed and saved; the store's error unchanged.
[[nodiscard]] tl::expected<Vm, wexo::DbLoadError> get_vm_internal(const wexo::CloudDomain& store, std::string_view sid);

namespace detail {
struct VmRecordLockEntry;
}

// Holds the record lock of one VM id while alive. Move-only.
class VmRecordLock {
 public:
  VmRecordLock(VmRecordLock&&) noexcept = default;
  VmRecordLock& operator=(VmRecordLock&&) = delete;
  VmRecordLock(const VmRecordLock&) = delete;
  VmRecordLock& operator=(const VmRecordLock&) = delete;
  ~VmRecordLock();

 private:
  friend VmRecordLock lock_vm_record(std::string_view sid);
  explicit VmRecordLock(std::shared_ptr<detail::VmRecordLockEntry> entry);
  std::shared_ptr<detail::VmRecordLockEntry> entry_;
};

// Blocks until the record lock of VM `sid` (its id text) is free and takes
// it. Never take a second record lock while holding one.
[[nodiscard]] VmRecordLock lock_vm_record(std::string_view sid);

// A failed `update_vm_record`: which step failed and the store error's text.
struct VmUpdateError {
  enum class Step { Read, Save };
  Step step = Step::Read;
  std::string message;
};

// One serialised read-modify-write of VM `sid`: takes the record lock, reads
// the VM internally (secret kept), lets `change` edit it, saves the whole
// record and returns it as saved. `change` runs under the lock: it must not
// call the driver, run guest commands, submit jobs or take another lock.
[[nodiscard]] tl::expected<Vm, VmUpdateError> update_vm_record(wexo::CloudDomain& store, std::string_view sid,
                                                               const std::function<void(Vm&)>& change);

}  // namespace vorn_compute_server::cloud
