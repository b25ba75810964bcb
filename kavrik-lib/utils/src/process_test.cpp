#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

TEST(IsVmmProcessAlive, LooksForTheMarkerInTheCommandLine) {
  vorn_test_support::TempDir temp("kavrik_proc");
  const fs::path& root = temp.path();
  struct Case {
    int pid;
    std::string cmdline;  // empty: no process directory
    bool alive;
  } cases[] = {
      {10, std::string("/usr/bin/cloud-hypervisor\0--api-socket\0/x/api.sock\0", 50), true},
      {11, std::string("sh\0-c\0exec x\0wrapped-cloud-hypervisor-run\0", 41), true},
      {12, std::string("/usr/bin/sleep\0001000\0", 20), false},
      {13, std::string("\xff\xfe" "cloud-hypervisor\0", 19), true},
      {14, "", false},
  };
  for (const auto& c : cases) {
    if (c.cmdline.empty()) continue;
    fs::create_directories(root / std::to_string(c.pid));
    ASSERT_TRUE(vorn_common::write_file_atomic(root / std::to_string(c.pid) / "cmdline", c.cmdline));
  }
  for (const auto& c : cases) EXPECT_EQ(is_vmm_process_alive_in(root.string(), c.pid), c.alive) << c.pid;
  EXPECT_FALSE(is_vmm_process_alive_in(root.string(), 0));
  EXPECT_FALSE(is_vmm_process_alive_in(root.string(), -10));
}

TEST(IsVmmProcessAlive, RealProcessWithoutTheMarkerIsNotAVmm) {
  EXPECT_FALSE(is_vmm_process_alive(::getpid()));
  EXPECT_FALSE(is_vmm_process_alive(0));
  EXPECT_FALSE(is_vmm_process_alive(-1));
}

}  // namespace
}  // namespace kavrik
