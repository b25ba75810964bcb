/*
 * Checks how a VMM is recognised, first against a made-up proc directory and then against a real
 * child process. The first test writes "cmdline" files by hand, which allows exact bytes and near
 * misses; the second covers the real /proc while a shell is running and after it has been reaped.
 */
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

TEST(IsVmmProcessAlive, WantsTheMarkerAndTheVmsOwnApiSocket) {
  vorn_test_support::TempDir temp("kavrik_proc");
  const fs::path& root = temp.path();
  using namespace std::string_literals;
  const std::string socket = "/vms/ab12/api.sock";
  // The texts need the "s" suffix: a plain literal would end at its first NUL when turned into a
  // string. In "\0001000" the escape takes three octal digits, leaving NUL and then "1000". The
  // "\xff\xfe" literal is split off because the "c" that follows would be read as another hex
  // digit.
  struct Case {
    int pid;
    std::string cmdline;  // empty: no process directory
    bool alive;
  } cases[] = {
      {10, "/usr/bin/cloud-hypervisor\0--api-socket\0/vms/ab12/api.sock\0--cpus\0boot=1\0"s, true},
      {11, "sh\0-c\0exec x\0wrapped-cloud-hypervisor-run\0--api-socket\0/vms/ab12/api.sock\0"s, true},
      {12, "/usr/bin/sleep\0001000\0"s, false},
      {13,
       "\xff\xfe"
       "cloud-hypervisor\0--api-socket\0/vms/ab12/api.sock\0"s,
       true},
      {14, "", false},
      // A reused pid: the word alone, as in a pager showing the VM's log.
      {15, "less\0/vms/ab12/cloud-hypervisor.log\0"s, false},
      {16, "/usr/bin/cloud-hypervisor\0--api-socket\0/vms/ab12x/api.sock\0"s, false},  // another VM's
      {17, "/usr/bin/cloud-hypervisor\0--api-socket\0/vms/ab12/api.sock.old\0"s, false},
      {18, "/usr/bin/cloud-hypervisor\0--log-file\0/vms/ab12/api.sock\0"s, false},  // not after the flag
      {19, "/usr/bin/cloud-hypervisor\0--api-socket=/vms/ab12/api.sock\0"s, false},
      {20, "/usr/bin/sleep\0--api-socket\0/vms/ab12/api.sock\0"s, false},  // no marker
      {21, "/usr/bin/cloud-hypervisor\0--api-socket\0"s, false},
  };
  for (const auto& c : cases) {
    // The case without a directory stands for a process that does not exist.
    if (c.cmdline.empty()) continue;
    fs::create_directories(root / std::to_string(c.pid));
    ASSERT_TRUE(vorn_common::write_file_atomic(root / std::to_string(c.pid) / "cmdline", c.cmdline));
  }
  for (const auto& c : cases) EXPECT_EQ(is_vmm_process_alive_in(root.string(), c.pid, socket), c.alive) << c.pid;
  // Process 10 matches with its own socket, so this shows that an empty socket path matches
  // nothing.
  EXPECT_FALSE(is_vmm_process_alive_in(root.string(), 10, ""));
  EXPECT_FALSE(is_vmm_process_alive_in(root.string(), 0, socket));
  EXPECT_FALSE(is_vmm_process_alive_in(root.string(), -10, socket));
}

TEST(IsVmmProcessAlive, RealProcesses) {
  // A shell whose $0 carries the marker and whose arguments name the API
  // socket counts as a VMM while it runs; it says so on its standard output
  // once it runs as itself.
  const std::string socket = "/vms/ab12/api.sock";
  // With "sh -c", the argument after the script becomes $0 and the next ones its parameters. The
  // shell ignores them, yet they appear in its command line.
  std::string a0 = "sh", a1 = "-c", a2 = "echo ready; read x", a3 = "cloud-hypervisor-test", a4 = "--api-socket",
              a5 = socket;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), nullptr};
  int in[2];
  int out[2];
  // Close-on-exec matters here: a copy of in[1] inherited by the shell would hold its own input
  // open, and "read x" would never see the end. The dup2 actions below make descriptors 0 and 1,
  // which do not carry the flag.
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
  // Waits for the first byte of "ready". Before that the child might not yet have replaced its
  // image, and its command line could still be the test program's.
  ASSERT_EQ(::read(out[0], &byte, 1), 1);
  EXPECT_TRUE(is_vmm_process_alive(pid, socket));
  EXPECT_FALSE(is_vmm_process_alive(pid, "/vms/cd34/api.sock"));
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  // Closing in[1] ended the shell's "read". Reaping it here removes its /proc entry, so the check
  // below does not depend on timing.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(is_vmm_process_alive(pid, socket));

  // The test program itself is alive but is no VMM, so a live id alone is not enough.
  EXPECT_FALSE(is_vmm_process_alive(::getpid(), socket));
  EXPECT_FALSE(is_vmm_process_alive(0, socket));
  EXPECT_FALSE(is_vmm_process_alive(-1, socket));
}

}  // namespace
}  // namespace kavrik
