/*
 * Finds programs and home directories on the host, with a value set in HostPaths winning over the
 * process's own environment. find_in_path goes by the form of the name: with a known working
 * directory, a name of two or more parts is tried as one path and skips the search path, while a
 * bare name is tried in each search path entry; both end at the fallbacks. A result that cannot be
 * had is an empty optional, except that expand_home_path gives its input back unchanged.
 */
#include "kavrik/storage/programs.hpp"

#include <vorn_common/utf8.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// An unset variable and one that is not valid UTF-8 look the same to the caller. An empty one
// comes back as an empty string, so callers test for that themselves.
std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !vorn_common::utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// An empty host.home still wins over HOME; "~/bin" then stays unexpanded.
std::optional<std::string> home_value(const HostPaths& host) {
  if (host.home) return host.home;
  return env_utf8("HOME");
}

std::optional<fs::path> passwd_home(const passwd* pw) {
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') return std::nullopt;
  return fs::path(pw->pw_dir);
}

std::optional<fs::path> home_of_user(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  // The strings of pw point into this buffer, so passwd_home copies the directory out while it is
  // alive. An entry too large for it makes the call fail, and the /home guess is tried.
  std::string buffer(16384, '\0');
  if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0) {
    if (auto h = passwd_home(found)) return h;
  }
  std::error_code ec;
  const fs::path guess = fs::path("/home") / user;
  if (fs::is_directory(guess, ec)) return guess;
  return std::nullopt;
}

std::optional<fs::path> working_dir(const HostPaths& host) {
  if (host.working_dir) return host.working_dir;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<fs::path> is_executable_file(const fs::path& path) {
  const std::string& text = path.native();
  // stat reads only up to the first NUL, so "x\0y" would be tested as "x" and returned as
  // something else.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // access tests the real user id, not the effective one.
  if (::access(text.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

fs::path expand_home_path(std::string_view path, const HostPaths& host) {
  if (!(path == "~" || path.substr(0, 2) == "~/")) return fs::path(path);
  auto home = home_value(host);
  if (!home || home->empty()) return fs::path(path);
  fs::path out(*home);
  // relative_path matters for "~//bin": the rest is "/bin", and appending an absolute path would
  // replace the home directory.
  if (path.size() > 2) out /= fs::path(path.substr(2)).relative_path();
  return out;
}

std::optional<fs::path> find_in_path(std::string_view name, const std::vector<fs::path>& fallbacks,
                                     const HostPaths& host) {
  const auto cwd = working_dir(host);
  const fs::path as_path(name);
  // "/tool" has two parts ("/" and "tool") and so does "./tool"; "tool" has one.
  const bool is_path = std::distance(as_path.begin(), as_path.end()) >= 2;
  if (cwd && is_path) {
    fs::path candidate = as_path;
    if (!as_path.is_absolute()) {
      fs::path rel;
      auto it = as_path.begin();
      if (*it == ".") ++it;
      for (; it != as_path.end(); ++it) rel /= *it;
      candidate = *cwd / rel;
    }
    if (auto ok = is_executable_file(candidate)) {
      return fs::path(vorn_common::utf8::make_valid(ok->string()));
    }
  } else {
    std::optional<std::string> search = host.search_path;
    if (!search) {
      if (const char* p = std::getenv("PATH")) search = std::string(p);
    }
    if (search) {
      std::size_t pos = 0;
      while (true) {
        const std::size_t colon = search->find(':', pos);
        // For ":/usr/bin" the first colon is at 0, which gives an empty entry, and the next round
        // starts at 1 with "/usr/bin".
        const std::string_view entry =
            std::string_view(*search).substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        fs::path dir = expand_home_path(entry, host);
        fs::path candidate = dir / std::string(name);
        // An empty entry stands for the working directory. Without one in host the name stays
        // relative, for the system to resolve.
        if (entry.empty()) candidate = host.working_dir ? *host.working_dir / std::string(name) : fs::path(name);
        if (auto ok = is_executable_file(candidate)) {
          return fs::path(vorn_common::utf8::make_valid(ok->string()));
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
      }
    }
  }
  for (const auto& f : fallbacks) {
    if (path_exists(f)) return f;
  }
  return std::nullopt;
}

std::optional<fs::path> invoking_user_home(const HostPaths& host) {
  // These come before HOME, which under sudo may be root's rather than the invoking user's.
  std::optional<std::string> user = env_utf8("SUDO_USER");
  if (!user) user = env_utf8("DOAS_USER");
  if (user) {
    if (auto h = home_of_user(*user)) return h;
  }
  if (auto home = home_value(host); home && !home->empty()) return fs::path(*home);
  passwd pw{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0) return passwd_home(found);
  return std::nullopt;
}

}  // namespace kavrik
