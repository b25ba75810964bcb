/*
 * Keeps SSH key lists per secret, puts keys into running VMs and moves VMs from one secret to
 * another. Key lists live in records found by the hash of the secret, and set_ssh_keys and
 * migrate_secret change them only under the handler's key_store_lock. Injection saves the keys in
 * the VM record first, then talks to the guest, then logs the outcome. Migration changes the VMs
 * one by one before it moves the key store.
 */
#include "vorn_compute_server/cloud/service/ssh_keys.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/secret.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"
#include "vorn_compute_server/cloud/service/vm_log.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/client_text.hpp>
#include <vorn_common/log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

namespace vorn_compute_server::cloud {

namespace vlog = vorn_common::log;

// Doubled braces are fmt's escape for literal ones, so counts of 2 and 0 give
// {"migrated_count":2,"failed_count":0}.
std::string migrate_secret_result_to_json(const MigrateSecretResult& result) {
  return fmt::format(R"({{"migrated_count":{},"failed_count":{}}})", result.migrated_count, result.failed_count);
}

// Scans the stored records and returns the first whose hash matches; a record that cannot be read
// is passed over. A caller that saves the result must hold key_store_lock from this lookup to the
// save.
std::optional<SshKeyStore> find_ssh_key_store(const wexo::CloudDomain& store, std::string_view secret_hash) {
  for (const auto& sid : wexo::db_list_ssh_key_store(store)) {
    auto found = wexo::db_get_ssh_key_store(store, sid);
    if (found && found->secret_hash == secret_hash) return std::move(*found);
  }
  return std::nullopt;
}

std::vector<Vm> load_listed_vms(const std::vector<std::string>& ids, const wexo::CloudDomain& store,
                                std::string_view secret) {
  std::vector<Vm> out;
  for (const auto& id : ids) {
    auto vm = get_vm_internal(store, id);
    // An absent secret counts as empty, so asking for "" selects the open VMs. secret_opens would
    // not do here, since it lets open VMs match any secret.
    if (vm && secrets_equal(vm->secret.value_or(std::string()), secret)) out.push_back(std::move(*vm));
  }
  return out;
}

tl::expected<std::string, ServiceError> get_ssh_keys(ComputeServiceHandler& handler, std::string_view secret) {
  // set_ssh_keys refuses the empty secret, so there is nothing to look up.
  if (secret.empty()) return std::string("[]");
  auto found = find_ssh_key_store(*handler.store, hash_secret(secret));
  if (!found) return std::string("[]");
  auto text = ssh_key_entries_to_json(found->keys);
  if (!text) return tl::make_unexpected(ServiceError::internal(text.error()));
  return std::move(*text);
}

tl::expected<std::string, ServiceError> set_ssh_keys(ComputeServiceHandler& handler, std::string_view secret,
                                                     std::string_view keys_json) {
  if (secret.empty()) return tl::make_unexpected(ServiceError::invalid_input("Secret is required to store SSH keys"));
  // Parsed before the lock is taken, so a long list does not hold up other writers.
  auto keys = parse_key_list_json(keys_json);
  if (!keys) return tl::make_unexpected(ServiceError::invalid_input("Invalid keys JSON: " + keys.error()));

  auto& store = *handler.store;
  std::string hash = hash_secret(secret);
  // Held from lookup to save. Otherwise two first writes for one secret could both find nothing
  // and create two stores.
  std::lock_guard writing(handler.key_store_lock);
  // A caller who has gone (while the list was read, or while it waited for
  // the lock) asked for nothing more: nothing is stored for it.
  if (vorn_common::client_text::caller_gone()) {
    return tl::make_unexpected(ServiceError::invalid_input(std::string(vorn_common::client_text::kCallerGone)));
  }
  // An existing record keeps its sid and creation time; its key list is replaced as a whole, not
  // merged.
  auto key_store = find_ssh_key_store(store, hash);
  if (!key_store) {
    key_store.emplace();
    key_store->secret_hash = hash;
    key_store->created_at = now_secs();
  }
  key_store->keys = std::move(*keys);
  key_store->updated_at = now_secs();
  if (auto saved = wexo::db_set_ssh_key_store(store, *key_store); !saved) {
    return tl::make_unexpected(ServiceError::internal(saved.error().display()));
  }
  auto text = ssh_key_entries_to_json(key_store->keys);
  if (!text) return tl::make_unexpected(ServiceError::internal(text.error()));
  return std::move(*text);
}

tl::expected<Vm, ServiceError> inject_ssh_keys_on_demand(ComputeServiceHandler& handler, std::string_view sid,
                                                         const std::vector<std::string>& keys,
                                                         std::string_view secret) {
  auto& store = *handler.store;
  std::optional<std::string> hypervisor_id;
  {
    // The lock covers only the read, the check and the save. It ends with this block, so the slow
    // exchange with the guest does not block other changes to the record.
    auto lock = lock_vm_record(sid);
    auto vm = get_vm_authorized(store, sid, secret);
    if (!vm) return vm;
    vm->ssh_keys = keys;
    vm->updated_at = now_secs();
    if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
      return tl::make_unexpected(ServiceError::internal(saved.error().display()));
    }
    // The state decides, not the id: a stopped VM that still has a hypervisor id gets its keys
    // stored but not injected.
    if (vm->state == VmState::Running) hypervisor_id = vm->hypervisor_id;
  }
  if (hypervisor_id) {
    // A failed injection is logged as the failure it is, never as a success.
    // The caller who hangs up ends the exchange with the guest.
    GuestSettings settings = handler.guest;
    // Set on a copy, so one request's token does not end up in the settings shared through the
    // handler.
    settings.cancel = vorn_common::CancelToken::current();
    const GuestOutcome outcome = inject_ssh_keys(*hypervisor_id, keys, settings);
    if (outcome.kind == GuestOutcome::Kind::Failed || outcome.kind == GuestOutcome::Kind::Stopped) {
      vm_log(store, sid, fmt::format("Failed to inject {} SSH key(s) on demand: {}", keys.size(), outcome.detail));
    } else {
      vm_log(store, sid, fmt::format("Injected {} SSH key(s) on demand", keys.size()));
    }
  }
  // Read again so that the reply includes the log line just written.
  auto vm = wexo::db_get_vm(store, sid);
  if (!vm) return tl::make_unexpected(ServiceError::internal(vm.error().display()));
  return std::move(*vm);
}

tl::expected<MigrateSecretResult, ServiceError> migrate_secret(ComputeServiceHandler& handler,
                                                               std::string_view old_secret,
                                                               std::string_view new_secret) {
  if (new_secret.empty()) return tl::make_unexpected(ServiceError::invalid_input("New secret must not be empty"));
  // An empty old secret is allowed: it claims the VMs that have none.
  if (secrets_equal(new_secret, old_secret)) {
    return tl::make_unexpected(ServiceError::invalid_input("New secret must differ from old secret"));
  }
  auto& store = *handler.store;
  auto ids = with_caller_context(std::string(kInternalCallerContext), [&] { return wexo::db_list_vm(store); });
  auto vms = load_listed_vms(ids, store, old_secret);
  // Returning here also leaves the key store alone, so a secret with keys but no VMs is not moved.
  if (vms.empty()) return tl::make_unexpected(ServiceError::not_found("No VMs found with that secret"));

  MigrateSecretResult result;
  for (const auto& listed : vms) {
    std::string sid = wexo::sid_display(listed.sid);
    // Only the sid comes from the earlier copy; the fields are set on the record that
    // update_vm_record hands over. A failure is counted and the loop goes on, so some VMs may have
    // moved when others have not.
    auto moved = update_vm_record(store, sid, [&](Vm& vm) {
      vm.secret = std::string(new_secret);
      vm.updated_at = now_secs();
    });
    if (moved) {
      vlog::info(kRpcLogTarget, "migrate_secret: VM {} migrated", sid);
      ++result.migrated_count;
    } else {
      if (moved.error().step == VmUpdateError::Step::Read) {
        vlog::error(kRpcLogTarget, "migrate_secret: VM {} read failed: {}", sid, moved.error().message);
      } else {
        vlog::error(kRpcLogTarget, "migrate_secret: VM {} save failed: {}", sid, moved.error().message);
      }
      ++result.failed_count;
    }
  }

  std::lock_guard writing(handler.key_store_lock);
  // Moving the store means rewriting its hash; the record and its keys stay. The counts in the
  // result cover VMs only, so a failure here shows up in the log alone.
  if (auto key_store = find_ssh_key_store(store, hash_secret(old_secret))) {
    key_store->secret_hash = hash_secret(new_secret);
    key_store->updated_at = now_secs();
    if (auto saved = wexo::db_set_ssh_key_store(store, *key_store); saved) {
      vlog::info(kRpcLogTarget, "migrate_secret: SSH key store migrated");
    } else {
      vlog::error(kRpcLogTarget, "migrate_secret: SSH key store migration failed: {}", saved.error().display());
    }
  }
  return result;
}

}  // namespace vorn_compute_server::cloud
