/*
 * Turns a creation request, the manager's settings and the image's configuration into the complete
 * VmConfig of a new VM. Each choice falls back in turn: the request first, then the image or the
 * settings, then a built-in value. The order matters: the network mode decides which kernel will
 * do, the kernel decides whether virtiofs can be the default storage, and the kernel command line
 * is written last from the finished guest command and storage type. The helpers share no state but
 * a random generator per thread, and only a missing kernel, a failed directory read or an
 * unconvertible default size stops the build.
 */
#include "kavrik/vm/build_config.hpp"

#include "kavrik/kernel/manager.hpp"
#include "kavrik/storage/find_virtiofsd.hpp"
#include "log_target.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// Makes a path fit for records and messages, since the state's JSON writer fails on text that is
// not UTF-8. Bytes that are not valid are altered, so file access here goes on using the original
// path.
std::string text(const fs::path& p) { return vorn_common::utf8::make_valid(p.string()); }

// stat follows links, so a dangling link counts as missing, while a directory counts as present.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Every entry that is not itself a directory (links counted whatever they
// point to), in the order the directory yields them. A missing directory
// has none.
tl::expected<std::vector<fs::path>, Error> list_kernels(const fs::path& dir) {
  std::vector<fs::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A directory that does not exist gives an empty list, which choose_kernel reports as
    // KernelNotFound with a setup hint; other failures keep their system error.
    if (errno == ENOENT) return out;
    return tl::unexpected(Error(IoError::last_os_error()));
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that cannot be examined, for example one deleted since readdir returned it, is
    // passed over instead of failing the whole listing.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  return out;
}

// NUL goes between items and not after the last: "a", "", "b" become the four bytes a, NUL, NUL,
// b, so an empty item in the middle survives.
std::string join_nul(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back('\0');
    out += items[i];
  }
  return out;
}

// The working directory is written to the kernel command line unencoded, where a blank would end
// the parameter and a quote would change how it is split. The loop variable must stay unsigned: as
// a signed char, bytes from 0x80 up would be negative and be refused as control characters.
bool fits_on_command_line(std::string_view dir) {
  for (unsigned char c : dir) {
    if (c <= 0x20 || c == 0x7f || c == '"') return false;
  }
  return true;
}

// A kernel named by the request is taken or refused without any fallback. Otherwise the directory
// must already hold at least one candidate, even for the overlay mode, which could extract one
// from the host.
tl::expected<fs::path, Error> choose_kernel(const ManagerSettings& settings, const fs::path& k,
                                            const CreateVmRequest& request, NetworkMode mode) {
  if (request.kernel) {
    if (path_exists(*request.kernel)) return fs::path(*request.kernel);
    return tl::unexpected(Error(Error::Kind::KernelNotFound, *request.kernel));
  }
  auto listed = list_kernels(k);
  if (!listed) return tl::unexpected(listed.error());
  if (listed->empty()) {
    return tl::unexpected(
        Error(Error::Kind::KernelNotFound,
              "no kernels found in " + text(k) + ". Run 'kavrik setup all' or 'kavrik kernel extract-host'"));
  }
  const fs::path vmlinux = k / "vmlinux";
  // Without a "vmlinux", the first entry in directory order is used; that order is not sorted and
  // may differ between hosts.
  auto plain_rule = [&] { return path_exists(vmlinux) ? vmlinux : listed->front(); };
  if (mode != NetworkMode::Ovalnet) return plain_rule();

  if (path_exists(vmlinux)) {
    const auto features = check_kernel_features(vmlinux, settings.host);
    // A kernel whose features cannot be read gets the benefit of the doubt; only one known to lack
    // IPv6 or TUN is passed over.
    if (!features || (features->ipv6 && features->tun)) return vmlinux;
  }
  if (path_exists(k / "vmlinux-ovalnet")) return k / "vmlinux-ovalnet";
  if (path_exists(k / "vmlinux-host")) return k / "vmlinux-host";
  if (auto extracted = extract_host_kernel(k, settings.host)) return fs::path(*extracted);
  // When extraction fails too, the plain rule may still return the "vmlinux" rejected above, so
  // overlay mode does not guarantee a kernel with both features.
  return plain_rule();
}

}  // namespace

// Configured peers replace the built-in pair; the two lists are not merged.
std::vector<std::string> default_overlay_peers(const std::vector<std::string>& peers) {
  if (!peers.empty()) return peers;
  return {"tcp://198.51.100.11:9651", "tcp://198.51.100.12:9651"};
}

// A 32-bit FNV-1a hash of the id, so the same id gives the same CID every time. The remainder is 0
// to 4294967291, and adding 3 gives 3 to 4294967294: this leaves out the reserved CIDs 0 to 2 and
// the wildcard 4294967295. Different ids can still hash to one CID.
std::uint32_t vsock_cid(std::string_view id) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return h % 4294967292u + 3u;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through uint8_t keep a byte from 0x80 up from being sign-extended, which would
    // overwrite the bits of its neighbours.
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded to a full group of four: the single byte "M" (0x4D)
  // gives indexes 19 and 16, hence "TQ==".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The first octet, 0x52, marks a locally administered unicast address. Only the last three octets
// are random, and nothing here checks for an address already in use. The generator is per thread,
// so concurrent calls need no lock.
std::string random_mac_address() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  char buf[18];
  std::snprintf(buf, sizeof buf, "52:54:00:%02x:%02x:%02x", byte(rng), byte(rng), byte(rng));
  return buf;
}

namespace {

// Step 1: the requested mode, else the configured default, else ovalnet.
NetworkMode choose_network_mode(const ManagerSettings& settings, const CreateVmRequest& request) {
  if (request.network) return *request.network;
  // A configured default that does not parse is passed over without an error.
  if (auto parsed = parse_network_mode(settings.default_network)) return *parsed;
  return NetworkMode::Ovalnet;
}

// Step 3: the requested transport; by default virtiofs only where virtiofsd
// is found and the kernel has it built in, else block (with a WARN when
// virtiofs was the configured default).
RootfsType choose_rootfs_type(const ManagerSettings& settings, const CreateVmRequest& request, const fs::path& kernel,
                              const std::string& kernel_text) {
  // An explicit request is not checked against the host, and any text other than "virtiofs" means
  // block.
  if (request.storage) return *request.storage == "virtiofs" ? RootfsType::Virtiofs : RootfsType::VirtioBlock;
  if (settings.default_storage != "virtiofs") return RootfsType::VirtioBlock;
  bool supported = false;
  if (find_virtiofsd(settings.virtiofsd_path, settings.host)) {
    if (auto features = check_kernel_features(kernel, settings.host)) {
      supported = features->virtiofs_builtin;
    } else {
      // When the kernel's features cannot be read, its file name decides; the directories above it
      // do not count.
      supported = kernel.filename().string().find("kavrik") != std::string::npos;
    }
  }
  if (supported) return RootfsType::Virtiofs;
  vorn_common::log::event(kVmManagerLogTarget, vorn_common::log::Level::Warn,
                          "Default virtiofs storage unavailable on this host, falling back to block",
                          {{"kernel", kernel_text}});
  return RootfsType::VirtioBlock;
}

// The requested disk size and quota, else the configured defaults in MiB.
tl::expected<void, Error> set_rootfs_sizes(RootfsConfig& rootfs, const ManagerSettings& settings,
                                           const CreateVmRequest& request) {
  // A size in the request keeps the default from being converted at all, so a default that does
  // not convert fails only requests that leave that size out. With neither given, the field stays
  // unset.
  if (request.block_disk_size_bytes) {
    rootfs.block_disk_size_bytes = request.block_disk_size_bytes;
  } else if (settings.default_disk_size_mb) {
    auto bytes = mib_to_bytes(*settings.default_disk_size_mb, "default disk size");
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
    rootfs.block_disk_size_bytes = *bytes;
  }
  if (request.writable_quota_bytes) {
    rootfs.writable_quota_bytes = request.writable_quota_bytes;
  } else if (settings.default_quota_mb) {
    auto bytes = mib_to_bytes(*settings.default_quota_mb, "default quota");
    if (!bytes) return tl::make_unexpected(std::move(bytes.error()));
    rootfs.writable_quota_bytes = *bytes;
  }
  return {};
}

// Step 6: guest command, environment, working directory.
void set_guest_init(InitConfig& init, const CreateVmRequest& request, const std::optional<ImageConfig>& image_config,
                    const std::string& id) {
  // A command in the request replaces the image's entrypoint as well as its arguments. Without
  // one, entrypoint ["/entry"] and cmd ["-v"] give "/entry -v".
  if (!request.cmd.empty()) {
    init.cmd = request.cmd;
  } else if (image_config) {
    init.cmd = image_config->entrypoint;
    init.cmd.insert(init.cmd.end(), image_config->cmd.begin(), image_config->cmd.end());
  }
  if (init.cmd.empty()) init.cmd = {"/bin/sh"};
  if (image_config) init.env = image_config->env;
  // Request variables come after the image's and duplicates are kept, so a name set in both
  // appears twice, the request's last.
  init.env.insert(init.env.end(), request.env.begin(), request.env.end());
  std::string workdir = "/";
  if (image_config && !image_config->working_dir.empty()) {
    if (fits_on_command_line(image_config->working_dir)) {
      workdir = image_config->working_dir;
    } else {
      vorn_common::log::event(
          kVmManagerLogTarget, vorn_common::log::Level::Warn,
          "Image working directory cannot go on the kernel command line, using /",
          {{"vm_id", id}, {"working_dir", vorn_common::utf8::make_valid(image_config->working_dir)}});
    }
  }
  init.working_dir = workdir;
}

// Step 7: kernel command line.
std::string kernel_cmdline(const InitConfig& init, RootfsType storage) {
  std::string cmdline = "console=hvc0 rw init=/kavrik-init";
  cmdline += storage == RootfsType::Virtiofs ? " root=rootfs rootfstype=virtiofs" : " root=/dev/vda";
  if (!init.cmd.empty()) cmdline += " kavrik.cmd=" + base64_encode(join_nul(init.cmd));
  if (!init.env.empty()) cmdline += " kavrik.env=" + base64_encode(join_nul(init.env));
  cmdline += " kavrik.workdir=" + *init.working_dir;
  return cmdline;
}

}  // namespace

tl::expected<VmConfig, Error> build_vm_config(const ManagerSettings& settings, const DataPaths& paths,
                                              const std::string& id, const std::string& name,
                                              const CreateVmRequest& request, const std::string& rootfs_source,
                                              const std::optional<ImageConfig>& image_config, const fs::path& vm_dir) {
  const NetworkMode mode = choose_network_mode(settings, request);

  // Step 2: kernel.
  auto kernel = choose_kernel(settings, paths.kernels, request, mode);
  if (!kernel) return tl::unexpected(kernel.error());
  const std::string kernel_text = text(*kernel);

  const RootfsType storage = choose_rootfs_type(settings, request, *kernel, kernel_text);

  VmConfig config;
  config.id = id;
  config.name = name;
  config.vcpu = request.vcpu.value_or(settings.default_vcpu);
  config.memory_mb = request.memory_mb.value_or(settings.default_memory_mb);

  // Steps 4 and 5.
  config.vsock_cid = vsock_cid(id);
  config.rootfs.source = rootfs_source;
  config.rootfs.type = storage;
  config.rootfs.read_only = false;
  if (auto sized = set_rootfs_sizes(config.rootfs, settings, request); !sized) {
    return tl::make_unexpected(std::move(sized.error()));
  }
  config.network.mode = mode;
  config.network.port_forwards = request.port_forwards;
  const bool overlay_requested = !request.network || *request.network == NetworkMode::Ovalnet;
  // Peers named in the request are kept as given, whatever the mode.
  config.network.ovalnet_peers = overlay_requested && request.ovalnet_peers.empty()
                                     ? default_overlay_peers(settings.default_ovalnet_peers)
                                     : request.ovalnet_peers;
  config.mounts = request.mounts;

  set_guest_init(config.init, request, image_config, id);

  config.kernel.path = kernel_text;
  // Must follow set_guest_init, whose command, environment and working directory it encodes.
  config.kernel.cmdline = kernel_cmdline(config.init, storage);
  // Step 8.
  config.network.mac_address = random_mac_address();
  config.log_path = text(vm_dir / "console.log");
  config.state_dir = text(vm_dir);
  return config;
}

}  // namespace kavrik
