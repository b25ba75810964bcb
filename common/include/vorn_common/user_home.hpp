// Where the VM-manager home lies and whose home directory that is, shared by
// the daemon (which places the home at start-up) and the VM-manager library:
// the system user database behind a small interface, the home of a named
// user, the VM-manager home chosen from the environment, and the built-in
// overlay-network peers.
//
// Thread-safety: `system_user_database()` is stateless (getpwnam_r,
// getpwuid_r) and safe everywhere; the functions are pure over their inputs.
#pragma once

#include "vorn_common/env.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common {

// The built-in overlay peers, in order, as one comma-separated text.
extern const std::string_view kBuiltinOvalnetPeers;

// Cut at ',', empty pieces dropped, the rest kept exactly as written.
[[nodiscard]] std::vector<std::string> split_peer_list(std::string_view text);

// The system user database, replaceable in tests.
class UserDatabase {
 public:
  virtual ~UserDatabase() = default;
  [[nodiscard]] virtual std::optional<std::string> home_of_user(const std::string& name) const = 0;
  [[nodiscard]] virtual std::optional<std::string> home_of_current_user() const = 0;
};
[[nodiscard]] const UserDatabase& system_user_database();

// The user's home from the database, else "/home" joined with the name.
[[nodiscard]] std::string user_home_dir(const UserDatabase& users, const std::string& name);

// The VM-manager home: KAVRIK_HOME as given; else ".kavrik" in the home of
// SUDO_USER, else of DOAS_USER, else of the current user (HOME when not
// empty, else the database entry of the process's user id, else "/root").
[[nodiscard]] std::string vm_manager_home(const EnvLookup& env, const UserDatabase& users);

}  // namespace vorn_common
