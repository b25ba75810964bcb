// Create-to-running of one VM from a cached, unpacked image on the stand-in
// hypervisor and virtiofsd: `VmManager::create` followed by
// `VmManager::start`, overlay network mode (TAP device on the bridge, the
// guest's overlay address probed over vsock and found at the first
// attempt), block and virtiofs storage. Each round's VM is removed again
// outside the timed part.
//
// Stages, from the moments the start's own events happen:
//   image    create() up to "VM created" (cache look-up, configuration, state)
//   storage  "Starting VM" up to the first `ip` command of the network step
//   network  up to "TAP networking configured" and the network state's save
//   launch   up to "VM started" (hypervisor start, API-socket wait, state saved)
//   probe    the rest (overlay-address probe and its save)
//
// Runs in a fresh network and mount namespace of its own, as root. Run from
// a Release build: vm_start_bench [rounds=15]. Prints the p50 of the total
// and each stage's share of the summed time; asserts nothing.
#include <kavrik/hypervisor/testsupport/standin_host.hpp>
#include <kavrik/hypervisor/testsupport/standin_vm.hpp>
#include <kavrik/oci/image_ref.hpp>
#include <kavrik/utils/command.hpp>
#include <kavrik/vm/manager.hpp>

#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<const char*, 5> kStages = {"image", "storage", "network", "launch", "probe"};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

bool run(const std::vector<std::string>& argv) {
  auto r = vorn_common::process::run(vorn_common::process::Command(argv));
  return r && r->success();
}

// The moments of the events a round is cut at.
struct Marks {
  std::mutex mutex;
  std::optional<Clock::time_point> created, starting, first_ip, network_done, started;

  void reset() {
    std::lock_guard lock(mutex);
    created = starting = first_ip = network_done = started = std::nullopt;
  }
  void log(std::string_view message) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (message.starts_with("VM created")) created = now;
    if (message.starts_with("Starting VM")) starting = now;
    if (message.starts_with("TAP networking configured")) network_done = now;
    if (message.starts_with("VM started")) started = now;
  }
  void command(const std::vector<std::string>& argv) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (!first_ip && !argv.empty() && argv[0] == "ip") first_ip = now;
  }
};

// Runs every command for real, noting when the network step's first one ran.
class TimingRunner final : public kavrik::CommandRunner {
 public:
  explicit TimingRunner(Marks& marks) : marks_(&marks) {}
  tl::expected<vorn_common::process::Output, vorn_common::process::Error> run(
      const vorn_common::process::Command& command) override {
    marks_->command(command.argv);
    return kavrik::system_command_runner().run(command);
  }

 private:
  Marks* marks_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0 || !run({"ip", "link", "set", "lo", "up"})) {
    std::fprintf(stderr, "needs root (a fresh network and mount namespace)\n");
    return 1;
  }
  char pattern[] = "/tmp/vm_start_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path t = pattern;

  // The image: a small tree (init system files, a few hundred KiB of
  // programs), cached and unpacked by a first creation before the timed part.
  for (int i = 0; i < 64; ++i) write(t / "tree/usr/bin" / fmt::format("prog{}", i), std::string(8192, 'p'));
  write(t / "tree/etc/os-release", "NAME=bench\n");
  if (!run({"tar", "-C", (t / "tree").string(), "-cf", (t / "layer.tar").string(), "."})) return 1;
  write(t / "home/kernels/vmlinux", "bench kernel");
  write(t / "resolv.conf", "nameserver 192.0.2.53\n");

  kavrik::ManagerSettings settings;
  settings.host = kavrik::testsupport::write_standin_host(t, t / "user", "6.1.0-bench");
  settings.host.search_path = VIRTIOFSD_STANDIN_DIR;
  settings.host.virtiofsd_fallbacks = {};
  auto opened = kavrik::VmManager::open(settings, kavrik::DataPaths::from_base(t / "home"));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  kavrik::VmManager& manager = *opened;
  const std::string digest = "sha256:" + std::string(64, 'b');
  auto services = kavrik::default_image_services();
  services.pull =
      [&](const std::string& ref, const fs::path& images,
          const std::optional<kavrik::RegistryCredentials>&) -> tl::expected<kavrik::PulledImage, std::string> {
    const auto layer = images / kavrik::digest_to_dirname(digest) / "layer-0.tar";
    fs::create_directories(layer.parent_path());
    fs::copy_file(t / "layer.tar", layer, fs::copy_options::overwrite_existing);
    return kavrik::PulledImage{kavrik::normalize_image_ref(ref), digest, {layer.string()}, std::nullopt};
  };
  manager.set_image_services(services);

  ::setenv("KAVRIK_CH_BIN", kavrik::testsupport::standin_program().c_str(), 1);
  ::setenv("CH_STANDIN_OVALNET_IP", "fd00:1::5", 1);
  Marks marks;
  vorn_common::log::set_capture(
      [&](vorn_common::log::Level, std::string_view, std::string_view message) { marks.log(message); });
  TimingRunner runner(marks);
  kavrik::StartOptions options;
  options.host_runner = &runner;
  options.dns_sources = {t / "resolv.conf"};
  kavrik::StopOptions stop;
  stop.exit_poll = std::chrono::milliseconds(10);

  // Cache and unpack the image once.
  {
    kavrik::CreateVmRequest warm;
    warm.image_ref = "bench/app:1";
    warm.network = kavrik::NetworkMode::None;
    warm.storage = "block";
    auto created = manager.create(warm);
    if (!created) {
      std::fprintf(stderr, "warm-up: %s\n", created.error().display().c_str());
      return 1;
    }
    (void)manager.remove(created->id, true, stop);
  }

  int status = 0;
  for (const std::string storage : {"block", "virtiofs"}) {
    std::vector<double> totals;
    std::array<double, kStages.size()> sums{};
    for (int i = 0; i < rounds && status == 0; ++i) {
      kavrik::CreateVmRequest request;
      request.image_ref = "bench/app:1";
      request.network = kavrik::NetworkMode::Ovalnet;
      request.storage = storage;
      request.memory_mb = 256;
      marks.reset();
      const auto begin = Clock::now();
      auto created = manager.create(request);
      auto started = created ? manager.start(created->id, options) : tl::expected<void, kavrik::Error>();
      const auto end = Clock::now();
      if (!created || !started) {
        std::fprintf(stderr, "%s: %s\n", storage.c_str(),
                     (!created ? created.error() : started.error()).display().c_str());
        status = 1;
      } else {
        std::lock_guard lock(marks.mutex);
        const auto created_at = marks.created.value_or(begin);
        const auto starting = marks.starting.value_or(created_at);
        const auto network_begin = marks.first_ip.value_or(starting);
        const auto network_end = marks.network_done.value_or(network_begin);
        const auto started_at = marks.started.value_or(network_end);
        const std::array<double, kStages.size()> stage = {ms(starting - begin), ms(network_begin - starting),
                                                          ms(network_end - network_begin), ms(started_at - network_end),
                                                          ms(end - started_at)};
        for (std::size_t s = 0; s < stage.size(); ++s) sums[s] += stage[s];
        totals.push_back(ms(end - begin));
      }
      if (created) (void)manager.remove(created->id, true, stop);
    }
    double all = 0;
    for (double s : sums) all += s;
    std::string shares;
    for (std::size_t s = 0; s < kStages.size(); ++s) {
      shares += fmt::format(" {} {:.0f}%", kStages[s], all > 0 ? 100.0 * sums[s] / all : 0.0);
    }
    std::printf("%-8s create-to-running p50 %.1f ms over %zu rounds;%s\n", storage.c_str(), p50(totals), totals.size(),
                shares.c_str());
  }
  vorn_common::log::set_capture({});
  (void)run({"ip", "link", "delete", "kavrik0"});
  std::error_code ec;
  fs::remove_all(t, ec);
  return status;
}
