// The driver against the parties a node does not control, as root
// in fresh namespaces: the real VM manager on the stand-in hypervisor and
// virtiofsd, the image steps replaced by fakes (an image "cached" that is
// pulled at once, an image "slow" whose pull trickles until the test lets it
// end). While one deployment waits on its registry, and while one guest
// never answers its overlay probe, another VM's console, process id and stop
// and a second deployment of the cached image complete as if nothing else ran.
#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"

#include <kavrik/hypervisor/testsupport/standin_host.hpp>
#include <kavrik/hypervisor/testsupport/standin_vm.hpp>
#include <kavrik/oci/image_ref.hpp>
#include <kavrik/vm/state.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;

namespace {

// Long enough for a deployment on a loaded machine; a call held up behind a
// blocker waits at least this long.
constexpr auto kLimit = std::chrono::seconds(60);

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string digest_of(const std::string& reference) {
  return "sha256:" + std::string(64, reference == "slow" ? 'b' : 'a');
}

// Deletes the node's bridge however the test ends.
struct BridgeGone {
  ~BridgeGone() { (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", "kavrik0"})); }
};

// The node: a VM-manager home beneath the scratch directory with a fixture
// kernel, guest programs and root tree, and its driver.
struct Node {
  explicit Node(const fs::path& dir) : scratch(dir) {
    write(scratch / "rootfs/etc/hostname", "guest\n");
    write(scratch / "home/kernels/vmlinux", "fixture kernel");
    write(scratch / "resolv.conf", "nameserver 192.0.2.53\n");
    kavrik::ManagerSettings settings;
    settings.host = kavrik::testsupport::write_standin_host(scratch, scratch / "user");
    settings.host.search_path = VIRTIOFSD_STANDIN_DIR;
    settings.host.virtiofsd_fallbacks = {};
    settings.virtiofsd_path = std::string(VIRTIOFSD_STANDIN_DIR) + "/virtiofsd";
    auto m = kavrik::VmManager::open(settings, kavrik::DataPaths::from_base(scratch / "home"));
    EXPECT_TRUE(m) << m.error().display();
    m->set_image_services(image_services());

    cloud::DrelOptions options;
    // One probe attempt, bounded by the silent guest's release.
    options.start.probe_attempts = 1;
    options.start.probe_timeout = std::chrono::seconds(300);
    options.start.readiness_timeout = std::chrono::seconds(10);
    options.start.readiness_poll = std::chrono::milliseconds(20);
    options.start.dns_sources = {scratch / "resolv.conf"};
    driver.emplace(std::vector<std::string>{}, std::move(*m), std::move(options));
  }

  ~Node() { let_go(); }

  // Ends the trickling pull and the silent guest's silence.
  void let_go() {
    std::call_once(let_go_once, [this] { release_pull.set_value(); });
    write(guest_release(), "");
  }

  kavrik::ImageServices image_services() {
    kavrik::ImageServices s;
    s.pull = [this](
                 const std::string& reference, const fs::path& images,
                 const std::optional<kavrik::RegistryCredentials>&) -> tl::expected<kavrik::PulledImage, std::string> {
      if (reference == "slow") {
        pull_started.set_value();
        released.wait();
      }
      const std::string digest = digest_of(reference);
      const fs::path layer = images / kavrik::digest_to_dirname(digest) / "layer-0";
      write(layer, "layer");
      return kavrik::PulledImage{kavrik::normalize_image_ref(reference), digest, {layer.string()}, std::nullopt};
    };
    s.runtime_has_image = [](const std::string&, const std::string&) { return false; };
    s.extract = [this](const std::vector<std::string>&, const fs::path& dest) -> tl::expected<void, std::string> {
      fs::copy(scratch / "rootfs", dest, fs::copy_options::recursive);
      return {};
    };
    return s;
  }

  fs::path guest_release() const { return scratch / "guest-may-go"; }

  // The state on disk of the VM named `name` once it is recorded as running.
  std::optional<kavrik::RuntimeState> wait_running(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : fs::directory_iterator(scratch / "home/vms")) {
        auto s = kavrik::load_runtime_state(scratch / "home/vms", e.path().filename().string());
        if (s && s->name == name && s->status == kavrik::VmStatus::Running) return *s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // Another tenant's calls on VM `other` (running, by its id) and a new deployment
  // `fresh` of the cached image; what went wrong, empty when all answered.
  std::string others_complete(const std::string& other, const std::string& fresh) {
    auto calls = std::async(std::launch::async, [&]() -> std::string {
      std::string wrong;
      auto console = driver->console_log(other);
      if (!console || console->find("booting guest") == std::string::npos) wrong += "console_log; ";
      auto pid = driver->vm_pid(other);
      if (!pid || !*pid) wrong += "vm_pid; ";
      auto created = driver->create_vm(fresh, "cached", 1, 256, 0);
      if (!created) wrong += "create_vm: " + created.error().text() + "; ";
      auto stopped = driver->stop_vm(other);
      if (!stopped) wrong += "stop_vm: " + stopped.error().text() + "; ";
      return wrong;
    });
    if (calls.wait_for(kLimit) != std::future_status::ready) {
      // Let the blockers go, so that the calls end and the test can clean up.
      let_go();
      return "the calls waited behind the blocker";
    }
    return calls.get();
  }

  void delete_all() {
    for (const auto& e : fs::directory_iterator(scratch / "home/vms")) {
      if (!e.is_directory()) continue;
      auto removed = driver->delete_vm(e.path().filename().string());
      EXPECT_TRUE(removed) << removed.error().text();
    }
  }

  fs::path scratch;
  std::promise<void> pull_started;
  std::promise<void> release_pull;
  std::once_flag let_go_once;
  std::shared_future<void> released = release_pull.get_future().share();
  std::optional<cloud::DrelDriver> driver;
};

// Lets the node's blockers go when a test ends, before its calls are waited for.
struct LetGo {
  ~LetGo() { node.let_go(); }
  Node& node;
};

// Sets a variable of the process environment for its lifetime.
struct Env {
  Env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Env() { ::unsetenv(name_); }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  const char* name_;
};

}  // namespace

TEST(DrelDriverRoot, APullThatTricklesHoldsUpNoOtherVm) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("drel_pull", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Env hypervisor("KAVRIK_CH_BIN", kavrik::testsupport::standin_program().string());
    Env address("CH_STANDIN_OVALNET_IP", "fd00:5::1");
    Node node(scratch);
    auto other = node.driver->create_vm("other", "cached", 1, 256, 0);
    ASSERT_TRUE(other) << other.error().text();

    auto slow = std::async(std::launch::async, [&] { return node.driver->create_vm("slow", "slow", 1, 256, 0); });
    LetGo let_go{node};
    ASSERT_EQ(node.pull_started.get_future().wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(node.others_complete(*other, "fresh"), "");
    node.let_go();
    auto slow_vm = slow.get();
    EXPECT_TRUE(slow_vm) << slow_vm.error().text();
    node.delete_all();
  });
}

TEST(DrelDriverRoot, AGuestThatNeverAnswersItsProbeHoldsUpNoOtherVm) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("drel_probe", [&](const fs::path& scratch) {
    BridgeGone bridge;
    Env hypervisor("KAVRIK_CH_BIN", kavrik::testsupport::standin_program().string());
    Node node(scratch);
    std::future<tl::expected<std::string, cloud::DriverError>> silent;
    LetGo let_go{node};
    std::string other_id;
    {
      Env address("CH_STANDIN_OVALNET_IP", "fd00:5::1");
      auto other = node.driver->create_vm("other", "cached", 1, 256, 0);
      ASSERT_TRUE(other) << other.error().text();
      other_id = *other;
      // Only this VM's hypervisor sees the knob: it is gone before anything else starts.
      Env mute("CH_STANDIN_GUEST_SILENT", node.guest_release().string());
      silent = std::async(std::launch::async, [&] { return node.driver->create_vm("silent", "cached", 1, 256, 0); });
      ASSERT_TRUE(node.wait_running("silent"));
    }
    EXPECT_EQ(node.others_complete(other_id, "fresh"), "");
    node.let_go();
    auto silent_vm = silent.get();
    ASSERT_TRUE(silent_vm) << silent_vm.error().text();
    // The probe found nothing: nothing recorded.
    EXPECT_EQ(node.driver->get_ovalnet_ip(*silent_vm).value(), std::nullopt);
    node.delete_all();
  });
}
