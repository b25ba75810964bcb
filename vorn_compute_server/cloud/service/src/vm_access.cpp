/*
 * Reads VM records for callers and for the service itself, and changes them under a lock per VM
 * id. A caller's read must pass a secret check after the load; an internal read has none. An
 * update holds the lock across read, change and save, so two updates of one VM made this way
 * cannot lose each other's changes. Plain reads take no lock, and the locks live in this process's
 * memory, so they order only threads of this process.
 */
#include "vorn_compute_server/cloud/service/vm_access.hpp"

#include "vorn_compute_server/cloud/service/secret.hpp"

#include <wexo/db/store.hpp>

#include <chrono>
#include <condition_variable>
#include <map>

namespace vorn_compute_server::cloud {

std::uint64_t now_secs() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; without the test, -1 would turn into 18446744073709551615.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool vm_visible_to_secret(const Vm& vm, std::string_view secret) noexcept { return secret_opens(vm.secret, secret); }

tl::expected<Vm, ServiceError> get_vm_authorized(const wexo::CloudDomain& store, std::string_view sid,
                                                 std::string_view secret) {
  // An empty secret makes the load run in the internal caller's context; the secret check below
  // still decides whether the record is handed out.
  std::string context = secret.empty() ? std::string(kInternalCallerContext) : std::string(secret);
  auto vm = with_caller_context(std::move(context), [&] { return wexo::db_get_vm(store, sid); });
  if (!vm) return tl::make_unexpected(ServiceError::not_found(vm.error().display()));
  if (!vm_visible_to_secret(*vm, secret)) {
    return tl::make_unexpected(ServiceError::not_found("VM not found or secret does not match"));
  }
  return std::move(*vm);
}

tl::expected<Vm, wexo::DbLoadError> get_vm_internal(const wexo::CloudDomain& store, std::string_view sid) {
  return with_caller_context(std::string(kInternalCallerContext), [&] { return wexo::db_get_vm(store, sid); });
}

// The table keeps one entry per VM id that some thread holds or waits for;
// the last user removes it, so the table does not grow with every VM ever seen.
namespace detail {
struct VmRecordLockEntry {
  // Kept here so that the last user can erase the entry by its key.
  std::string sid;
  bool held = false;
  std::size_t users = 0;  // holders and waiters
  std::condition_variable released;
};
}  // namespace detail

namespace {

struct LockTable {
  std::mutex mutex;
  // `std::less<>` lets `find` take a string_view without building a string.
  std::map<std::string, std::shared_ptr<detail::VmRecordLockEntry>, std::less<>> entries;
};

LockTable& lock_table() {
  static LockTable table;
  return table;
}

}  // namespace

// Adopts an entry that `lock_vm_record` has already marked as held and counted.
VmRecordLock::VmRecordLock(std::shared_ptr<detail::VmRecordLockEntry> entry) : entry_(std::move(entry)) {}

VmRecordLock::~VmRecordLock() {
  if (!entry_) return;
  auto& table = lock_table();
  std::lock_guard guard(table.mutex);
  entry_->held = false;
  // With one holder and two waiters `users` is 3: the release leaves 2 and wakes one waiter. At 0
  // nobody waits, so the entry can go; `entry_` still owns it, which keeps the key valid during
  // the erase.
  if (--entry_->users == 0) {
    table.entries.erase(entry_->sid);
  } else {
    entry_->released.notify_one();
  }
}

VmRecordLock lock_vm_record(std::string_view sid) {
  auto& table = lock_table();
  std::unique_lock guard(table.mutex);
  auto it = table.entries.find(sid);
  if (it == table.entries.end()) {
    auto entry = std::make_shared<detail::VmRecordLockEntry>();
    entry->sid = std::string(sid);
    it = table.entries.emplace(entry->sid, std::move(entry)).first;
  }
  std::shared_ptr<detail::VmRecordLockEntry> entry = it->second;
  // Counted before waiting. Otherwise the holder's release could erase the entry under a waiter,
  // and a later thread would create a second entry and hold the same VM at the same time.
  ++entry->users;
  // The wait gives up the table's mutex, so locks of other VMs can be taken and released
  // meanwhile.
  entry->released.wait(guard, [&] { return !entry->held; });
  entry->held = true;
  return VmRecordLock(std::move(entry));
}

tl::expected<Vm, VmUpdateError> update_vm_record(wexo::CloudDomain& store, std::string_view sid,
                                                 const std::function<void(Vm&)>& change) {
  auto lock = lock_vm_record(sid);
  auto vm = get_vm_internal(store, sid);
  if (!vm) return tl::make_unexpected(VmUpdateError{VmUpdateError::Step::Read, vm.error().display()});
  // Runs with the lock held, so `change` must not update the same VM again: the lock is not
  // recursive and the thread would wait for itself.
  change(*vm);
  // When the save fails the changed copy is dropped, and `Step` tells the caller which half went
  // wrong.
  if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
    return tl::make_unexpected(VmUpdateError{VmUpdateError::Step::Save, saved.error().display()});
  }
  return std::move(*vm);
}

}  // namespace vorn_compute_server::cloud
