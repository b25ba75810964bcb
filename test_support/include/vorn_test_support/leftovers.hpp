// The check that a test left nothing behind: processes, mounts, network
// devices and loop devices that appeared after the snapshot and are still
// there.
//
//   vorn_test_support::Leftovers leftovers;   // snapshot
//   ... the test creates and tears down ...
//   leftovers.expect_none();                   // a test failure per leftover
//
// What counts:
//   - processes descended from the test process (the constructor makes the
//     test process their subreaper, so an orphaned grandchild still counts);
//     a zombie that is reaped within a few seconds does not, and an orphan
//     that ended is reaped by the check, as init would;
//   - mounts of the caller's mount namespace (/proc/self/mountinfo);
//   - network devices of the caller's network namespace;
//   - attached loop devices whose backing file lies in a TempDir of this
//     process (alive at the snapshot or at the check): loop devices are not
//     namespaced, and this keeps those of other tests running at the same
//     time out. Keep disk images in a TempDir.
// Inside `run_in_fresh_namespaces` this covers exactly what the test made.
// Not thread-safe; one object per test.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vorn_test_support {

class Leftovers {
 public:
  Leftovers();

  // One line per leftover ("process 123 (sleep)", "mount /tmp/x (tmpfs)",
  // "network device tap0", "loop device loop3 (/tmp/disk.img)").
  [[nodiscard]] std::vector<std::string> found() const;
  void expect_none() const;

 private:
  std::set<std::string> processes_, mounts_, net_devices_, loop_devices_;
  std::vector<std::filesystem::path> own_dirs_;
};

}  // namespace vorn_test_support
