/*
 * Parses this process's mount table and looks up the filesystem type at a path.
 */
#include "vorn_test_support/mounts.hpp"

#include <fstream>
#include <sstream>

namespace vorn_test_support {

std::vector<MountEntry> read_mounts() {
  std::vector<MountEntry> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "id parent major:minor root mount-point options ... - fstype source ..."
    std::istringstream fields(line);
    MountEntry m;
    std::string parent, dev, root;
    fields >> m.id >> parent >> dev >> root >> m.point;
    // The number of optional fields before the dash varies, so the type is found by the separator
    // and not by counting.
    if (auto dash = line.find(" - "); dash != std::string::npos) {
      std::istringstream tail(line.substr(dash + 3));
      tail >> m.fstype;
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string mounted_type(const std::filesystem::path& point) {
  std::string found;
  for (const auto& m : read_mounts()) {
    // No early exit: with stacked mounts the last one listed wins. No match gives an empty string.
    if (m.point == point.string()) found = m.fstype;
  }
  return found;
}

}  // namespace vorn_test_support
