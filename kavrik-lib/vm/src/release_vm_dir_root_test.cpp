// Needs root: mounts, loop devices and a TAP device in fresh namespaces,
// with the stand-in hypervisor and virtiofsd.
//
// A VM directory as a kill in the middle of a start leaves it: processes no
// state records, an overlay and a mount share, the block build's loop mount.
#include "kavrik/hypervisor/testsupport/standin_vm.hpp"
#include "kavrik/utils/process.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/release_vm_dir.hpp"

#include <vorn_common/process.hpp>
#include <vorn_common/text.hpp>
#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/mounts.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

void run(const std::vector<std::string>& argv) {
  auto r = proc::run(proc::Command(argv));
  ASSERT_TRUE(r && r->success()) << argv[0] << ": " << (r ? r->err : r.error().message);
}

std::string output(const std::vector<std::string>& argv) {
  auto r = proc::run(proc::Command(argv));
  return r && r->success() ? r->out : std::string();
}

bool runs(std::int32_t pid, const std::vector<std::string>& argv) { return read_command_line("/proc", pid) == argv; }

// What one VM directory holds; `leftovers` of a killed start.
struct VmDirHolding {
  VmDirHolding(const fs::path& scratch, const fs::path& vm_dir) : dir(vm_dir) {
    const fs::path lower = scratch / "lower";
    fs::create_directories(lower);
    std::ofstream(lower / "hello") << "hello\n";
    fs::create_directories(dir);

    hypervisor = {testsupport::standin_program().string(), "--api-socket", vmm_api_socket(dir)};
    const fs::path merged = dir / "storage/overlay/merged";
    virtiofsd = {VIRTIOFSD_STANDIN, "--socket-path=" + (dir / "storage/virtiofsd.sock").string(),
                 "--shared-dir=" + merged.string(), "--cache=auto"};
    share_virtiofsd = {VIRTIOFSD_STANDIN, "--socket-path=" + (dir / "mount-0/storage/virtiofsd.sock").string(),
                       "--shared-dir=" + (dir / "mount-0/storage/overlay/merged").string(), "--cache=auto"};

    for (const char* sub : {"storage/overlay/upper", "storage/overlay/work", "storage/overlay/merged",
                            "mount-0/storage/overlay/merged", "odd dir", "rootfs.mnt"}) {
      fs::create_directories(dir / sub);
    }
    const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (dir / "storage/overlay/upper").string() +
                                ",workdir=" + (dir / "storage/overlay/work").string();
    EXPECT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0);
    EXPECT_EQ(::mount("share", (dir / "mount-0/storage/overlay/merged").c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_EQ(::mount("odd", (dir / "odd dir").c_str(), "tmpfs", 0, nullptr), 0);
    // The block build's image, on a loop device that nothing detaches by itself.
    const fs::path image = dir / "rootfs.img.tmp";
    run({"truncate", "-s", "16M", image.string()});
    run({"mkfs.ext4", "-q", "-F", image.string()});
    loop = output({"losetup", "-f", "--show", image.string()});
    if (!loop.empty() && loop.back() == '\n') loop.pop_back();
    EXPECT_FALSE(loop.empty());
    run({"mount", loop, (dir / "rootfs.mnt").string()});

    hypervisor_pid = testsupport::start_orphan(hypervisor);
    virtiofsd_pid = testsupport::start_orphan(virtiofsd);
    share_virtiofsd_pid = testsupport::start_orphan(share_virtiofsd);
    EXPECT_GT(hypervisor_pid, 0);
    EXPECT_GT(virtiofsd_pid, 0);
    EXPECT_GT(share_virtiofsd_pid, 0);
  }

  // Everything of the directory is still there.
  void expect_intact() const {
    EXPECT_TRUE(runs(hypervisor_pid, hypervisor));
    EXPECT_TRUE(runs(virtiofsd_pid, virtiofsd));
    EXPECT_TRUE(runs(share_virtiofsd_pid, share_virtiofsd));
    EXPECT_EQ(vorn_test_support::mounted_type(dir / "storage/overlay/merged"), "overlay");
    EXPECT_EQ(vorn_test_support::mounted_type(dir / "rootfs.mnt"), "ext4");
    EXPECT_NE(output({"losetup", "-j", (dir / "rootfs.img.tmp").string()}), "");
  }

  // What the release under test did not take goes here, so that a failing
  // run leaves nothing either: the mounts end with the test's namespace, but
  // processes and loop devices outlive it.
  ~VmDirHolding() {
    for (const auto& [pid, argv] : {std::pair{hypervisor_pid, &hypervisor}, std::pair{virtiofsd_pid, &virtiofsd},
                                    std::pair{share_virtiofsd_pid, &share_virtiofsd}}) {
      if (pid > 0 && runs(pid, *argv)) ::kill(pid, SIGKILL);
    }
    reap();
    // Still bound to this image: detached now if unused, else (mounted) as
    // soon as the namespace's mount of it ends.
    const fs::path image = dir / "rootfs.img.tmp";
    if (!loop.empty() && output({"losetup", "--noheadings", "-O", "BACK-FILE", loop}).rfind(image.string(), 0) == 0) {
      (void)output({"losetup", "-d", loop});
    }
  }
  VmDirHolding(const VmDirHolding&) = delete;
  VmDirHolding& operator=(const VmDirHolding&) = delete;

  // The orphans are this process's children now (it is their subreaper):
  // once killed, they are reaped here, as init would.
  void reap() const {
    std::vector<std::int32_t> pending = {hypervisor_pid, virtiofsd_pid, share_virtiofsd_pid};
    std::erase_if(pending, [](std::int32_t pid) { return pid <= 0; });
    // Bounded as a whole, so that a release that killed nothing fails its
    // checks soon instead of running into the test's time limit.
    for (int i = 0; i < 1000 && !pending.empty(); ++i) {
      std::erase_if(pending, [](std::int32_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
      if (!pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  fs::path dir;
  std::vector<std::string> hypervisor, virtiofsd, share_virtiofsd;
  std::int32_t hypervisor_pid = 0, virtiofsd_pid = 0, share_virtiofsd_pid = 0;
  std::string loop;
};

RuntimeState vm_state(const std::string& id, const fs::path& vm_dir, VmStatus status) {
  RuntimeState s;
  s.id = id;
  s.name = "name-" + id;
  s.image_ref = "alpine";
  s.vm_config = testsupport::standin_config(vm_dir);
  s.vm_config.id = id;
  s.vm_config.network.mode = NetworkMode::Tap;
  s.status = status;
  s.created_at = UtcTime::now();
  return s;
}

// Removal by name and the liveness pass release a VM directory whatever
// its state records, and leave a sibling whose name begins with the same
// letters alone.
TEST(ReleaseVmDirRoot, RemovalAndTheLivenessPassReleaseWhatAKilledStartLeft) {
  VORN_SKIP_UNLESS_ROOT();
  struct Case {
    std::string name;
    VmStatus status;
    bool removed;
  };
  const Case cases[] = {
      {"removal of a VM recorded as created", VmStatus::Created, true},
      {"liveness pass over a VM whose recorded process is gone", VmStatus::Running, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test_support::run_root_test("release_root", [&](const fs::path& scratch) {
      auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(scratch / "home"));
      ASSERT_TRUE(opened) << opened.error().display();
      VmManager& m = *opened;
      const fs::path vms = scratch / "home/vms";

      VmDirHolding sibling(scratch, vms / "abcd");
      run({"ip", "tuntap", "add", "dev", "tap-abcd", "mode", "tap"});
      ASSERT_TRUE(m.save_runtime_state(vm_state("abcd", vms / "abcd", VmStatus::Created)));

      vorn_test_support::Leftovers leftovers;
      VmDirHolding held(scratch, vms / "abc");
      run({"ip", "tuntap", "add", "dev", "tap-abc", "mode", "tap"});
      RuntimeState s = vm_state("abc", vms / "abc", c.status);
      // A process id that is no longer any process's.
      proc::Command quick({"/bin/true"});
      quick.out = quick.err = proc::Sink::null();
      auto ended = proc::spawn(quick);
      ASSERT_TRUE(ended) << ended.error().message;
      const auto done = ended->wait_for(std::chrono::seconds(30));
      ASSERT_TRUE(done && done->has_value());
      s.vmm_pid = c.status == VmStatus::Running ? static_cast<std::int32_t>(ended->pid()) : 0;
      ASSERT_TRUE(m.save_runtime_state(s));

      if (c.removed) {
        ASSERT_TRUE(m.remove("name-abc", true)) << "remove";
        EXPECT_FALSE(fs::exists(vms / "abc"));
      } else {
        ASSERT_TRUE(m.refresh_liveness());
        EXPECT_EQ(m.get("abc")->status, VmStatus::Stopped);
        EXPECT_TRUE(fs::exists(vms / "abc/state.json"));
      }
      EXPECT_FALSE(fs::exists("/sys/class/net/tap-abc"));
      held.reap();
      leftovers.expect_none();

      sibling.expect_intact();
      EXPECT_TRUE(fs::exists("/sys/class/net/tap-abcd"));
      ASSERT_TRUE(m.remove("abcd", true));
      sibling.reap();
      if (!c.removed) {
        ASSERT_TRUE(m.remove("abc", true));
      }
      EXPECT_FALSE(fs::exists(vms / "abcd"));
      // The fixture's check: nothing of either directory is left.
    });
  }
}

// The release reads the command line only of a process named as the
// hypervisor or virtiofsd: that of another process may take as long to read
// as its memory map stays locked, and every VM operation would wait behind
// it. Another program is passed over even when its command line names the
// VM directory's socket.
TEST(ReleaseVmDirRoot, OnlyProcessesNamedAsOursAreJudgedByTheirCommandLines) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("release_names", [&](const fs::path& scratch) {
    // The stand-in under another name, in a directory whose name carries the
    // hypervisor's, so that its command line passes for a hypervisor's.
    const fs::path other = scratch / "cloud-hypervisor.d" / "other-vmm";
    fs::create_directories(other.parent_path());
    fs::copy_file(testsupport::standin_program(), other);
    const fs::path foreign_dir = scratch / "vms" / "abc";
    const fs::path own_dir = scratch / "vms" / "def";
    fs::create_directories(foreign_dir);
    fs::create_directories(own_dir);
    const std::vector<std::string> foreign = {other.string(), "--api-socket", vmm_api_socket(foreign_dir)};
    const std::vector<std::string> own = {testsupport::standin_program().string(), "--api-socket",
                                          vmm_api_socket(own_dir)};
    ASSERT_TRUE(is_vmm_command_line(foreign, vmm_api_socket(foreign_dir)));
    const std::int32_t foreign_pid = testsupport::start_orphan(foreign);
    const std::int32_t own_pid = testsupport::start_orphan(own);
    ASSERT_GT(foreign_pid, 0);
    ASSERT_GT(own_pid, 0);

    release_vm_dir(foreign_dir);
    release_vm_dir(own_dir);
    EXPECT_TRUE(runs(foreign_pid, foreign));
    EXPECT_FALSE(runs(own_pid, own));

    for (const auto& [pid, argv] : {std::pair{foreign_pid, &foreign}, std::pair{own_pid, &own}}) {
      if (runs(pid, *argv)) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  });
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// The mount points at or beneath `dir`.
std::vector<std::string> mounts_beneath(const fs::path& dir) {
  std::vector<std::string> points;
  for (const auto& m : vorn_test_support::read_mounts()) {
    if (is_at_or_beneath(m.point, dir)) points.push_back(m.point);
  }
  return points;
}

// A running VM whose directory was moved away, or moved and replaced by a
// link (to the moved directory, or to a directory of the host's): the
// readers a daemon runs (look-up, stop, liveness pass) and the removal by id
// create and delete nothing through the link, and the removal ends the VM's
// hypervisor and releases its overlay, its quota image's loop mount and loop
// device where they now are.
TEST(ReleaseVmDirRoot, TheRemovalOfAMovedVmDirectoryReleasesItsMountsWhereTheyAre) {
  VORN_SKIP_UNLESS_ROOT();
  enum class Place { Moved, LinkToMoved, LinkToHostDir };
  for (const Place place : {Place::Moved, Place::LinkToMoved, Place::LinkToHostDir}) {
    SCOPED_TRACE(static_cast<int>(place));
    vorn_test_support::run_root_test("release_moved", [&](const fs::path& scratch) {
      auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(scratch / "home"));
      ASSERT_TRUE(opened) << opened.error().display();
      VmManager& m = *opened;
      const std::string id = "ab12cd34ef56";
      const fs::path dir = scratch / "home/vms" / id;
      const fs::path away = scratch / "away" / id;
      const fs::path host_dir = scratch / "host-dir";
      fs::create_directories(away.parent_path());
      fs::create_directories(host_dir);
      std::ofstream(host_dir / "config") << "host's own\n";

      testsupport::StandinVm vm(dir);
      ASSERT_TRUE(vm.launch());
      RuntimeState s = vm_state(id, dir, VmStatus::Running);
      s.vm_config.network.mode = NetworkMode::None;
      s.vmm_pid = vm.pid();
      ASSERT_TRUE(m.save_runtime_state(s));
      // The quota image on its loop device, the overlay's writable layers in it.
      const fs::path lower = scratch / "lower";
      const fs::path backing = dir / "storage/overlay/quota-backing";
      const fs::path merged = dir / "storage/overlay/merged";
      for (const auto& d : {lower, backing, merged}) fs::create_directories(d);
      run({"truncate", "-s", "16M", (dir / "storage/quota.img").string()});
      run({"mkfs.ext4", "-q", "-F", (dir / "storage/quota.img").string()});
      run({"mount", "-o", "loop,nosuid,nodev", (dir / "storage/quota.img").string(), backing.string()});
      fs::create_directories(backing / "upper");
      fs::create_directories(backing / "work");
      const std::string options = "lowerdir=" + lower.string() + ",upperdir=" + (backing / "upper").string() +
                                  ",workdir=" + (backing / "work").string();
      ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()), 0);
      // Whatever the removal leaves goes when the test ends.
      struct Sweep {
        fs::path image;
        ~Sweep() {
          for (const auto& point : mounts_beneath(image.parent_path().parent_path())) {
            ::umount2(point.c_str(), MNT_DETACH);
          }
          const auto loops = output({"losetup", "--noheadings", "-O", "NAME", "-j", image.string()});
          for (const auto& loop : vorn_common::text::split_lines(loops)) {
            if (!loop.empty()) (void)output({"losetup", "-d", std::string(loop)});
          }
        }
      } sweep{away / "storage/quota.img"};
      ASSERT_EQ(mounts_beneath(dir).size(), 2u);

      fs::rename(dir, away);
      if (place == Place::LinkToMoved) fs::create_directory_symlink(away, dir);
      if (place == Place::LinkToHostDir) fs::create_directory_symlink(host_dir, dir);
      ASSERT_EQ(mounts_beneath(away).size(), 2u);
      const auto moved_entries = entries(away);
      const auto host_entries = entries(host_dir);
      ASSERT_TRUE(moved_entries.count("api.sock"));

      StopOptions quick;
      quick.api_timeout = std::chrono::milliseconds(300);
      quick.exit_timeout = std::chrono::milliseconds(300);
      quick.exit_poll = std::chrono::milliseconds(20);
      (void)m.get(id);
      (void)m.stop(id, quick);
      ASSERT_TRUE(m.refresh_liveness());
      // Once a look-up found the directory gone, the VM is no VM of the map:
      // the removal by id releases all the same and answers "not found".
      auto removed = m.remove(id, true, quick);
      EXPECT_TRUE(removed || removed.error().kind() == Error::Kind::VmNotFound) << removed.error().display();

      EXPECT_TRUE(vm.wait_no_process(std::chrono::seconds(30)));
      EXPECT_EQ(mounts_beneath(away), std::vector<std::string>{});
      EXPECT_EQ(output({"losetup", "--noheadings", "-j", (away / "storage/quota.img").string()}), "");
      EXPECT_EQ(entries(away), moved_entries);
      EXPECT_EQ(entries(host_dir), host_entries);
      EXPECT_EQ(fs::is_symlink(dir), place != Place::Moved);
    });
  }
}

}  // namespace
}  // namespace kavrik
