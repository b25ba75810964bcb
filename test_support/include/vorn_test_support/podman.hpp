// A podman that keeps every piece of state in a test's own directory.
//
//   vorn_test_support::PodmanCacheShadow shadow;            // in fresh namespaces
//   for (const auto& [k, v] : vorn_test_support::isolated_podman_env(dir / "podman")) ::setenv(...);
//   ... podman load / podman save ...
//
// `isolated_podman_env` writes the configuration files under `root` and
// returns the environment that points podman at them: storage with the vfs
// driver, run root and graph root, engine temporary, volume, static and
// network directories, registries (none), the XDG directories and TMPDIR.
// HOME is left alone (callers that run podman directly may point it at
// "<root>/home", which exists).
//
// Podman run as root still keeps a blob cache in /var/lib/containers
// whatever it is told: `PodmanCacheShadow` mounts a tmpfs over it (over
// /var/lib when it does not exist) for the object's lifetime. Needs root and
// a private mount namespace (run_in_fresh_namespaces); a failed mount is a
// test failure.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vorn_test_support {

[[nodiscard]] std::map<std::string, std::string> isolated_podman_env(const std::filesystem::path& root);

class PodmanCacheShadow {
 public:
  PodmanCacheShadow();
  ~PodmanCacheShadow();
  PodmanCacheShadow(const PodmanCacheShadow&) = delete;
  PodmanCacheShadow& operator=(const PodmanCacheShadow&) = delete;

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace vorn_test_support
