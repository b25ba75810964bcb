/*
 * Keeps Podman in tests away from the machine's own containers. One part writes configuration
 * beneath a given root and returns the environment that points to it; the other hides the system's
 * container directory under an empty tmpfs for as long as an object lives.
 */
#include "vorn_test_support/podman.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vorn_test_support {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace

// This process's environment is left alone: the returned variables take effect only for a command
// that is given them. The root has to outlive such commands, since the variables and the
// configuration hold paths beneath it.
std::map<std::string, std::string> isolated_podman_env(const fs::path& root) {
  fs::create_directories(root / "config");
  for (const char* d : {"home", "xdg-run", "tmp"}) fs::create_directories(root / d);
  write_text(root / "config/storage.conf", "[storage]\ndriver = \"vfs\"\nrunroot = \"" + (root / "run").string() +
                                               "\"\ngraphroot = \"" + (root / "storage").string() + "\"\n");
  write_text(root / "config/containers.conf",
             "[engine]\ntmp_dir = \"" + (root / "libpod").string() + "\"\nevents_logger = \"none\"\n" +
                 "volume_path = \"" + (root / "volumes").string() + "\"\nstatic_dir = \"" + (root / "static").string() +
                 "\"\n[network]\nnetwork_config_dir = \"" + (root / "networks").string() + "\"\n");
  write_text(root / "config/registries.conf", "");
  return {
      {"CONTAINERS_STORAGE_CONF", (root / "config/storage.conf").string()},
      {"CONTAINERS_CONF", (root / "config/containers.conf").string()},
      {"CONTAINERS_REGISTRIES_CONF", (root / "config/registries.conf").string()},
      {"XDG_CONFIG_HOME", (root / "home/.config").string()},
      {"XDG_DATA_HOME", (root / "home/.local/share").string()},
      {"XDG_CACHE_HOME", (root / "home/.cache").string()},
      {"XDG_RUNTIME_DIR", (root / "xdg-run").string()},
      {"TMPDIR", (root / "tmp").string()},
  };
}

// A mount needs an existing directory, hence the fallback to the parent, which then hides all of
// /var/lib. The tmpfs covers the path for every process in this mount namespace.
PodmanCacheShadow::PodmanCacheShadow()
    : path_(fs::exists("/var/lib/containers") ? fs::path("/var/lib/containers") : fs::path("/var/lib")) {
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=0700") == 0;
  if (!mounted_) ADD_FAILURE() << "tmpfs over " << path_ << ": " << std::strerror(errno);
}

PodmanCacheShadow::~PodmanCacheShadow() {
  // Skipped if the constructor's mount failed, so a mount made by someone else is not removed.
  // MNT_DETACH works even while files there are open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace vorn_test_support
