#include "vorn_test_support/flock_waiters.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vorn_test_support {

std::size_t flock_waiters(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  // "<major>:<minor>:<inode>"; the device is left out, since a file seen
  // through an overlay is locked on the inode beneath it.
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  std::size_t waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find(" -> ") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.size() > inode.size() && field.compare(field.size() - inode.size(), inode.size(), inode) == 0) {
        ++waiters;
        break;
      }
    }
  }
  return waiters;
}

}  // namespace vorn_test_support
