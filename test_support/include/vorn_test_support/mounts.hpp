// The mounts of the caller's mount namespace, as /proc/self/mountinfo lists
// them.
//
//   EXPECT_EQ(vorn_test_support::mounted_type(dir / "rootfs"), "overlay");
//   EXPECT_EQ(vorn_test_support::mounted_type(dir / "rootfs"), "");  // gone
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorn_test_support {

struct MountEntry {
  std::string id;
  std::string point;
  std::string fstype;
};

// Every mount, in the kernel's order (a mount stacked on another comes later).
[[nodiscard]] std::vector<MountEntry> read_mounts();

// The file system type of the topmost mount at `point`, or "" when nothing
// is mounted there.
[[nodiscard]] std::string mounted_type(const std::filesystem::path& point);

}  // namespace vorn_test_support
