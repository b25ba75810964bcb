#include "kavrik/vm/start.hpp"

#include "kavrik/hypervisor/process.hpp"
#include "kavrik/network/allocate.hpp"
#include "kavrik/network/backend.hpp"
#include "kavrik/network/teardown.hpp"
#include "kavrik/storage/block.hpp"
#include "kavrik/storage/virtiofs.hpp"
#include "kavrik/utils/command.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/release_vm_dir.hpp"
#include "kavrik/vsock/exec.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <arpa/inet.h>
#include <net/if.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace kavrik {
namespace {

constexpr std::string_view kTarget = "kavrik_lib::vm::manager";
constexpr std::string_view kGateway = "192.168.200.1";

using vorn_common::log::Level;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Lines split at "\n", one "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(" \t\r\n\v\f", pos);
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(" \t\r\n\v\f", start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

bool is_skipped_nameserver(const std::string& candidate) {
  in_addr v4{};
  if (::inet_pton(AF_INET, candidate.c_str(), &v4) == 1) {
    const auto host = ntohl(v4.s_addr);
    return (host >> 24) == 127 || host == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, candidate.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The compressed text of a global IPv6 address, or nothing.
std::optional<std::string> usable_ipv6(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::nullopt;
  std::string out(text);
  if (out.rfind("fe80", 0) == 0) return std::nullopt;
  return out;
}

tl::unexpected<Error> io_error(std::error_code ec) { return tl::make_unexpected(Error(IoError(ec))); }

// A mount target goes onto the guest kernel command line as "tag=target";
// white space, a control character, ',' or '"' would split or swallow
// parameters there.
bool is_safe_mount_target(std::string_view target) {
  if (target.empty()) return false;
  for (const unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '"') return false;
  }
  return true;
}

void clear_network_fields(NetworkConfig& network) {
  network.tap_device.reset();
  network.ip_address.reset();
  network.gateway.reset();
}

}  // namespace

std::vector<std::string> parse_dns_servers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  for (const auto raw : split_lines(resolv_conf)) {
    const auto line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto words = split_words(line);
    if (words.size() < 2 || words[0] != "nameserver") continue;
    std::string candidate(words[1]);
    if (is_skipped_nameserver(candidate)) continue;
    if (std::find(servers.begin(), servers.end(), candidate) != servers.end()) continue;
    servers.push_back(std::move(candidate));
  }
  return servers;
}

std::vector<std::string> read_dns_servers(const std::vector<std::filesystem::path>& sources) {
  for (const auto& source : sources) {
    std::ifstream in(source, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) continue;
    const std::string text = ss.str();
    if (!vorn_common::utf8::is_valid(text)) continue;
    auto servers = parse_dns_servers(text);
    if (!servers.empty()) return servers;
  }
  return {};
}

std::optional<std::string> parse_ip_addr_probe(std::string_view output) {
  for (const auto line : split_lines(output)) {
    const auto at = line.find("inet6 ");
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + 6);
    rest = trim(rest.substr(0, rest.find('/')));
    const std::string candidate(rest);
    in6_addr address{};
    if (::inet_pton(AF_INET6, candidate.c_str(), &address) != 1) continue;
    if (auto usable = usable_ipv6(address)) return usable;
  }
  return std::nullopt;
}

std::optional<std::string> parse_if_inet6_probe(std::string_view output) {
  for (const auto line : split_lines(output)) {
    const auto fields = split_words(line);
    if (fields.size() < 6 || fields[5] != "ovalnet" || fields[0].size() != 32) continue;
    in6_addr address{};
    bool ascii = true;
    for (int group = 0; group < 8; ++group) {
      const auto digits = fields[0].substr(static_cast<std::size_t>(group) * 4, 4);
      unsigned value = 0;
      bool hex = true;
      for (const char c : digits) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80) ascii = false;
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) hex = false;
        value = value * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
      }
      if (!hex) value = 0;
      address.s6_addr[group * 2] = static_cast<std::uint8_t>(value >> 8);
      address.s6_addr[group * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
    }
    if (!ascii) continue;
    if (auto usable = usable_ipv6(address)) return usable;
  }
  return std::nullopt;
}

namespace {

// One start of one VM: the state copy that is saved at each save point, and
// the configuration the hypervisor is launched with, derived from the stored
// one (which keeps what creation made).
struct StartRun {
  VmManager& manager;
  const StartOptions& options;
  CommandRunner& runner;
  RuntimeState state;
  VmConfig launch;
  std::filesystem::path vm_dir;

  tl::expected<void, Error> setup_storage() {
    const auto& rootfs = state.vm_config.rootfs;
    StorageSetupContext ctx;
    ctx.block_disk_size_bytes = rootfs.block_disk_size_bytes;
    ctx.writable_quota_bytes = rootfs.writable_quota_bytes;
    ctx.vm_id = state.id;
    ctx.rootfs_source = rootfs.source;
    ctx.vm_dir = vm_dir;
    ctx.tag = "rootfs";
    ctx.read_only = rootfs.read_only;
    ctx.ovalnet_enabled = state.vm_config.network.mode == NetworkMode::Ovalnet;
    std::unique_ptr<StorageBackend> backend;
    if (rootfs.type == RootfsType::Virtiofs) {
      backend = std::make_unique<VirtiofsBackend>(runner, manager.settings().host);
    } else {
      backend = std::make_unique<BlockBackend>(runner, manager.settings().host);
    }
    auto storage = backend->setup(ctx);
    if (!storage) return tl::make_unexpected(Error(Error::Kind::StorageError, storage.error()));
    state.storage_state = *storage;
    if (storage->virtiofs_socket) {
      launch.rootfs.source = *storage->virtiofs_socket;
    } else if (storage->block_device) {
      launch.rootfs.source = *storage->block_device;
    }
    return {};
  }

  // A start killed after its network went in left the TAP device behind,
  // and maybe forwards to the address it recorded; the backend cannot make
  // the device again, so the VM would run without network. The device's
  // name is this VM's alone (the allocation refuses a clash); the forwards
  // are taken away only while their address is this VM's again.
  void release_left_network(const HostNetworkOps& ops, const std::string& address) const {
    if (::if_nametoindex(tap_device_name(state.id).c_str()) == 0) return;
    RuntimeState left = state;
    if (!left.network_state || left.network_state->ip_address != address) {
      left.vm_config.network.port_forwards.clear();
    }
    (void)::kavrik::teardown_network(left, &manager.store().states, &ops);
  }

  tl::expected<void, Error> setup_network() {
    auto lock = acquire_dir_lock(manager.paths().vms / ".network-allocation");
    if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
    if (auto reloaded = manager.reload_vm_states(); !reloaded) return reloaded;

    const HostNetworkOps ops = local_network_ops(runner);
    const NetworkMode mode = state.vm_config.network.mode;
    std::unique_ptr<NetworkBackend> backend;
    if (mode == NetworkMode::Ovalnet) {
      backend = std::make_unique<OvalnetBackend>(ops);
    } else {
      backend = std::make_unique<TapBackend>(ops);
    }
    auto address = allocate_guest_ip(manager.store().states, state);
    if (!address) return tl::make_unexpected(std::move(address.error()));
    release_left_network(ops, *address);

    const auto& network = state.vm_config.network;
    NetworkSetupContext ctx;
    ctx.vm_id = state.id;
    ctx.mode = std::string(network_mode_name(mode));
    ctx.dir = vm_dir;
    ctx.port_forwards = network.port_forwards;
    ctx.ovalnet_peers = network.ovalnet_peers;
    ctx.mac_address = network.mac_address;
    ctx.ip_address = *address;
    ctx.gateway = std::string(kGateway);
    ctx.bridge = manager.settings().bridge_name;
    // The backend makes the TAP device and then the port forwards. A kill
    // before the save below would leave forwards that no state names the
    // address of: the address is recorded first, so that a removal (or the
    // failure path) finds them.
    NetworkState pending;
    pending.tap_device = tap_device_name(state.id);
    pending.ip_address = *address;
    state.network_state = std::move(pending);
    if (auto saved = manager.save_runtime_state(state); !saved) {
      state.network_state.reset();
      return saved;
    }
    auto result = backend->setup(ctx);
    if (!result) {
      // The backend released what it made; nothing is left to name.
      state.network_state.reset();
      return tl::make_unexpected(Error(Error::Kind::NetworkError, result.error()));
    }

    NetworkState net;
    net.tap_device = result->tap_device;
    net.bridge = result->bridge;
    net.mac_address = result->mac_address;
    net.ip_address = result->ip_address;
    net.gateway = result->gateway;
    net.ovalnet_enabled = result->ovalnet_enabled;
    net.ovalnet_peers = result->ovalnet_peers;
    state.network_state = std::move(net);
    for (NetworkConfig* config : {&state.vm_config.network, &launch.network}) {
      config->tap_device = result->tap_device;
      config->ip_address = result->ip_address;
      config->gateway = result->gateway;
    }

    std::string& cmdline = launch.kernel.cmdline;
    if (result->ip_address) cmdline += " kavrik.ip=" + *result->ip_address;
    if (result->gateway) cmdline += " kavrik.gw=" + *result->gateway;
    const auto dns = read_dns_servers(options.dns_sources);
    if (!dns.empty()) cmdline += " kavrik.dns=" + join(dns);
    if (result->ovalnet_enabled && !result->ovalnet_peers.empty()) {
      cmdline += " kavrik.ovalnet_peer=" + join(result->ovalnet_peers);
    }
    return manager.save_runtime_state(state);
  }

  tl::expected<void, Error> prepare_mounts() {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < state.vm_config.mounts.size(); ++i) {
      const MountConfig& mount = state.vm_config.mounts[i];
      const std::string tag = "mount" + std::to_string(i);
      const auto dir = vm_dir / ("mount-" + std::to_string(i));
      if (auto made = vorn_common::make_directories(dir, 0777); !made) return io_error(made.error());
      if (!is_safe_mount_target(mount.target)) {
        vorn_common::log::event(
            kTarget, Level::Warn, "Failed to prepare mount",
            {{"mount_source", mount.source},
             {"error", "mount target must not be empty or contain white space, control characters, ',' or '\"'"}});
        continue;
      }
      StorageSetupContext ctx;
      ctx.vm_id = state.id;
      ctx.rootfs_source = mount.source;
      ctx.vm_dir = dir;
      ctx.tag = tag;
      ctx.read_only = mount.read_only;
      ctx.ovalnet_enabled = false;
      VirtiofsBackend backend(runner, manager.settings().host);
      auto share = backend.setup(ctx);
      if (!share) {
        vorn_common::log::event(kTarget, Level::Warn, "Failed to prepare mount",
                                {{"mount_source", mount.source}, {"error", share.error()}});
        continue;
      }
      MountConfig& launched = launch.mounts[i];
      if (share->virtiofs_socket) launched.source = *share->virtiofs_socket;
      launched.type = "virtiofs";
      launched.tag = tag;
      entries.push_back(tag + "=" + mount.target);
    }
    if (!entries.empty()) launch.kernel.cmdline += " kavrik.mounts=" + join(entries);
    return {};
  }

  // What the start set up on the host is released: a hypervisor it started
  // (also one whose launch failed after the start), the storage, the mount
  // shares and the network. The state copy then says so (no network, no
  // process).
  void release_host_side() {
    release_vm_dir(vm_dir);
    if (state.vm_config.network.mode != NetworkMode::None) {
      const HostNetworkOps ops = local_network_ops(runner);
      (void)::kavrik::teardown_network(state, &manager.store().states, &ops);
    }
    std::error_code ignored;
    std::filesystem::remove(vm_dir / "api.sock", ignored);
  }

  Error fail(Error error) {
    release_host_side();
    state.status = VmStatus::Failed;
    state.stopped_at = UtcTime::now();
    state.vmm_pid = 0;
    state.network_state.reset();
    clear_network_fields(state.vm_config.network);
    if (auto saved = manager.save_runtime_state(state); !saved) return std::move(saved.error());
    return error;
  }

  std::optional<std::string> probe_once(const std::string& socket) const {
    ExecOptions exec;
    exec.handshake_timeout = options.probe_timeout;
    exec.timeout = options.probe_timeout;
    exec.max_line_bytes = std::size_t{64} << 10;
    exec.max_output_bytes = std::size_t{1} << 20;
    ExecRequest first{{"ip", "-6", "-o", "addr", "show", "dev", "ovalnet", "scope", "global"}, {}, std::nullopt};
    if (auto out = exec_in_guest(socket, first, true, exec); out && out->exit_code == 0) {
      if (auto address = parse_ip_addr_probe(out->output)) return address;
    }
    ExecRequest second{{"cat", "/proc/net/if_inet6"}, {}, std::nullopt};
    if (auto out = exec_in_guest(socket, second, true, exec); out && out->exit_code == 0) {
      if (auto address = parse_if_inet6_probe(out->output)) return address;
    }
    return std::nullopt;
  }

  tl::expected<void, Error> detect_ovalnet_ip() {
    const std::string socket = *state.vm_config.state_dir + "/vsock.sock";
    for (std::uint32_t attempt = 0; attempt < options.probe_attempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(options.probe_interval);
      if (auto address = probe_once(socket)) {
        if (state.network_state) state.network_state->ovalnet_ip = *address;
        vorn_common::log::event(kTarget, Level::Info, "Ovalnet IP detected",
                                {{"vm_id", state.id}, {"ovalnet_ip", *address}});
        return manager.save_runtime_state(state);
      }
      vorn_common::log::event(kTarget, Level::Debug, "Ovalnet IP probe attempt failed, retrying",
                              {{"attempt", attempt}});
    }
    vorn_common::log::event(kTarget, Level::Warn, "Could not detect ovalnet IP after retries", {});
    return {};
  }

  static std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out += ',';
      out += item;
    }
    return out;
  }
};

}  // namespace

tl::expected<void, Error> VmManager::start(std::string_view id, const StartOptions& options) {
  auto found = get(id);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  StartRun run{*this,
               options,
               options.host_runner != nullptr ? *options.host_runner : system_command_runner(),
               clone_runtime_state(**found),
               {},
               {}};
  if (run.state.status == VmStatus::Running) return tl::make_unexpected(Error::vm_already_running());
  run.launch = run.state.vm_config;
  run.vm_dir = paths_.vms / run.state.id;
  vorn_common::log::event(kTarget, Level::Info, "Starting VM", {{"vm_id", run.state.id}});
  if (auto made = vorn_common::make_directories(run.vm_dir, 0777); !made) return io_error(made.error());
  // A VM that is not running holds nothing on the host. What an earlier
  // start killed midway left (a hypervisor, virtiofsd, the overlay or the
  // block build's mount) would clash with what this start makes.
  release_vm_dir(run.vm_dir);

  if (auto storage = run.setup_storage(); !storage) return storage;

  if (run.state.vm_config.network.mode != NetworkMode::None) {
    if (auto network = run.setup_network(); !network) {
      vorn_common::log::event(kTarget, Level::Warn, "Failed to setup network, continuing without",
                              {{"error", network.error().display()}});
    }
  }

  if (auto mounts = run.prepare_mounts(); !mounts) {
    // Nothing of this start may stay on the host when it ends here; the VM
    // keeps its status.
    run.release_host_side();
    run.state.network_state.reset();
    clear_network_fields(run.state.vm_config.network);
    (void)save_runtime_state(run.state);
    return mounts;
  }

  LaunchOptions launch_options;
  launch_options.readiness_timeout = options.readiness_timeout;
  launch_options.poll_interval = options.readiness_poll;
  launch_options.host = settings_.host;
  auto pid = launch_cloud_hypervisor(run.vm_dir, run.launch, launch_options);
  if (!pid) return tl::make_unexpected(run.fail(std::move(pid.error())));

  run.state.status = VmStatus::Running;
  run.state.vmm_pid = static_cast<std::int32_t>(*pid);
  run.state.started_at = UtcTime::now();
  if (auto saved = save_runtime_state(run.state); !saved) {
    // A hypervisor that no state records would run on unnoticed: stop it and
    // release what it used.
    (void)run.fail(saved.error());
    return saved;
  }
  vorn_common::log::event(kTarget, Level::Info, "VM started", {{"vm_id", run.state.id}, {"pid", *pid}});

  if (run.state.vm_config.network.mode == NetworkMode::Ovalnet && run.state.vm_config.state_dir) {
    if (auto probed = run.detect_ovalnet_ip(); !probed) return probed;
  }
  return {};
}

}  // namespace kavrik
