// Needs root: overlay and loop mounts in a fresh mount namespace, with the
// virtiofsd stand-in.
#include "kavrik/storage/cleanup.hpp"
#include "kavrik/storage/virtiofs.hpp"

#include "kavrik/utils/recording_runner.hpp"

#include <vorn_common/process.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_test_support/mounts.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;
using kavrik::testing::RecordingRunner;

using vorn_test_support::mounted_type;

// Signal 0 delivers nothing and only asks whether the pid exists. With 1000 tries 10 ms apart the
// wait lasts about 10 s. A process that has exited but has not been reaped still exists for kill,
// so a true result needs the reaping too.
bool ends_soon(std::int32_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// lstat does not follow links, so a symbolic link to a socket gives false, as do a plain file and
// a missing path.
bool is_unix_socket(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The file name the loop device bound to `image` keeps (the clean-up knows
// the device by it after the file is moved or deleted); empty when no
// device is bound to it.
std::string loop_name_of(const fs::path& image) {
  // The kernel reports the backing file by its resolved absolute path, so the image's path is
  // resolved before the texts are compared. canonical throws when the image does not exist.
  const std::string file = fs::canonical(image).string();
  for (const auto& entry : fs::directory_iterator("/sys/block")) {
    std::ifstream in(entry.path() / "loop/backing_file");
    std::string backing;
    // Block devices that are not loop devices, and loop devices bound to nothing, have no such
    // file: getline fails and they are passed over.
    if (!std::getline(in, backing) || backing != file) continue;
    const vorn_common::UniqueFd fd(::open(("/dev/" + entry.path().filename().string()).c_str(), O_RDONLY | O_CLOEXEC));
    loop_info64 info{};
    // A device that is bound but cannot be queried gives a text of its own, so that a failed
    // comparison does not look like the empty "no device" result.
    if (!fd.valid() || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return "(unreadable)";
    return reinterpret_cast<const char*>(info.lo_file_name);
  }
  return {};
}

// Builds a small image tree and points the host lookups into the scratch directory. The directory
// must be fresh for each fixture, since copy_file throws when its target already exists.
struct Fixture {
  explicit Fixture(const fs::path& scratch) {
    lower = scratch / "image-rootfs";
    fs::create_directories(lower / "etc");
    std::ofstream(lower / "etc/hello") << "hello\n";
    const fs::path cwd = scratch / "cwd";
    fs::create_directories(cwd / "bin");
    fs::copy_file(KAVRIK_INIT_STANDIN, cwd / "bin/kavrik-init");
    host.working_dir = cwd;
    host.home = (scratch / "home").string();
    host.search_path = VIRTIOFSD_STANDIN_DIR;
    // Without this the default fallbacks would stay, and a virtiofsd installed on the host could
    // be found where a test expects none.
    host.virtiofsd_fallbacks = {};
    vm_dir = scratch / "vms/vm1";
    fs::create_directories(vm_dir);
  }
  [[nodiscard]] StorageSetupContext context(std::optional<std::uint64_t> quota = std::nullopt) const {
    StorageSetupContext ctx;
    ctx.vm_id = "vm1";
    ctx.rootfs_source = lower.string();
    ctx.vm_dir = vm_dir;
    // The quota decides where the writable layer goes: absent, upper and work lie directly in the
    // overlay directory; present, they lie in the mounted quota image.
    ctx.writable_quota_bytes = quota;
    return ctx;
  }
  fs::path lower, vm_dir;
  HostPaths host;
};

TEST(VirtiofsStorage, OverlayAndVirtiofsdComeAndGoWithTheCleanup) {
  VORN_SKIP_UNLESS_ROOT();
  // Both layouts go through the same setup and clean-up; 64 << 20 is 67,108,864 bytes, or 64 MiB.
  for (const std::optional<std::uint64_t> quota :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(64 << 20)}) {
    SCOPED_TRACE(quota ? "with a quota" : "without a quota");
    vorn_test_support::run_root_test("virtiofs_root", [&](const fs::path& scratch) {
      Fixture f(scratch);
      const fs::path overlay = f.vm_dir / "storage/overlay";
      const fs::path socket = f.vm_dir / "storage/virtiofsd.sock";
      // A socket file left by an earlier run: the new virtiofsd's must replace it.
      fs::create_directories(socket.parent_path());
      std::ofstream(socket) << "stale";

      auto r = VirtiofsBackend(system_command_runner(), f.host).setup(f.context(quota));
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->virtiofs_socket, socket.string());
      EXPECT_EQ(r->overlay_dir, overlay.string());
      EXPECT_FALSE(r->block_device);
      ASSERT_TRUE(r->virtiofs_pid);
      // Mere existence would prove nothing here, because the stale plain file has the same path;
      // the type shows that it was replaced.
      EXPECT_TRUE(is_unix_socket(socket));
      EXPECT_EQ(mounted_type(overlay / "merged"), "overlay");
      EXPECT_TRUE(fs::exists(overlay / "merged/etc/hello"));
      EXPECT_TRUE(fs::exists(overlay / "merged/kavrik-init"));
      EXPECT_FALSE(fs::exists(f.lower / "kavrik-init"));  // the shared lower layer stays untouched
      if (quota) {
        EXPECT_EQ(r->overlay_backing_dir, (overlay / "quota-backing").string());
        EXPECT_EQ(mounted_type(overlay / "quota-backing"), "ext4");
        EXPECT_EQ(fs::file_size(overlay / "quota-backing.img"), *quota);
        // The kernel's name field holds LO_NAME_SIZE bytes including the terminating zero, so the
        // expected path is cut to one less: a longer path matches by its beginning.
        EXPECT_EQ(loop_name_of(overlay / "quota-backing.img"),
                  fs::canonical(overlay / "quota-backing.img").string().substr(0, LO_NAME_SIZE - 1));
        // The init was injected through the merged tree; finding it in the backing's upper
        // directory shows that such writes land in the image and count against the quota.
        EXPECT_TRUE(fs::exists(overlay / "quota-backing/upper/kavrik-init"));
        auto label = proc::run(proc::Command({"debugfs", "-R", "stats", (overlay / "quota-backing.img").string()}));
        ASSERT_TRUE(label);
        EXPECT_THAT(label->out, ::testing::ContainsRegex("Filesystem volume name: +kavrik-upper\n"));
      } else {
        EXPECT_FALSE(r->overlay_backing_dir);
        EXPECT_TRUE(fs::exists(overlay / "upper/kavrik-init"));
      }

      // The clean-up gets nothing but this state, so the pid and directories that setup returned
      // must be enough for it to end the process and take down the mounts.
      RuntimeState state;
      state.id = "vm1";
      state.storage_state = *r;
      cleanup_vm_storage(state);
      EXPECT_TRUE(ends_soon(*r->virtiofs_pid));
      EXPECT_EQ(mounted_type(overlay / "merged"), "");
      EXPECT_EQ(mounted_type(overlay / "quota-backing"), "");
    });
  }
}

// Reads the flags the kernel really applied. For a path that is not a mount point statvfs
// describes the file system around it, so the caller passes the mount point itself.
bool no_suid_no_dev(const fs::path& mount_point) {
  struct statvfs st {};
  return ::statvfs(mount_point.c_str(), &st) == 0 && (st.f_flag & ST_NOSUID) != 0 && (st.f_flag & ST_NODEV) != 0;
}

// Runs `program` as the unprivileged user 65534; its standard output.
std::string output_as_nobody(const fs::path& program, const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes as
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    std::vector<std::string> words = args;
    words.insert(words.begin(), program.string());
    // argv points into the strings of `words`, so the program name is inserted first and `words`
    // must not change afterwards.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The groups go before the user: once setuid has given up root, the process may no longer
    // change them.
    if (::dup2(out[1], 1) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  // The read ends when no write end is left open, which is why the parent has closed its own copy
  // first; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The child is waited for only to reap it. Its status is not reported, so a program that could
  // not be started shows as empty output.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// Image content reaches the host without its privileges: the overlay and the
// quota backing are mounted nosuid,nodev, so an image's set-user-id root
// program runs as whoever starts it and its device nodes do not open; the
// files keep their modes for the guest.
TEST(VirtiofsStorage, ImageContentGainsNoHostPrivileges) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("virtiofs_nosuid", [](const fs::path& scratch) {
    Fixture f(scratch);
    fs::create_directories(f.lower / "bin");
    fs::create_directories(f.lower / "dev");
    fs::copy_file("/usr/bin/id", f.lower / "bin/id");
    ASSERT_EQ(::chown((f.lower / "bin/id").c_str(), 0, 0), 0);
    // The mode is set after the owner because chown clears the set-user-id bit on an executable
    // file.
    ASSERT_EQ(::chmod((f.lower / "bin/id").c_str(), 04755), 0);
    ASSERT_EQ(::mknod((f.lower / "dev/host-null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    // The user reaches the merged tree (the VM-manager home keeps it from
    // other users; that is not what this test is about).
    for (fs::path p = f.vm_dir; p != scratch.parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    // The control run: it shows that the set-user-id bit works where the image lies, so the 65534
    // seen later comes from the overlay's mount flags and not from the scratch file system.
    ASSERT_EQ(output_as_nobody(f.lower / "bin/id", {"-u"}), "0\n") << "the fixture's program is set-user-id root";

    auto r = VirtiofsBackend(system_command_runner(), f.host).setup(f.context(64 << 20));
    ASSERT_TRUE(r) << r.error().display();
    const fs::path merged = f.vm_dir / "storage/overlay/merged";
    EXPECT_TRUE(no_suid_no_dev(merged));
    EXPECT_TRUE(no_suid_no_dev(f.vm_dir / "storage/overlay/quota-backing"));

    EXPECT_EQ(output_as_nobody(merged / "bin/id", {"-u"}), "65534\n");
    struct stat st {};
    ASSERT_EQ(::stat((merged / "bin/id").c_str(), &st), 0);
    // nosuid changes what happens on execution, not what is stored, so the guest still sees the
    // full mode.
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    errno = 0;
    // The test runs as root, which file permissions would not stop; EACCES therefore comes from
    // the nodev mount.
    const int fd = ::open((merged / "dev/host-null").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, EACCES);
    if (fd >= 0) ::close(fd);

    RuntimeState state;
    state.storage_state = *r;
    cleanup_vm_storage(state);
    EXPECT_TRUE(ends_soon(*r->virtiofs_pid));
  });
}

TEST(VirtiofsStorage, EveryFailureUndoesItsMounts) {
  VORN_SKIP_UNLESS_ROOT();
  enum class Fault { None, NoLowerLayer, NoLoopDevice, NoVirtiofsd };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> quota;
    Fault fault;
    const char* knob;
    const char* knob_value;
    std::string error;
  };
  // The cases fail at successive stages, so the rollback has different mounts to undo: none, the
  // quota backing alone, or the overlay as well. In the last case the pauses of 1, 2, 4 up to 64
  // ms add up to 127 ms and then grow by 100 ms, so an exit at 300 ms is noticed after about 327
  // ms.
  const Case cases[] = {
      {"overlay mount fails after the quota mount", 64 << 20, Fault::NoLowerLayer, nullptr, nullptr,
       "overlay mount failed: No such file or directory"},
      {"overlay mount fails", std::nullopt, Fault::NoLowerLayer, nullptr, nullptr,
       "overlay mount failed: No such file or directory"},
      {"quota mount fails", 64 << 20, Fault::NoLoopDevice, nullptr, nullptr,
       "quota backing mount failed: Inappropriate ioctl for device"},
      {"no virtiofsd", 64 << 20, Fault::NoVirtiofsd, nullptr, nullptr, "virtiofsd not found. Install virtiofsd."},
      {"virtiofsd exits at once", 64 << 20, Fault::None, "VIRTIOFSD_STANDIN_EXIT_AT_ONCE", "3",
       "virtiofsd exited before creating its socket: exit status 3"},
      {"virtiofsd exits during the wait", std::nullopt, Fault::None, "VIRTIOFSD_STANDIN_EXIT_AFTER_MS", "300",
       "virtiofsd exited before creating its socket: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test_support::run_root_test("virtiofs_fail", [&](const fs::path& scratch) {
      Fixture f(scratch);
      auto ctx = f.context(c.quota);
      if (c.knob != nullptr) ::setenv(c.knob, c.knob_value, 1);
      // The fixture's fallbacks are already empty, so a search path that leads nowhere is enough
      // for nothing to be found.
      if (c.fault == Fault::NoVirtiofsd) f.host.search_path = (scratch / "nothing").string();
      if (c.fault == Fault::NoLowerLayer) ctx.rootfs_source = (scratch / "no-image").string();
      // No loop device to be had (in this test's mount namespace only).
      if (c.fault == Fault::NoLoopDevice) {
        // With the null device bound over the loop control node, the request for a free loop
        // device fails with ENOTTY, whose text the case expects.
        ASSERT_EQ(::mount("/dev/null", "/dev/loop-control", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      }
      auto r = VirtiofsBackend(system_command_runner(), f.host).setup(ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // This mount is the test's own, not the setup's, so the test must remove it before the
      // leftovers check.
      if (c.fault == Fault::NoLoopDevice) ::umount2("/dev/loop-control", 0);
      // The fixture's leftovers check reports any mount or loop device still there.
    });
  }
}

TEST(VirtiofsStorage, APathThatWouldChangeTheMountOptionsIsRefused) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("virtiofs_path", [](const fs::path& scratch) {
    Fixture f(scratch);
    // Unrefused, the first would add an upperdir option of its own and the second would split into
    // two lower layers; the third holds the escape character as well as a comma.
    for (const std::string bad : {"/x,upperdir=/etc", "/a:/b", "/a\\,b"}) {
      RecordingRunner runner;
      auto ctx = f.context();
      ctx.rootfs_source = bad;
      auto r = VirtiofsBackend(runner, f.host).setup(ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "overlay path must not contain ',', ':' or '\\': " + bad);
      EXPECT_TRUE(runner.calls().empty());
    }
    auto ctx = f.context();
    // The VM directory matters too, since the upper and work paths are built from it. That it does
    // not exist afterwards shows that the check comes before any directory is created.
    ctx.vm_dir = scratch / "vms/odd:name";
    auto r = VirtiofsBackend(system_command_runner(), f.host).setup(ctx);
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(ctx.vm_dir));
  });
}

// Only an exit of the process fails the wait. When the 5 s limit passes with virtiofsd still
// running, setup succeeds and returns its pid, so this test takes at least that long.
TEST(VirtiofsStorage, AVirtiofsdThatNeverMakesItsSocketStillCompletesTheSetup) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("virtiofs_nosock", [](const fs::path& scratch) {
    Fixture f(scratch);
    ::setenv("VIRTIOFSD_STANDIN_NO_SOCKET", "1", 1);
    auto r = VirtiofsBackend(system_command_runner(), f.host).setup(f.context());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(fs::exists(f.vm_dir / "storage/virtiofsd.sock"));
    RuntimeState state;
    state.storage_state = *r;
    // The process was detached and is still running without a socket, so the clean-up has to end
    // it by the pid in the state.
    cleanup_vm_storage(state);
    EXPECT_TRUE(ends_soon(*r->virtiofs_pid));
  });
}

}  // namespace
}  // namespace kavrik
