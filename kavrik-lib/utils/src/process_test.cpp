#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
      {13,
       std::string("\xff\xfe"
                   "cloud-hypervisor\0",
                   19),
       true},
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

TEST(IsVmmProcessAlive, RealProcesses) {
  // A shell whose $0 carries the marker counts as a VMM while it runs; it
  // says so on its standard output once it runs as itself.
  std::string a0 = "sh", a1 = "-c", a2 = "echo ready; read x", a3 = "cloud-hypervisor-test";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  char byte = 0;
  ASSERT_EQ(::read(out[0], &byte, 1), 1);
  EXPECT_TRUE(is_vmm_process_alive(pid));
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(is_vmm_process_alive(pid));

  EXPECT_FALSE(is_vmm_process_alive(::getpid()));
  EXPECT_FALSE(is_vmm_process_alive(0));
  EXPECT_FALSE(is_vmm_process_alive(-1));
}

}  // namespace
}  // namespace kavrik
