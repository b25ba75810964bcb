// Mostly needs root: mounts in a fresh mount namespace.
#include "kavrik/storage/cleanup.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/mounts.hpp>
#include <vorn_test_support/root_test.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

// An empty type is taken to mean that nothing is mounted at the point.
bool mounted(const fs::path& point) { return !vorn_test_support::mounted_type(point).empty(); }

// Spawning returns once the child has begun its exec, before the kernel has
// set its new command line; the checks under test read that command line.
void wait_for_exec(int pid, const std::string& program) {
  // Arguments in this file are NUL-terminated, so reading up to the first NUL gives argv[0] alone.
  // The file is opened afresh on each try, since the exec may replace its content in between.
  const fs::path file = "/proc/" + std::to_string(pid) + "/cmdline";
  // 1000 tries 10 ms apart give the child about 10 seconds; after that the helper throws, so the
  // test fails instead of hanging.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file, std::ios::binary);
    std::string first;
    if (std::getline(in, first, '\0') && first == program) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("no command line for " + program);
}

// Starts a child with its output discarded and returns once its own command line is visible. The
// program name is copied first because argv is moved into the command. The comparison is exact, so
// argv[0] has to show up in proc just as it was given here.
proc::Child start(std::vector<std::string> argv) {
  const std::string program = argv.front();
  proc::Command c(std::move(argv));
  c.out = c.err = proc::Sink::null();
  auto child = proc::spawn(c);
  if (!child) throw std::runtime_error(child.error().message);
  wait_for_exec(child->pid(), program);
  return std::move(*child);
}

// True only if the wait itself worked and brought a result; a child still running at the deadline
// gives false. With 0 seconds it asks whether the child has already ended, which is how the tests
// check that a process was spared.
bool ends_within_seconds(proc::Child& child, int seconds) {
  auto r = child.wait_for(std::chrono::seconds(seconds));
  return r && r->has_value();
}

// Waits up to about 5 seconds (500 tries of 10 ms) and returns either way, so a socket that never
// appears is not reported here.
void wait_for_socket(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Uses a made-up proc tree in a temporary directory, so no real process is needed and the pids are
// plain directory names.
TEST(IsVirtiofsdOf, ChecksTheProgramAndTheSocket) {
  vorn_test_support::TempDir dir("cleanup_proc");
  auto write = [&](int pid, const std::string& cmdline) {
    fs::create_directories(dir.path() / std::to_string(pid));
    std::ofstream(dir.path() / std::to_string(pid) / "cmdline") << cmdline;
  };
  using namespace std::string_literals;
  // The s suffix builds the string with its full length; as a plain literal it would be cut at the
  // first NUL, leaving only the program name.
  write(10, "/usr/libexec/virtiofsd\0--socket-path=/vms/a/storage/virtiofsd.sock\0--shared-dir=/x\0"s);
  write(11, "/usr/libexec/virtiofsd\0--socket-path=/vms/b/storage/virtiofsd.sock\0"s);
  write(12, "sleep\0--socket-path=/vms/a/storage/virtiofsd.sock\0"s);
  // Here virtiofsd is an argument of sh: only the first argument may name the program, even though
  // the socket matches.
  write(13, "sh\0-c\0virtiofsd\0--socket-path=/vms/a/storage/virtiofsd.sock\0"s);
  const std::string sock = "/vms/a/storage/virtiofsd.sock";
  EXPECT_TRUE(is_virtiofsd_of(dir.path().string(), 10, sock));
  EXPECT_FALSE(is_virtiofsd_of(dir.path().string(), 11, sock));  // another VM's
  EXPECT_FALSE(is_virtiofsd_of(dir.path().string(), 12, sock));  // pid reused by another program
  EXPECT_FALSE(is_virtiofsd_of(dir.path().string(), 13, sock));
  EXPECT_FALSE(is_virtiofsd_of(dir.path().string(), 14, sock));  // gone
  // Pid 0 is refused before any file is read.
  EXPECT_FALSE(is_virtiofsd_of(dir.path().string(), 0, sock));
}

TEST(CleanupVmStorage, KillsTheVmmAndVirtiofsdAndUnmountsOverlayThenBacking) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("cleanup_root", [](const fs::path& scratch) {
    const fs::path overlay = scratch / "storage/overlay";
    const fs::path merged = overlay / "merged";
    const fs::path backing = overlay / "quota-backing";
    fs::create_directories(merged);
    fs::create_directories(backing);
    // Two separate tmpfs mounts take the places of the overlay and its backing, so both detach
    // calls have a real mount to remove.
    ASSERT_EQ(::mount("backing", backing.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(::mount("merged", merged.c_str(), "tmpfs", 0, nullptr), 0);
    auto vmm = start({CLOUD_HYPERVISOR_STANDIN, "--api-socket", (scratch / "api.sock").string()});
    const fs::path sock = scratch / "storage/virtiofsd.sock";
    const fs::path other_sock = scratch / "other.sock";
    auto virtiofsd =
        start({VIRTIOFSD_STANDIN, "--socket-path=" + sock.string(), "--shared-dir=" + merged.string(), "--cache=auto"});
    // Same program as the VM's own daemon but another socket, so only the socket comparison can
    // spare it.
    auto other = start({VIRTIOFSD_STANDIN, "--socket-path=" + other_sock.string(), "--shared-dir=" + scratch.string(),
                        "--cache=auto"});
    // Both daemons are up before the cleanup, so one that is found ended later did not merely fail
    // to start.
    wait_for_socket(sock);
    wait_for_socket(other_sock);

    RuntimeState state;
    state.id = "vm";
    state.vm_config.state_dir = scratch.string();
    state.vmm_pid = vmm.pid();
    state.storage_state = StorageState{};
    state.storage_state->virtiofs_socket = sock.string();
    state.storage_state->virtiofs_pid = virtiofsd.pid();
    state.storage_state->overlay_dir = overlay.string();
    state.storage_state->overlay_backing_dir = backing.string();

    vorn_test_support::LogCapture log("kavrik_lib::vm::manager");
    cleanup_vm_storage(state);
    EXPECT_TRUE(ends_within_seconds(vmm, 10));
    EXPECT_TRUE(ends_within_seconds(virtiofsd, 10));
    EXPECT_FALSE(mounted(merged));
    EXPECT_FALSE(mounted(backing));
    // No warning may appear when both unmounts succeed.
    EXPECT_TRUE(log.take().empty());
    // Another VM's virtiofsd is not touched.
    EXPECT_FALSE(ends_within_seconds(other, 0));

    // A second call finds nothing mounted and says so, and hits no process,
    // also not a hypervisor of another directory that took over the pid.
    fs::create_directories(scratch / "other");
    // Its socket is in "other" while state_dir is still the scratch directory, so the recorded pid
    // is a live hypervisor whose "--api-socket" differs from the expected one.
    auto decoy = start({CLOUD_HYPERVISOR_STANDIN, "--api-socket", (scratch / "other/api.sock").string()});
    state.vmm_pid = decoy.pid();
    // The recorded socket stays that of the first daemon, so this pid now belongs to a virtiofsd
    // with the wrong socket.
    state.storage_state->virtiofs_pid = other.pid();
    cleanup_vm_storage(state);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // umount2 gives EINVAL for a directory that is not a mount point, hence "Invalid argument".
    // The overlay's line comes first because it is detached before the backing.
    EXPECT_EQ(lines[0], "Failed to unmount overlay during cleanup path=" + merged.string() + " error=Invalid argument");
    EXPECT_EQ(lines[1].rfind("Failed to unmount quota backing during cleanup path=" + backing.string(), 0), 0u);
    EXPECT_FALSE(ends_within_seconds(other, 0));
    EXPECT_FALSE(ends_within_seconds(decoy, 0));
    // The spared processes have to be ended here, as no cleanup call will do it.
    for (auto* child : {&other, &decoy}) {
      ASSERT_TRUE(child->kill(SIGKILL));
      EXPECT_TRUE(ends_within_seconds(*child, 10));
    }
  });
}

TEST(CleanupVmStorage, WithoutAStorageStateNothingHappens) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("cleanup_root", [](const fs::path& scratch) {
    auto vmm = start({CLOUD_HYPERVISOR_STANDIN, "--api-socket", (scratch / "api.sock").string()});
    RuntimeState state;
    state.vm_config.state_dir = scratch.string();
    state.vmm_pid = vmm.pid();
    cleanup_vm_storage(state);
    // The state directory and pid would both match, but the missing storage state returns before
    // the kill is reached.
    EXPECT_FALSE(ends_within_seconds(vmm, 0));
    // A block VM: only the VMM goes.
    state.storage_state = StorageState{};
    // With no virtiofsd pid and no overlay paths set, the later steps are skipped; an otherwise
    // empty storage state is enough for the VMM to be killed.
    state.storage_state->block_device = (scratch / "rootfs.img").string();
    cleanup_vm_storage(state);
    EXPECT_TRUE(ends_within_seconds(vmm, 10));
  });
}

}  // namespace
}  // namespace kavrik
