// Secrets and SSH key stores: `computeservice.get_ssh_keys`, `set_ssh_keys`
// and `migrate_secret`, and the key-store look-up used by deployment.
//
// A key store (`SshKeyStore`) holds the SSH keys of one secret and is found
// by `hash_secret` of that secret; it never holds the secret itself.
//
// - `get_ssh_keys`: the compact key-list JSON text of the secret's store;
//   "[]" for an empty secret or a secret without a store.
// - `set_ssh_keys`: replaces the secret's whole key list with `keys_json`
//   (creating the store on first use) and returns the stored list's JSON
//   text. Errors: `InvalidInput` "Secret is required to store SSH keys",
//   `InvalidInput` "Invalid keys JSON: <reader's message>" (a list beyond
//   the client-text door's bounds or charge included), `Internal` with the
//   store error's text. A request whose caller has gone stores nothing.
// - `migrate_secret`: moves every VM whose stored secret equals `old_secret`
//   (absent counts as empty; constant-time comparison) and the old secret's
//   key store to `new_secret`; per-VM failures are logged and counted, the
//   key store's outcome only logged. Errors: `InvalidInput` "New secret must
//   not be empty", `InvalidInput` "New secret must differ from old secret",
//   `NotFound` "No VMs found with that secret" (key store untouched).
// - `inject_ssh_keys_on_demand` (`computeservice.inject_ssh_keys`): under the
//   access rule, replaces the VM's `ssh_keys` with `keys` (order, duplicates
//   and empty strings kept) and saves it; when the VM is running and has a
//   hypervisor id, appends the keys in the guest (blocking for the guest
//   routine's attempts, outside any lock) and logs "Injected <n> SSH key(s)
//   on demand" in the VM's log whatever the guest's outcome. Returns the VM
//   read again without its secret. Errors: those of `get_vm_authorized`;
//   `Internal` with the store error's text when the save or the final read
//   fails.
//
// Locking: key-store writes (look-up, change, save) are serialised by the
// handler's key-store lock, so two first `set_ssh_keys` of one secret store
// one key store; each VM change is one read-modify-write under the VM's
// record lock.
//
// Thread-safety: any number of calls at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_compute_server/cloud/model.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

struct MigrateSecretResult {
  std::uint32_t migrated_count = 0;
  std::uint32_t failed_count = 0;
  bool operator==(const MigrateSecretResult&) const = default;
};

// {"migrated_count":<n>,"failed_count":<m>}
[[nodiscard]] std::string migrate_secret_result_to_json(const MigrateSecretResult& result);

// The first readable key store, in listing order, whose `secret_hash` is
// `secret_hash` byte for byte; unreadable stores are skipped. Never fails.
[[nodiscard]] std::optional<SshKeyStore> find_ssh_key_store(const wexo::CloudDomain& store,
                                                            std::string_view secret_hash);

// Reads the key-list JSON a client sends: a JSON array, surrounded by nothing
// but whitespace, of entries {"label","value"[,"enabled"]} (other members
// skipped, a repeated member an error) or [label, value[, enabled]].
// The error is the reader's message. It is read through the client-text door
// (vorn_common/client_text.hpp): at most 128 levels deep and 2^20 values,
// members and keys, charged to the request before it is read, in time
// linear in its length.
[[nodiscard]] tl::expected<std::vector<SshKeyEntry>, std::string> parse_key_list_json(std::string_view text);

// The VMs among `ids` (in that order) that can be read and whose stored
// secret (absent = empty) equals `secret`. Reads keep the stored secrets.
[[nodiscard]] std::vector<Vm> load_listed_vms(const std::vector<std::string>& ids, const wexo::CloudDomain& store,
                                              std::string_view secret);

[[nodiscard]] tl::expected<std::string, ServiceError> get_ssh_keys(ComputeServiceHandler& handler,
                                                                   std::string_view secret);
[[nodiscard]] tl::expected<std::string, ServiceError> set_ssh_keys(ComputeServiceHandler& handler,
                                                                   std::string_view secret, std::string_view keys_json);
[[nodiscard]] tl::expected<Vm, ServiceError> inject_ssh_keys_on_demand(ComputeServiceHandler& handler,
                                                                       std::string_view sid,
                                                                       const std::vector<std::string>& keys,
                                                                       std::string_view secret);
[[nodiscard]] tl::expected<MigrateSecretResult, ServiceError> migrate_secret(ComputeServiceHandler& handler,
                                                                             std::string_view old_secret,
                                                                             std::string_view new_secret);

}  // namespace vorn_compute_server::cloud
