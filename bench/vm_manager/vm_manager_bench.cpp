// VM-manager state files against plain durable writes of the same bytes.
//
//   save:  `save_runtime_state` of a ~2 KB state (lock, serialise, write the
//          temporary file, fsync, rename, fsync the directory);
//   floor: the same bytes written with `dd conv=fsync` (one process per
//          write, as the floor the save is held to) and, tighter, in-process
//          open/write/fsync/close of the target;
//   load:  `load_runtime_state` of that state (shared lock, read, parse);
//   get:   `VmManager::get` by a unique 6-character id prefix with 1,000 VMs
//          loaded (resolution plus the reread of the one file).
//
// Prints p50 and p99 in microseconds and the ratios. Run from a Release
// build; the first argument chooses the directory (default: a fresh one
// under $TMPDIR), which must be on the file system to measure.
#include <kavrik/vm/manager.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stats {
  double p50 = 0;
  double p99 = 0;
};

Stats measure(int n, const std::function<void(int)>& op) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    op(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  return {at(0.50), at(0.99)};
}

kavrik::RuntimeState typical_state(const std::string& id) {
  kavrik::RuntimeState s;
  s.id = id;
  s.name = "web-frontend-" + id.substr(0, 4);
  s.image_ref = "docker.io/library/nginx:1.27";
  s.image_digest = "sha256:0a1b2c3d4e5f60718293a4b5c6d7e8f9";
  auto& c = s.vm_config;
  c.id = id;
  c.name = s.name;
  c.vcpu = 2;
  c.memory_mb = 2048;
  c.kernel = {"/home/ops/.kavrik/kernels/vmlinux",
              "console=hvc0 rw init=/kavrik-init kavrik.cmd=L3Vzci9zYmluL25naW54 kavrik.ip=192.168.200.7/24",
              std::nullopt};
  c.rootfs = {"/home/ops/.kavrik/vms/" + id + "/storage/virtiofsd.sock", kavrik::RootfsType::Virtiofs, false,
              std::nullopt, 4294967296ull};
  c.network.mode = kavrik::NetworkMode::Ovalnet;
  c.network.tap_device = "tap-" + id.substr(0, 8);
  c.network.mac_address = "52:54:00:12:34:56";
  c.network.ip_address = "192.168.200.7/24";
  c.network.gateway = "192.168.200.1";
  c.network.port_forwards = {{8080, 80, "tcp"}};
  c.network.ovalnet_peers = {"tcp://198.51.100.11:9651"};
  c.init.cmd = {"/docker-entrypoint.sh", "nginx", "-g", "daemon off;"};
  c.init.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "NGINX_VERSION=1.27.0"};
  c.init.working_dir = "/";
  c.log_path = "/home/ops/.kavrik/vms/" + id + "/console.log";
  c.vsock_cid = 1234567;
  c.state_dir = "/home/ops/.kavrik/vms/" + id;
  s.status = kavrik::VmStatus::Running;
  s.vmm_pid = 424242;
  kavrik::NetworkState n;
  n.tap_device = c.network.tap_device;
  n.bridge = "kavrik0";
  n.mac_address = c.network.mac_address;
  n.ip_address = c.network.ip_address;
  n.gateway = c.network.gateway;
  n.ovalnet_enabled = true;
  n.ovalnet_ip = "10.77.0.12";
  s.network_state = n;
  kavrik::StorageState st;
  st.virtiofs_socket = c.rootfs.source;
  st.virtiofs_pid = 424240;
  st.overlay_dir = "/home/ops/.kavrik/vms/" + id + "/storage/overlay";
  s.storage_state = st;
  s.created_at = kavrik::UtcTime{1735787045, 120'000'000};
  s.started_at = kavrik::UtcTime{1735787050, 123'456'000};
  return s;
}

std::string random_id(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(12, '0');
  for (auto& ch : id) ch = kHex[rng() % 16];
  return id;
}

void run_dd(const fs::path& from, const fs::path& to) {
  std::string a0 = "dd", a1 = "if=" + from.string(), a2 = "of=" + to.string(), a3 = "conv=fsync", a4 = "status=none";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void write_fsync(const fs::path& to, const std::string& bytes) {
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("vm_manager_bench_{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  constexpr int kRounds = 300;

  auto manager = kavrik::VmManager::open(kavrik::ManagerSettings{}, kavrik::DataPaths::from_base(root / "home"));
  if (!manager) {
    std::fprintf(stderr, "open: %s\n", manager.error().display().c_str());
    return 1;
  }
  std::mt19937_64 rng(7);
  const auto state = typical_state(random_id(rng));
  const std::string text = *kavrik::runtime_state_to_json(state);
  const fs::path bytes_file = root / "state_bytes";
  write_fsync(bytes_file, text);

  const Stats save = measure(kRounds, [&](int) {
    if (!manager->save_runtime_state(state)) std::abort();
  });
  const Stats dd = measure(kRounds, [&](int) { run_dd(bytes_file, root / "dd_target"); });
  const Stats raw = measure(kRounds, [&](int) { write_fsync(root / "raw_target", text); });
  const Stats load = measure(kRounds, [&](int) {
    if (!kavrik::load_runtime_state(manager->paths().vms, state.id)) std::abort();
  });

  // 1,000 VMs; look each of 300 up by a 6-character prefix of its id.
  std::vector<std::string> ids;
  for (int i = 0; i < 999; ++i) {
    auto s = typical_state(random_id(rng));
    if (!manager->save_runtime_state(s)) std::abort();
    ids.push_back(s.id);
  }
  ids.push_back(state.id);
  std::vector<std::string> prefixes;
  for (const auto& id : ids) {
    const std::string p = id.substr(0, 6);
    if (std::count_if(ids.begin(), ids.end(), [&](const std::string& o) { return o.rfind(p, 0) == 0; }) == 1) {
      prefixes.push_back(p);
    }
  }
  const Stats get = measure(kRounds, [&](int i) {
    if (!manager->get(prefixes[static_cast<std::size_t>(i) % prefixes.size()])) std::abort();
  });

  std::printf("state.json: %zu bytes, %zu VMs for get\n", text.size(), manager->store().states.size());
  std::printf("%-36s %10s %10s\n", "operation", "p50 us", "p99 us");
  auto row = [](const char* name, Stats s) { std::printf("%-36s %10.1f %10.1f\n", name, s.p50, s.p99); };
  row("save_runtime_state", save);
  row("floor: dd conv=fsync (process)", dd);
  row("floor: open/write/fsync/close", raw);
  row("load_runtime_state", load);
  row("get by 6-char prefix (1,000 VMs)", get);
  std::printf("save / dd conv=fsync: %.2fx (p50), %.2fx (p99)\n", save.p50 / dd.p50, save.p99 / dd.p99);
  std::printf("save / in-process write+fsync: %.2fx (p50), %.2fx (p99)\n", save.p50 / raw.p50, save.p99 / raw.p99);
  fs::remove_all(root);
  return 0;
}
