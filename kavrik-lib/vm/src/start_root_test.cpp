// VM creation and start on the host side, as root in fresh namespaces: the
// stand-in hypervisor and virtiofsd, a fixture kernel and root directory,
// real overlay and loop mounts, real TAP devices on the bridge. Every test
// ends with the left-behind check of the root fixture (no process, mount,
// loop device or network device stays).
#include "kavrik/hypervisor/testsupport/standin_host.hpp"
#include "kavrik/hypervisor/testsupport/standin_vm.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/utils/process.hpp"
#include "kavrik/utils/recording_runner.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vsock/exec.hpp"

#include <vorn_common/file_system.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/flock_waiters.hpp>
#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/mounts.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vorn_common::process::run(vorn_common::process::Command(argv));
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().message);
}

bool net_device_exists(const std::string& name) { return fs::exists("/sys/class/net/" + name); }

// The guest kernel command line the stand-in hypervisor reports on its console.
std::string launched_cmdline(const fs::path& vm_dir) {
  const std::string marker = "guest kernel command line: ";
  for (int i = 0; i < 250; ++i) {
    const std::string console = read(vm_dir / "console.log");
    if (auto at = console.find(marker); at != std::string::npos) {
      auto end = console.find('\n', at);
      if (end != std::string::npos) return console.substr(at + marker.size(), end - at - marker.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "(no command line on the console)";
}

// Whether another holder could take the host-wide network lock right now.
bool network_lock_free(const fs::path& vms) {
  const int fd = ::open((vms / ".network-allocation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Sets a variable of the process environment for its lifetime, then restores it.
struct Env {
  Env(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~Env() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  std::string name_;
  std::optional<std::string> old_;
};

// Deletes the host bridge the test's VMs used, however the test ends.
struct BridgeGone {
  ~BridgeGone() { (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", "kavrik0"})); }
};

// A host for the VM manager beneath the scratch directory.
struct Host {
  explicit Host(const fs::path& scratch_dir) : scratch(scratch_dir) {
    write(scratch / "rootfs/etc/hostname", "guest\n");
    write(scratch / "rootfs/usr/share/readme", std::string(4096, 'r'));
    write(scratch / "share/data.txt", "shared\n");
    write(scratch / "home/kernels/vmlinux", "fixture kernel");
    write(scratch / "resolv.conf", "nameserver 127.0.0.53\nnameserver 192.0.2.53\n");
    settings.host = testsupport::write_standin_host(scratch, scratch / "user");
    settings.host.search_path = VIRTIOFSD_STANDIN_DIR;
    settings.host.virtiofsd_fallbacks = {};
    settings.virtiofsd_path = std::string(VIRTIOFSD_STANDIN_DIR) + "/virtiofsd";
    options.probe_attempts = 2;
    options.probe_interval = std::chrono::milliseconds(10);
    options.probe_timeout = std::chrono::milliseconds(2000);
    options.readiness_timeout = std::chrono::milliseconds(3000);
    options.readiness_poll = std::chrono::milliseconds(20);
    options.dns_sources = {scratch / "resolv.conf"};
  }

  VmManager open(vorn_common::FileSystem& fs = vorn_common::real_file_system()) {
    auto m = VmManager::open(settings, DataPaths::from_base(scratch / "home"), fs);
    EXPECT_TRUE(m) << m.error().display();
    return std::move(*m);
  }

  CreateVmRequest request(const std::string& storage, NetworkMode mode = NetworkMode::Tap) const {
    CreateVmRequest r;
    r.rootfs_path = (scratch / "rootfs").string();
    r.storage = storage;
    r.network = mode;
    r.memory_mb = 256;
    r.port_forwards = {PortForward{18080, 80, "tcp"}};
    return r;
  }

  fs::path vm_dir(const std::string& id) const { return scratch / "home/vms" / id; }

  fs::path scratch;
  ManagerSettings settings;
  StartOptions options;
  Env ch_bin{"KAVRIK_CH_BIN", testsupport::standin_program().string()};
};

RuntimeState stored(VmManager& m, const std::string& id) {
  auto s = m.get(id);
  EXPECT_TRUE(s) << s.error().display();
  return s ? *s : RuntimeState{};
}

TEST(VmStartRoot, CreateRunExecStopStartAgainRemove) {
  VORN_SKIP_UNLESS_ROOT();
  for (const std::string storage : {"block", "virtiofs"}) {
    SCOPED_TRACE(storage);
    vorn_test_support::run_root_test("vm_start_" + storage, [&](const fs::path& scratch) {
      BridgeGone bridge;
      Host host(scratch);
      VmManager m = host.open();
      auto created = m.create(host.request(storage));
      ASSERT_TRUE(created) << created.error().display();
      const std::string id = created->id;
      const VmConfig at_creation = created->vm_config;

      ASSERT_TRUE(m.start(id, host.options)) << "first start";
      RuntimeState running = stored(m, id);
      EXPECT_EQ(running.status, VmStatus::Running);
      EXPECT_GT(running.vmm_pid, 0);
      ASSERT_TRUE(running.network_state);
      EXPECT_EQ(running.network_state->tap_device, "tap-" + id.substr(0, 8));
      EXPECT_EQ(running.network_state->ip_address, "192.168.200.2/24");
      EXPECT_EQ(running.vm_config.network.gateway, "192.168.200.1");
      EXPECT_TRUE(net_device_exists("tap-" + id.substr(0, 8)));
      ASSERT_TRUE(running.storage_state);
      if (storage == "block") {
        EXPECT_EQ(running.storage_state->block_device, (host.vm_dir(id) / "rootfs.img").string());
      } else {
        EXPECT_EQ(running.storage_state->virtiofs_socket, (host.vm_dir(id) / "storage/virtiofsd.sock").string());
        EXPECT_GT(running.storage_state->virtiofs_pid.value_or(0), 0);
      }
      // The stored configuration is the one made at creation, apart from the network's own fields.
      EXPECT_EQ(running.vm_config.kernel.cmdline, at_creation.kernel.cmdline);
      EXPECT_EQ(running.vm_config.rootfs.source, at_creation.rootfs.source);

      const std::string first = launched_cmdline(host.vm_dir(id));
      EXPECT_EQ(first, at_creation.kernel.cmdline +
                           " kavrik.ip=192.168.200.2/24 kavrik.gw=192.168.200.1 kavrik.dns=192.0.2.53");
      if (storage == "block") {
        EXPECT_THAT(read(host.vm_dir(id) / "console.log"), Not(HasSubstr("tag=rootfs")));
      }

      auto hello =
          exec_in_guest((host.vm_dir(id) / "vsock.sock").string(), ExecRequest{{"echo", "hello"}, {}, {}}, true);
      ASSERT_TRUE(hello) << hello.error().display();
      EXPECT_EQ(hello->exit_code, 0);
      EXPECT_EQ(hello->output, "hello");

      StopOptions stop;
      stop.exit_poll = std::chrono::milliseconds(20);
      ASSERT_TRUE(m.stop(id, stop));
      EXPECT_EQ(stored(m, id).status, VmStatus::Stopped);
      EXPECT_FALSE(net_device_exists("tap-" + id.substr(0, 8)));

      // A second start launches with the same parameters, from the same root.
      ASSERT_TRUE(m.start(id, host.options)) << "second start";
      EXPECT_EQ(launched_cmdline(host.vm_dir(id)), first);
      RuntimeState again = stored(m, id);
      EXPECT_EQ(again.status, VmStatus::Running);
      EXPECT_EQ(again.vm_config.kernel.cmdline, at_creation.kernel.cmdline);
      EXPECT_EQ(again.vm_config.rootfs.source, at_creation.rootfs.source);
      EXPECT_EQ(again.network_state->ip_address, "192.168.200.2/24");

      // A running VM is refused before anything is done.
      auto twice = m.start(id, host.options);
      ASSERT_FALSE(twice);
      EXPECT_EQ(twice.error().display(), "VM is already running");

      ASSERT_TRUE(m.remove(id, true, stop));
      EXPECT_FALSE(fs::exists(host.vm_dir(id)));
      EXPECT_TRUE(network_lock_free(scratch / "home/vms"));
    });
  }
}

// The processes whose command line is the hypervisor's of `vm_dir`.
std::vector<std::int32_t> hypervisors_of(const fs::path& vm_dir) {
  std::vector<std::int32_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<std::int32_t>(std::stol(name));
    if (is_vmm_process_alive(pid, vmm_api_socket(vm_dir))) pids.push_back(pid);
  }
  return pids;
}

// A start killed midway (SIGKILL to the daemon or the tool) leaves its
// hypervisor, its virtiofsd and its overlay behind, recorded nowhere; the
// next start releases them before it makes its own.
TEST(VmStartRoot, AStartReleasesWhatAKilledStartLeft) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_killed", [&](const fs::path& scratch) {
    Host host(scratch);
    VmManager m = host.open();
    auto created = m.create(host.request("virtiofs", NetworkMode::None));
    ASSERT_TRUE(created) << created.error().display();
    const std::string id = created->id;
    // A new VM records that no start has run, so that its first start
    // looks for nothing; the leftovers below are those of a start that was
    // cut short and settled, which cleared the mark.
    EXPECT_TRUE(stored(m, id).never_launched);
    auto settled = stored(m, id);
    settled.never_launched = false;
    ASSERT_TRUE(m.save_runtime_state(settled));
    const fs::path overlay = host.vm_dir(id) / "storage/overlay";
    const fs::path merged = overlay / "merged";
    for (const char* sub : {"upper", "work", "merged"}) fs::create_directories(overlay / sub);
    const std::string options = "lowerdir=" + (scratch / "rootfs").string() +
                                ",upperdir=" + (overlay / "upper").string() + ",workdir=" + (overlay / "work").string();
    ASSERT_EQ(::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()), 0);
    const std::vector<std::string> old_hypervisor = {testsupport::standin_program().string(), "--api-socket",
                                                     vmm_api_socket(host.vm_dir(id))};
    const std::vector<std::string> old_virtiofsd = {
        std::string(VIRTIOFSD_STANDIN_DIR) + "/virtiofsd",
        "--socket-path=" + (host.vm_dir(id) / "storage/virtiofsd.sock").string(), "--shared-dir=" + merged.string(),
        "--cache=auto"};
    const std::int32_t old_pids[] = {testsupport::start_orphan(old_hypervisor),
                                     testsupport::start_orphan(old_virtiofsd)};
    ASSERT_GT(old_pids[0], 0);
    ASSERT_GT(old_pids[1], 0);

    ASSERT_TRUE(m.start(id, host.options));
    const RuntimeState running = stored(m, id);
    EXPECT_FALSE(running.never_launched);
    EXPECT_EQ(hypervisors_of(host.vm_dir(id)), std::vector<std::int32_t>{running.vmm_pid});
    EXPECT_NE(read_command_line("/proc", old_pids[1]), old_virtiofsd);
    const auto mounts = vorn_test_support::read_mounts();
    EXPECT_EQ(std::count_if(mounts.begin(), mounts.end(),
                            [&](const vorn_test_support::MountEntry& e) { return e.point == merged.string(); }),
              1);

    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    ASSERT_TRUE(m.remove(id, true, stop));
    // This process is the orphans' subreaper: it reaps them, as init would.
    for (const std::int32_t pid : old_pids) {
      for (int i = 0; i < 3000 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
}

// Waits until the VM's hypervisor runs and its state records it; its pid (0
// when that never happens).
std::int32_t recorded_hypervisor(VmManager& m, const std::string& id, const fs::path& vm_dir) {
  for (int i = 0; i < 3000; ++i) {
    const auto running = hypervisors_of(vm_dir);
    auto s = m.get(id);
    if (running.size() == 1 && s && s->vmm_pid == running.front()) return running.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// While a start waits for its hypervisor (here one that makes its API socket
// only once the test lets it), the VM's status still says stopped, but the
// address it recorded is its own: other VMs' starts, which take the lowest
// free address, take another.
TEST(VmStartRoot, AStartThatWaitsForItsHypervisorHoldsItsAddress) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_address", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Host host(scratch);
    Env hold("CH_STANDIN_HOLD_API", "hold-api");
    VmManager m = host.open();
    VmManager other = host.open();
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    auto request = host.request("virtiofs");
    request.port_forwards.clear();
    auto slow = m.create(request);
    ASSERT_TRUE(slow) << slow.error().display();
    ASSERT_TRUE(m.start(slow->id, host.options));
    ASSERT_TRUE(m.stop(slow->id, stop));

    write(host.vm_dir(slow->id) / "hold-api", "");
    StartOptions patient = host.options;
    patient.readiness_timeout = std::chrono::milliseconds(120'000);
    auto started = std::async(std::launch::async, [&] { return m.start(slow->id, patient); });
    // Its hypervisor launched: the address it will run on was recorded before.
    for (int i = 0; i < 3000 && hypervisors_of(host.vm_dir(slow->id)).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(hypervisors_of(host.vm_dir(slow->id)).size(), 1u);
    const RuntimeState waiting = stored(other, slow->id);
    ASSERT_NE(waiting.status, VmStatus::Running);
    ASSERT_TRUE(waiting.network_state && waiting.network_state->ip_address);

    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
      auto next = other.create(request);
      ASSERT_TRUE(next) << next.error().display();
      ids.push_back(next->id);
      ASSERT_TRUE(other.start(next->id, host.options));
      const RuntimeState running = stored(other, next->id);
      ASSERT_TRUE(running.network_state);
      EXPECT_NE(running.network_state->ip_address, waiting.network_state->ip_address);
    }

    fs::remove(host.vm_dir(slow->id) / "hold-api");
    const auto slow_started = started.get();
    ASSERT_TRUE(slow_started) << slow_started.error().display();
    EXPECT_EQ(stored(m, slow->id).network_state->ip_address, waiting.network_state->ip_address);
    ids.push_back(slow->id);
    for (const auto& id : ids) EXPECT_TRUE(m.remove(id, true, stop)) << id;
  });
}

// The start's process gets SIGKILL (the daemon or the tool killed) while the
// hypervisor it launched has not made its API socket yet. The state records
// that launch: the next owner finds the hypervisor running and keeps it so,
// or, when it has gone meanwhile, releases what the start made and records
// the VM stopped.
TEST(VmStartRoot, AStartKilledWhileItsHypervisorComesUpLeavesItFound) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_killed_launch", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Host host(scratch);
    Env hold("CH_STANDIN_HOLD_API", "hold-api");
    VmManager m = host.open();
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    for (const bool hypervisor_lives : {true, false}) {
      SCOPED_TRACE(hypervisor_lives ? "hypervisor alive" : "hypervisor gone");
      auto created = m.create(host.request("virtiofs"));
      ASSERT_TRUE(created) << created.error().display();
      const std::string id = created->id;
      write(host.vm_dir(id) / "hold-api", "");
      const pid_t child = ::fork();
      if (child == 0) {
        StartOptions patient = host.options;
        patient.readiness_timeout = std::chrono::milliseconds(120'000);
        auto manager = VmManager::open(host.settings, DataPaths::from_base(host.scratch / "home"));
        if (manager) (void)manager->start(id, patient);
        ::_exit(1);
      }
      const std::int32_t hypervisor = recorded_hypervisor(m, id, host.vm_dir(id));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_GT(hypervisor, 0);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the start ended before its kill";
      if (!hypervisor_lives) {
        ::kill(hypervisor, SIGKILL);
        // This process is the orphan's subreaper.
        ASSERT_EQ(::waitpid(hypervisor, nullptr, 0), hypervisor);
      }

      ASSERT_TRUE(m.refresh_liveness());
      const RuntimeState after = stored(m, id);
      EXPECT_FALSE(after.launching);
      const std::string tap = "tap-" + id.substr(0, 8);
      if (hypervisor_lives) {
        EXPECT_EQ(after.status, VmStatus::Running);
        EXPECT_EQ(after.vmm_pid, hypervisor);
        EXPECT_EQ(hypervisors_of(host.vm_dir(id)), std::vector<std::int32_t>{hypervisor});
        EXPECT_TRUE(net_device_exists(tap));
      } else {
        EXPECT_EQ(after.status, VmStatus::Stopped);
        EXPECT_FALSE(net_device_exists(tap));
      }
      fs::remove(host.vm_dir(id) / "hold-api");
      ASSERT_TRUE(m.remove(id, true, stop));
      EXPECT_TRUE(hypervisors_of(host.vm_dir(id)).empty());
      if (hypervisor_lives) {
        for (int i = 0; i < 3000 && ::waitpid(hypervisor, nullptr, WNOHANG) == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
  });
}

// Holds the first command of the start it serves until `open`, so that the
// start stays midway; then every command runs for real. Opens itself when it
// ends, so a failing test never leaves a start waiting.
class Gate {
 public:
  ~Gate() { open(); }
  [[nodiscard]] bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
  }
  kavrik::testing::RecordingRunner runner{[this](const std::vector<std::string>&) {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return opened_; });
    return kavrik::testing::RecordingRunner::pass_through();
  }};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool opened_ = false;
};

// Waits until `later` has ended or waits for the VM's lock; false at the bound.
template <class Future>
bool ended_or_waits_for_the_vm(Future& later, const fs::path& vm_dir) {
  for (int i = 0; i < 6000; ++i) {
    if (later.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) return true;
    if (vorn_test_support::flock_waiters(vm_dir / "vm.lock") > 0) return true;
  }
  return false;
}

// Two managers of one home, as the daemon and the tool: a second start of a
// VM whose start is under way waits for it and then finds the VM running; a
// stop waits for the start and then stops the VM it made.
TEST(VmStartRoot, OneOwnerAtATimeAcrossManagers) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_owner", [&](const fs::path& scratch) {
    Host host(scratch);
    VmManager first = host.open();
    VmManager second = host.open();
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    struct Case {
      std::string name;
      std::function<tl::expected<void, Error>(VmManager&, const std::string&)> later;
      std::string later_error;  // empty: it succeeds
      VmStatus after;
    };
    const Case cases[] = {
        {"second start", [&](VmManager& m, const std::string& id) { return m.start(id, host.options); },
         "VM is already running", VmStatus::Running},
        {"stop", [&](VmManager& m, const std::string& id) { return m.stop(id, stop); }, "", VmStatus::Stopped},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto created = first.create(host.request("block", NetworkMode::None));
      ASSERT_TRUE(created) << created.error().display();
      const std::string id = created->id;
      Gate gate;
      StartOptions gated = host.options;
      gated.host_runner = &gate.runner;
      auto started = std::async(std::launch::async, [&] { return first.start(id, gated); });
      ASSERT_TRUE(gate.wait_entered());
      auto later = std::async(std::launch::async, [&] { return c.later(second, id); });
      ASSERT_TRUE(ended_or_waits_for_the_vm(later, host.vm_dir(id)));
      gate.open();

      const auto start_result = started.get();
      EXPECT_TRUE(start_result) << start_result.error().display();
      const auto later_result = later.get();
      if (c.later_error.empty()) {
        EXPECT_TRUE(later_result) << later_result.error().display();
      } else {
        ASSERT_FALSE(later_result);
        EXPECT_EQ(later_result.error().display(), c.later_error);
      }
      const RuntimeState after = stored(first, id);
      EXPECT_EQ(after.status, c.after);
      const auto hypervisors = hypervisors_of(host.vm_dir(id));
      if (c.after == VmStatus::Running) {
        EXPECT_EQ(hypervisors, std::vector<std::int32_t>{after.vmm_pid});
      } else {
        EXPECT_TRUE(hypervisors.empty());
      }
      ASSERT_TRUE(first.remove(id, true, stop));
    }
  });
}

// The guest may never give its overlay address: a start asks it only after
// giving the VM's lock back, so a stop by another manager (the daemon, while
// the tool starts the VM) ends while the guest is still silent, and the late
// answer does not overwrite the stop.
TEST(VmStartRoot, AStopWaitsForTheStartButNotForItsGuest) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_probe_owner", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Host host(scratch);
    const fs::path release = scratch / "guest-may-answer";
    Env silent("CH_STANDIN_GUEST_SILENT", release.string());
    Env address("CH_STANDIN_OVALNET_IP", "fd00:7::1");
    VmManager first = host.open();
    VmManager second = host.open();
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    auto created = first.create(host.request("virtiofs", NetworkMode::Ovalnet));
    ASSERT_TRUE(created) << created.error().display();
    const std::string id = created->id;
    StartOptions options = host.options;
    // Tried until the guest's socket is there; then it stays silent.
    options.probe_attempts = 100;
    options.probe_interval = std::chrono::milliseconds(100);
    options.probe_timeout = std::chrono::milliseconds(60'000);
    auto started = std::async(std::launch::async, [&] { return first.start(id, options); });
    bool running = false;
    for (int i = 0; i < 3000 && !running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto s = second.get(id);
      running = s && s->status == VmStatus::Running;
    }
    ASSERT_TRUE(running);

    const auto stopped = second.stop(id, stop);
    const bool probing = started.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    write(release, "");
    const auto start_result = started.get();
    EXPECT_TRUE(stopped) << stopped.error().display();
    EXPECT_TRUE(probing) << "the stop waited for the guest";
    EXPECT_TRUE(start_result) << start_result.error().display();
    const RuntimeState after = stored(first, id);
    EXPECT_EQ(after.status, VmStatus::Stopped);
    EXPECT_TRUE(hypervisors_of(host.vm_dir(id)).empty());
    ASSERT_TRUE(first.remove(id, true, stop));
  });
}

std::string nat_rules() {
  auto r = vorn_common::process::run(vorn_common::process::Command({"iptables", "-t", "nat", "-S"}));
  return r && r->success() ? r->out : "(iptables failed)";
}

// Starts the VM in a child process that gets SIGKILL right after its last
// port forward went in, as the tool or the daemon may at any instant.
void start_killed_after_forwards(Host& host, const std::string& id) {
  const pid_t child = ::fork();
  if (child == 0) {
    kavrik::testing::RecordingRunner killed([](const std::vector<std::string>& argv) {
      const bool last_forward = argv[0] == "iptables" &&
                                std::find(argv.begin(), argv.end(), "MASQUERADE") != argv.end() &&
                                std::find(argv.begin(), argv.end(), "--dport") != argv.end();
      if (!last_forward) return kavrik::testing::RecordingRunner::pass_through();
      auto r = vorn_common::process::run(vorn_common::process::Command(argv));
      ::kill(::getpid(), SIGKILL);
      return std::optional<kavrik::testing::Outcome>(std::move(r));
    });
    StartOptions options = host.options;
    options.host_runner = &killed;
    auto manager = VmManager::open(host.settings, DataPaths::from_base(host.scratch / "home"));
    if (manager) (void)manager->start(id, options);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the start was not killed at its forwards";
  ASSERT_THAT(nat_rules(), HasSubstr("--dport 18080"));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A start killed right after its port forwards went in (the tool or the
// daemon got SIGKILL): the state already names the guest's address, so the
// removal takes the forwards away with the TAP device. A start in between
// finds that device and those forwards and gets its network all the same,
// with each forward once.
TEST(VmStartRoot, AStartKilledAtItsPortForwardsLeavesThemToTheNextStartAndTheRemoval) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_forwards", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Host host(scratch);
    VmManager m = host.open();
    for (const bool start_again : {false, true}) {
      SCOPED_TRACE(start_again ? "started again before the removal" : "removed");
      auto created = m.create(host.request("block"));
      ASSERT_TRUE(created) << created.error().display();
      const std::string id = created->id;
      const std::string tap = "tap-" + id.substr(0, 8);
      start_killed_after_forwards(host, id);
      if (HasFatalFailure()) return;

      if (start_again) {
        const std::size_t forwards = count_of(nat_rules(), "--dport 18080");
        ASSERT_TRUE(m.start(id, host.options));
        const RuntimeState running = stored(m, id);
        ASSERT_TRUE(running.network_state);
        EXPECT_EQ(running.network_state->tap_device, tap);
        EXPECT_EQ(count_of(nat_rules(), "--dport 18080"), forwards);
      }
      StopOptions stop;
      stop.exit_poll = std::chrono::milliseconds(20);
      ASSERT_TRUE(m.remove(id, true, stop));
      EXPECT_THAT(nat_rules(), Not(HasSubstr("--dport 18080")));
      EXPECT_FALSE(net_device_exists(tap));
    }
  });
}

// A start makes the root file system's image while its network goes in:
// here the image's mkfs.ext4 waits for the TAP device, which a start making
// them one after the other would make only after the image.
TEST(VmStartRoot, TheImageIsMadeWhileTheNetworkGoesIn) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_beside", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Host host(scratch);
    VmManager m = host.open();
    auto created = m.create(host.request("block"));
    ASSERT_TRUE(created) << created.error().display();
    const std::string id = created->id;

    std::mutex mutex;
    std::condition_variable changed;
    bool tap_made = false;
    bool image_waited_for_it = false;
    kavrik::testing::RecordingRunner runner([&](const std::vector<std::string>& argv) {
      if (fs::path(argv[0]).filename() == "mkfs.ext4") {
        std::unique_lock lock(mutex);
        image_waited_for_it = changed.wait_for(lock, std::chrono::seconds(10), [&] { return tap_made; });
      } else if (argv.size() > 2 && argv[0] == "ip" && argv[1] == "tuntap" && argv[2] == "add") {
        auto made = vorn_common::process::run(vorn_common::process::Command(argv));
        std::lock_guard lock(mutex);
        tap_made = true;
        changed.notify_all();
        return std::optional<kavrik::testing::Outcome>(std::move(made));
      }
      return kavrik::testing::RecordingRunner::pass_through();
    });
    StartOptions options = host.options;
    options.host_runner = &runner;
    auto started = m.start(id, options);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_TRUE(image_waited_for_it);
    const RuntimeState running = stored(m, id);
    EXPECT_EQ(running.status, VmStatus::Running);
    ASSERT_TRUE(running.network_state);
    EXPECT_EQ(running.network_state->tap_device, "tap-" + id.substr(0, 8));
    ASSERT_TRUE(running.storage_state);
    EXPECT_EQ(running.storage_state->block_device, (host.vm_dir(id) / "rootfs.img").string());
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    ASSERT_TRUE(m.remove(id, true, stop));
  });
}

// A VM created and started at once is saved as launching when it is
// created: the start saves "state.json" once fewer than the two calls, and
// a kill at any point after the creation leaves a start for the VM's next
// owner to judge (it looks for what the start made), never a created VM
// whose first start would look for nothing.
TEST(VmStartRoot, AVmCreatedToStartAtOnceIsRecordedAsLaunching) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_create_start", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Host host(scratch);
    vorn_common::FaultyFileSystem faulty;
    VmManager m = host.open(faulty);
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);
    const auto resolved = [&](const CreateVmRequest& request) {
      auto image = m.image_resolver().resolve(request);
      EXPECT_TRUE(image) << image.error().display();
      return std::move(*image);
    };
    using Call = vorn_common::FaultyFileSystem::Call;

    const CreateVmRequest request = host.request("virtiofs");
    faulty.reset();
    auto apart = m.create(request);
    ASSERT_TRUE(apart) << apart.error().display();
    ASSERT_TRUE(m.start(apart->id, host.options));
    const auto writes_apart = faulty.calls(Call::rename);
    ASSERT_TRUE(m.remove(apart->id, true, stop));

    auto image = resolved(request);
    faulty.reset();
    std::optional<RuntimeState> at_creation;
    auto together = m.create_and_start(request, std::move(image), host.options, [&](const RuntimeState& created) {
      auto on_disk = load_runtime_state(scratch / "home/vms", created.id);
      if (on_disk) at_creation = std::move(*on_disk);
    });
    ASSERT_TRUE(together) << together.error().display();
    EXPECT_EQ(faulty.calls(Call::rename), writes_apart - 1);
    ASSERT_TRUE(at_creation);
    EXPECT_EQ(at_creation->status, VmStatus::Created);
    EXPECT_TRUE(at_creation->launching);
    EXPECT_FALSE(at_creation->never_launched);
    EXPECT_EQ(stored(m, together->id).status, VmStatus::Running);
    ASSERT_TRUE(m.remove(together->id, true, stop));

    // Every write after the creation's fails, as if the daemon died there.
    image = resolved(request);
    faulty.reset();
    faulty.fail_from(Call::rename, 2, EIO);
    auto cut = m.create_and_start(request, std::move(image), host.options);
    faulty.reset();
    ASSERT_FALSE(cut);
    const auto left = m.store().states;
    ASSERT_EQ(left.size(), 1u);
    auto on_disk = load_runtime_state(scratch / "home/vms", left.begin()->first);
    ASSERT_TRUE(on_disk) << on_disk.error().display();
    EXPECT_TRUE(on_disk->launching);
    EXPECT_FALSE(on_disk->never_launched);
    ASSERT_TRUE(m.remove(on_disk->id, true, stop));
  });
}

// One VM per case; each case makes one step of the start fail and then
// checks the state and that nothing of that start stays on the host.
TEST(VmStartRoot, FailureSweep) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_start_sweep", [&](const fs::path& scratch) {
    Host host(scratch);
    // The bridge is the host's, made once; the cases' own devices come and go.
    BridgeGone bridge;
    ip({"link", "add", "kavrik0", "type", "bridge"});
    StopOptions stop;
    stop.exit_poll = std::chrono::milliseconds(20);

    struct Outcome {
      bool start_ok = false;
      VmStatus status = VmStatus::Created;
      bool network = false;  // network_state recorded
    };
    struct Case {
      std::string name;
      std::string storage = "virtiofs";
      NetworkMode mode = NetworkMode::Tap;
      std::vector<MountConfig> mounts = {};
      std::vector<std::pair<std::string, std::string>> env = {};
      std::function<void(VmManager&, const RuntimeState&)> prepare = {};
      Outcome outcome = {};
      std::string error = {};                        // start's error text, when it fails
      std::optional<std::string> mounts_param = {};  // the expected "kavrik.mounts=" value
      std::optional<std::string> ovalnet_ip = {};
      bool faulty_final_save = false;
      bool failing_tap = false;
    };
    const std::string share = (scratch / "share").string();
    std::vector<Case> cases;
    cases.push_back({.name = "storage setup",
                     .env = {{"VIRTIOFSD_STANDIN_EXIT_AT_ONCE", "3"}},
                     .outcome = {false, VmStatus::Created, false},
                     .error = "Storage error: virtiofsd exited before creating its socket"});
    cases.push_back({.name = "block storage setup",
                     .storage = "block",
                     .prepare =
                         [](VmManager& m, const RuntimeState& s) {
                           RuntimeState small = s;
                           small.vm_config.rootfs.block_disk_size_bytes = 4096;
                           ASSERT_TRUE(m.save_runtime_state(small));
                         },
                     .outcome = {false, VmStatus::Created, false},
                     .error = "Storage error: requested disk size 4096 bytes is too small"});
    cases.push_back(
        {.name = "second of three mounts",
         .mounts = {MountConfig{share, "/a", std::nullopt, true, std::nullopt},
                    MountConfig{(scratch / "no-such-dir").string(), "/b", std::nullopt, false, std::nullopt},
                    MountConfig{share, "/c", std::nullopt, false, std::nullopt}},
         .outcome = {true, VmStatus::Running, true},
         .mounts_param = "mount0=/a,mount2=/c"});
    cases.push_back({.name = "mount directory",
                     .mounts = {MountConfig{share, "/a", std::nullopt, false, std::nullopt}},
                     .prepare = [&](VmManager&, const RuntimeState& s) { write(host.vm_dir(s.id) / "mount-0", "x"); },
                     .outcome = {false, VmStatus::Created, false},
                     .error = "IO error: "});
    cases.push_back({.name = "address allocation",
                     .prepare =
                         [](VmManager& m, const RuntimeState& s) {
                           for (int n = 2; n <= 254; ++n) {
                             RuntimeState other = s;
                             other.id = "a0b1c2d3e" + std::to_string(1000 + n).substr(1);
                             other.name = other.id;
                             other.status = VmStatus::Created;
                             other.vm_config.network.ip_address = "192.168.200." + std::to_string(n) + "/24";
                             ASSERT_TRUE(m.save_runtime_state(other));
                           }
                         },
                     .outcome = {true, VmStatus::Running, false}});
    cases.push_back({.name = "network setup", .outcome = {true, VmStatus::Running, false}, .failing_tap = true});
    cases.push_back({.name = "launch",
                     .env = {{"KAVRIK_CH_BIN", (scratch / "no-hypervisor").string()}},
                     .outcome = {false, VmStatus::Failed, false},
                     .error = "Cloud Hypervisor not found"});
    cases.push_back({.name = "readiness wait",
                     .env = {{"CH_STANDIN_NO_SOCKET", "1"}},
                     .outcome = {false, VmStatus::Failed, false},
                     .error = "timeout waiting for API socket"});
    cases.push_back({.name = "hypervisor exits at once",
                     .storage = "block",
                     .env = {{"CH_STANDIN_EXIT_AT_ONCE", "1"}},
                     .outcome = {false, VmStatus::Failed, false},
                     .error = "timeout waiting for API socket"});
    cases.push_back({.name = "overlay probe finds nothing",
                     .mode = NetworkMode::Ovalnet,
                     .outcome = {true, VmStatus::Running, true}});
    cases.push_back({.name = "overlay probe finds the address",
                     .mode = NetworkMode::Ovalnet,
                     .env = {{"CH_STANDIN_OVALNET_IP", "fd00:1::5"}},
                     .outcome = {true, VmStatus::Running, true},
                     .ovalnet_ip = "fd00:1::5"});
    cases.push_back({.name = "final save",
                     .outcome = {false, VmStatus::Created, true},
                     .error = "IO error: ",
                     .faulty_final_save = true});

    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      vorn_test_support::Leftovers leftovers;
      vorn_common::FaultyFileSystem faulty;
      VmManager m = host.open(faulty);
      CreateVmRequest request = host.request(c.storage, c.mode);
      request.mounts = c.mounts;
      auto created = m.create(request);
      ASSERT_TRUE(created) << created.error().display();
      const std::string id = created->id;
      if (c.prepare) c.prepare(m, *created);

      kavrik::testing::RecordingRunner failing_tap([](const std::vector<std::string>& argv) {
        if (argv.size() > 2 && argv[0] == "ip" && argv[1] == "tuntap" && argv[2] == "add") {
          return std::optional<kavrik::testing::Outcome>(
              kavrik::testing::RecordingRunner::exit_with(1, "", "ioctl(TUNSETIFF): Device or resource busy"));
        }
        return kavrik::testing::RecordingRunner::pass_through();
      });
      StartOptions options = host.options;
      if (c.failing_tap) options.host_runner = &failing_tap;
      // The start saves its launch, the network's address before the backend's setup and
      // the hypervisor's process: the running state's save is the fourth rename.
      faulty.reset();
      if (c.faulty_final_save) faulty.fail_from(vorn_common::FaultyFileSystem::Call::rename, 4, EIO);

      std::vector<std::unique_ptr<Env>> env;
      for (const auto& [name, value] : c.env) env.push_back(std::make_unique<Env>(name, value));
      auto started = m.start(id, options);
      env.clear();
      faulty.reset();

      EXPECT_EQ(static_cast<bool>(started), c.outcome.start_ok) << (started ? "" : started.error().display());
      if (!started) {
        EXPECT_THAT(started.error().display(), HasSubstr(c.error));
      }
      EXPECT_TRUE(network_lock_free(scratch / "home/vms"));
      // The state as the file says it (the manager's map could hold a copy the file never got).
      auto on_disk = load_runtime_state(scratch / "home/vms", id);
      ASSERT_TRUE(on_disk) << on_disk.error().display();
      EXPECT_EQ(on_disk->status, c.outcome.status);
      EXPECT_EQ(on_disk->network_state.has_value(), c.outcome.network);
      if (c.outcome.status == VmStatus::Failed) {
        EXPECT_EQ(on_disk->vmm_pid, 0);
        EXPECT_FALSE(on_disk->vm_config.network.tap_device);
        EXPECT_FALSE(on_disk->vm_config.network.ip_address);
        EXPECT_TRUE(on_disk->stopped_at);
      }
      if (c.outcome.status == VmStatus::Running) {
        const std::string cmdline = launched_cmdline(host.vm_dir(id));
        if (c.mounts_param) {
          EXPECT_THAT(cmdline, HasSubstr(" kavrik.mounts=" + *c.mounts_param));
        } else {
          EXPECT_THAT(cmdline, Not(HasSubstr("kavrik.mounts=")));
        }
        EXPECT_EQ(cmdline.find("kavrik.ip=") != std::string::npos, c.outcome.network);
        if (c.mode == NetworkMode::Ovalnet) {
          EXPECT_EQ(on_disk->network_state->ovalnet_ip, c.ovalnet_ip);
        }
        if (c.mounts_param) {
          auto data = exec_in_guest((host.vm_dir(id) / "vsock.sock").string(), ExecRequest{{"true"}, {}, {}}, true);
          EXPECT_TRUE(data && data->exit_code == 0);
        }
        ASSERT_TRUE(m.stop(id, stop));
      }
      ASSERT_TRUE(m.remove(id, true, stop)) << "remove";
      for (const auto& [other_id, state] : m.store().states) fs::remove_all(host.vm_dir(other_id));
      leftovers.expect_none();
    }
  });
}

}  // namespace
}  // namespace kavrik
