/*
 * Creates uniquely named directories under /tmp, removes them with their contents on destruction,
 * and keeps a process-wide list of the live ones.
 */
#include "vorn_test_support/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace vorn_test_support {
namespace {

std::mutex registry_mutex;
std::vector<std::filesystem::path> registry;

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
  std::lock_guard lock(registry_mutex);
  registry.push_back(path_);
}

TempDir::~TempDir() {
  {
    std::lock_guard lock(registry_mutex);
    // Taken off the list before the deletion, so live() doesn't return a directory that is being
    // removed.
    registry.erase(std::find(registry.begin(), registry.end(), path_));
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::filesystem::path> TempDir::live() {
  std::lock_guard lock(registry_mutex);
  return registry;
}

}  // namespace vorn_test_support
