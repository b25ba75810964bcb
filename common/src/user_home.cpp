/*
 * Works out where the VM manager keeps its files, and splits peer lists. vm_manager_home tries
 * environment variables first, then the password database, then a fixed path. Environment and
 * database come in as parameters, so a caller can replace both; system_user_database() gives the
 * one backed by the system.
 */
#include "vorn_common/user_home.hpp"

#include "vorn_common/text.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vorn_common {

// Placeholder addresses from the documentation ranges: an operator sets the
// real bootstrap peers of the overlay network with DREL_OVALNET_PEERS.
const std::string_view kBuiltinOvalnetPeers =
    "tcp://198.51.100.11:9651,tcp://198.51.100.12:9651,tcp://198.51.100.13:9651,"
    "tcp://198.51.100.14:9651,tcp://198.51.100.15:9651,tcp://203.0.113.21:9651,"
    "tcp://203.0.113.22:9651,tcp://203.0.113.23:9651,tcp://203.0.113.24:9651,"
    "tcp://203.0.113.25:9651";

std::vector<std::string> split_peer_list(std::string_view text) {
  std::vector<std::string> out;
  for (const auto piece : text::split_at(text, ',')) {
    // Empty pieces are skipped, so "a,,b," gives "a" and "b". Blanks around a peer stay.
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

namespace {

class SystemUsers final : public UserDatabase {
 public:
  std::optional<std::string> home_of_user(const std::string& name) const override {
    return lookup([&](passwd* pw, char* buf, std::size_t len, passwd** res) {
      return ::getpwnam_r(name.c_str(), pw, buf, len, res);
    });
  }
  std::optional<std::string> home_of_current_user() const override {
    // The real user id, not the effective one, decides whose home this is.
    const uid_t uid = ::getuid();
    return lookup(
        [&](passwd* pw, char* buf, std::size_t len, passwd** res) { return ::getpwuid_r(uid, pw, buf, len, res); });
  }

 private:
  template <class F>
  static std::optional<std::string> lookup(F&& query) {
    // The strings of the entry are stored in this buffer. On ERANGE it doubles from 4096 bytes up
    // to 1 MiB; if that is still too small, the lookup gives nullopt.
    std::vector<char> buf(4096);
    for (;;) {
      passwd pw{};
      passwd* res = nullptr;
      int rc = query(&pw, buf.data(), buf.size(), &res);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      // An unknown user is no error to these calls: they return 0 and leave `res` null. An empty
      // home directory counts as none.
      if (rc != 0 || !res || !res->pw_dir || !*res->pw_dir) return std::nullopt;
      // Copied out, as `pw_dir` points into `buf`, which ends with this call.
      return std::string(res->pw_dir);
    }
  }
};

std::string join(const std::string& base, const char* leaf) { return (std::filesystem::path(base) / leaf).string(); }

}  // namespace

const UserDatabase& system_user_database() {
  static const SystemUsers users;
  return users;
}

std::string user_home_dir(const UserDatabase& users, const std::string& name) {
  if (auto home = users.home_of_user(name)) return *home;
  // Without a database entry the home is assumed by convention: "/home/alice" for "alice".
  return join("/home", name.c_str());
}

std::string vm_manager_home(const EnvLookup& env, const UserDatabase& users) {
  // Taken as it is, with no ".kavrik" added, unlike the homes below.
  if (auto v = env_text(env, "KAVRIK_HOME")) return *v;
  // Checked before HOME, which under sudo or doas may be root's: the files belong in the home of
  // the user who ran the command.
  for (const char* var : {"SUDO_USER", "DOAS_USER"}) {
    if (auto user = env_text(env, var)) return join(user_home_dir(users, *user), ".kavrik");
  }
  // Any non-empty HOME, UTF-8 or not: it is only a path here.
  if (auto home = env("HOME"); home && !home->empty()) return join(*home, ".kavrik");
  if (auto home = users.home_of_current_user()) return join(*home, ".kavrik");
  return "/root/.kavrik";
}

}  // namespace vorn_common
