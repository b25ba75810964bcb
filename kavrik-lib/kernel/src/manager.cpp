#include "kavrik/kernel/manager.hpp"

#include "gzip.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/file_stamp.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/temp_path.hpp>
#include <vorn_common/text.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

constexpr std::string_view kTarget = "kavrik_lib::kernel::manager";
constexpr std::uintmax_t kMinimumKernelSize = 1'000'000;
// Far above any real uncompressed kernel, and still a bound on what a
// program's output can make this process hold.
constexpr std::size_t kMaximumKernelSize = std::size_t{256} << 20;

bool enabled(const std::unordered_map<std::string, std::string>& config, const std::string& name) {
  auto it = config.find(name);
  return it != config.end() && (it->second == "y" || it->second == "m");
}

bool built_in(const std::unordered_map<std::string, std::string>& config, const std::string& name) {
  auto it = config.find(name);
  return it != config.end() && it->second == "y";
}

// The path's metadata can be read, links followed.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_elf(std::string_view bytes) {
  return bytes.size() > 4 && bytes.substr(0, 4) ==
                                 "\x7f"
                                 "ELF";
}

Error io_error(std::error_code code) { return Error(IoError(code)); }
Error spawn_error(const proc::Error& e) {
  return Error(IoError(std::error_code(e.sys_errno != 0 ? e.sys_errno : EIO, std::generic_category()), e.message));
}

// The release from `uname -r` (or the configured one); an error when uname
// cannot be started.
tl::expected<std::string, proc::Error> kernel_release(const HostPaths& host) {
  if (host.kernel_release) return *host.kernel_release;
  auto out = proc::run(proc::Command({"uname", "-r"}));
  if (!out) return tl::unexpected(out.error());
  return std::string(vorn_common::utf8::trim_white_space(vorn_common::utf8::make_valid(out->out)));
}

// The first boot image that exists, versioned names before plain ones.
tl::expected<fs::path, Error> find_boot_image(const HostPaths& host, const std::string& release) {
  const std::array<fs::path, 4> candidates = {host.boot_dir / ("vmlinuz-" + release),
                                              host.boot_dir / ("vmlinux-" + release), host.boot_dir / "vmlinuz",
                                              host.boot_dir / "vmlinux"};
  for (const auto& c : candidates) {
    if (path_exists(c)) return c;
  }
  return tl::unexpected(
      Error(Error::Kind::KernelNotFound,
            "could not find host kernel image (tried " + vorn_common::utf8::make_valid(candidates[0].string()) + ")"));
}

// Found ELF bytes are written whole under a temporary name and renamed, so
// "vmlinux-host" is never a partial kernel.
tl::expected<std::string, Error> install_kernel(const fs::path& dest, std::string_view kernel) {
  if (auto w = vorn_common::write_file_atomic(dest, kernel, 0644); !w) return tl::unexpected(io_error(w.error()));
  std::error_code ec;
  const auto size = fs::file_size(dest, ec);
  if (ec) return tl::unexpected(io_error(ec));
  if (size < kMinimumKernelSize) {
    fs::remove(dest, ec);
    return tl::unexpected(
        Error(Error::Kind::KernelNotFound, "extracted kernel too small (" + std::to_string(size) + " bytes)"));
  }
  return vorn_common::utf8::make_valid(dest.string());
}

// What each step below gives: the ELF kernel, nothing when the step found
// none (the next one is tried), or an error that ends the extraction.
using Found = tl::expected<std::optional<std::string>, Error>;

// A program whose standard output is a whole kernel.
proc::Command kernel_command(std::vector<std::string> argv) {
  proc::Command command(std::move(argv));
  command.out = proc::Sink::capture(kMaximumKernelSize);
  return command;
}

// The kernel a program wrote, if it succeeded with ELF bytes; output cut at
// the size limit is no kernel, whatever its first bytes.
std::optional<std::string> kernel_output(proc::Output& out) {
  if (out.status.success() && !out.out_truncated && is_elf(out.out)) return std::move(out.out);
  return std::nullopt;
}

// The kernel headers' own extraction script knows every format the kernel
// was built with.
Found run_extract_script(const fs::path& image_path, const HostPaths& host) {
  auto release = kernel_release(host);
  if (!release) return std::nullopt;
  const fs::path script = host.usr_src_dir / ("linux-headers-" + *release) / "scripts" / "extract-vmlinux";
  if (!path_exists(script)) return std::nullopt;
  auto out = proc::run(kernel_command({"bash", script.string(), image_path.string()}));
  if (!out) return tl::unexpected(spawn_error(out.error()));
  return kernel_output(*out);
}

// The first gzip member anywhere in the image that inflates to ELF.
std::optional<std::string> find_gzip_kernel(std::string_view bytes) {
  if (bytes.size() <= 2) return std::nullopt;
  for (std::size_t i = 0; i < bytes.size() - 2; ++i) {
    if (bytes[i] != '\x1f' || bytes[i + 1] != '\x8b') continue;
    auto decoded = detail::gunzip_member(bytes.substr(i));
    if (decoded && is_elf(*decoded)) return decoded;
  }
  return std::nullopt;
}

// Decompresses `tail` with `tool` through a temporary file, removed before
// this returns.
Found decompress_with(const char* tool, std::string_view tail) {
  vorn_common::UniqueFd fd;
  auto tmp = vorn_common::TempPath::make_file(vorn_common::temp_directory(), "kavrik-kernel-", &fd);
  if (!tmp) return tl::unexpected(io_error(tmp.error()));
  std::size_t done = 0;
  while (done < tail.size()) {
    const ssize_t n = ::write(fd.get(), tail.data() + done, tail.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return tl::unexpected(
          Error(n < 0 ? IoError::last_os_error() : IoError(std::make_error_code(std::errc::io_error))));
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  proc::Command cmd = kernel_command({tool, "-d", "-c", tmp->path().string()});
  cmd.err = proc::Sink::null();
  auto out = proc::run(cmd);
  if (!out) return tl::unexpected(spawn_error(out.error()));
  return kernel_output(*out);
}

// Every place in the image where a zstd, lz4 or xz stream starts, tried with
// that tool when it is installed.
Found find_compressed_kernel(std::string_view bytes) {
  struct Tool {
    const char* name;
    std::string_view magic;
  };
  static constexpr std::string_view kZstd("\x28\xb5\x2f\xfd", 4);
  static constexpr std::string_view kLz4("\x02\x21\x4c\x18", 4);
  static constexpr std::string_view kXz("\xfd\x37\x7a\x58\x5a\x00", 6);
  const std::array<Tool, 3> tools = {{{"zstd", kZstd}, {"lz4", kLz4}, {"xz", kXz}}};
  for (const auto& tool : tools) {
    if (bytes.size() <= tool.magic.size()) continue;
    for (std::size_t i = 0; i < bytes.size() - tool.magic.size(); ++i) {
      if (bytes.compare(i, tool.magic.size(), tool.magic) != 0) continue;
      auto which = proc::run(proc::Command({"which", tool.name}));
      if (!which || !which->status.success()) continue;
      auto found = decompress_with(tool.name, bytes.substr(i));
      if (!found || *found) return found;
    }
  }
  return std::nullopt;
}

// The image itself when it is ELF, else what the steps above extract from it.
Found find_elf_kernel(const std::string& image, const fs::path& image_path, const HostPaths& host) {
  if (is_elf(image)) return image;
  auto scripted = run_extract_script(image_path, host);
  if (!scripted || *scripted) return scripted;
  if (auto gzip = find_gzip_kernel(image)) return gzip;
  return find_compressed_kernel(image);
}

}  // namespace

std::unordered_map<std::string, std::string> parse_kernel_config(std::string_view text) {
  std::unordered_map<std::string, std::string> config;
  for (auto line : vorn_common::text::split_lines(text)) {
    line = vorn_common::utf8::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    config.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return config;
}

KernelFeatures kernel_features_from_config(std::string_view text) {
  const auto config = parse_kernel_config(text);
  KernelFeatures f;
  f.ipv6 = enabled(config, "CONFIG_IPV6");
  f.tun = enabled(config, "CONFIG_TUN");
  f.virtio_fs = enabled(config, "CONFIG_VIRTIO_FS");
  f.virtiofs_builtin = built_in(config, "CONFIG_FUSE_FS") && built_in(config, "CONFIG_VIRTIO_FS");
  f.virtio_blk = enabled(config, "CONFIG_VIRTIO_BLK");
  f.vsock = enabled(config, "CONFIG_VSOCKETS");
  return f;
}

std::optional<std::string> embedded_kernel_config(std::string_view image) {
  const std::size_t st = image.find("IKCFG_ST");
  if (st == std::string_view::npos || image.size() - st < 16) return std::nullopt;
  const std::size_t start = st + 8;
  const std::size_t ed = image.find("IKCFG_ED", start);
  if (ed == std::string_view::npos) return std::nullopt;
  auto text = detail::gunzip_member(image.substr(start, ed - start));
  if (!text || !vorn_common::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

namespace {

std::optional<KernelFeatures> features_in_config_gz(const std::string& gz) {
  auto text = detail::gunzip_member(gz);
  if (!text || !vorn_common::utf8::is_valid(*text)) return std::nullopt;
  return kernel_features_from_config(*text);
}

std::optional<KernelFeatures> features_in_image(const std::string& image) {
  auto text = embedded_kernel_config(image);
  if (!text) return std::nullopt;
  return kernel_features_from_config(*text);
}

// What `read` found in `file`, read once while the file stays as it was: the
// running kernel's configuration never changes, and a kernel file rarely,
// but every creation asks (a kernel file is tens of megabytes). Absent also
// when the file cannot be read.
std::optional<KernelFeatures> features_of_file(const fs::path& file,
                                               std::optional<KernelFeatures> (*read)(const std::string&)) {
  static std::mutex mutex;
  static std::map<fs::path, std::pair<vorn_common::FileStamp, std::optional<KernelFeatures>>> known;
  const auto stamp = vorn_common::file_stamp(file);
  if (!stamp) return std::nullopt;
  {
    const std::lock_guard lock(mutex);
    if (const auto it = known.find(file); it != known.end() && it->second.first == *stamp) return it->second.second;
  }
  auto bytes = vorn_common::read_file(file);
  if (!bytes) return std::nullopt;
  auto features = read(*bytes);
  // Stamped before the read: a file replaced meanwhile differs from the
  // stamp, and is read again next time.
  if (vorn_common::settled(*stamp)) {
    const std::lock_guard lock(mutex);
    known.insert_or_assign(file, std::pair(*stamp, features));
  }
  return features;
}

}  // namespace

std::optional<KernelFeatures> check_kernel_features(const fs::path& kernel, const HostPaths& host) {
  if (auto running = features_of_file(host.proc_config, features_in_config_gz)) return running;
  return features_of_file(kernel, features_in_image);
}

tl::expected<std::string, Error> extract_host_kernel(const fs::path& kernels_dir, const HostPaths& host) {
  auto release = kernel_release(host);
  if (!release) return tl::unexpected(spawn_error(release.error()));
  auto image_path = find_boot_image(host, *release);
  if (!image_path) return tl::unexpected(image_path.error());
  vorn_common::log::event(kTarget, vorn_common::log::Level::Info, "Extracting host kernel",
                          {{"source", vorn_common::utf8::make_valid(image_path->string())}});

  if (auto made = vorn_common::make_directories(kernels_dir, 0777); !made)
    return tl::unexpected(io_error(made.error()));
  const fs::path dest = kernels_dir / "vmlinux-host";

  auto image = vorn_common::read_file(*image_path);
  if (!image) return tl::unexpected(io_error(image.error()));
  auto kernel = find_elf_kernel(*image, *image_path, host);
  if (!kernel) return tl::unexpected(kernel.error());
  if (!*kernel)
    return tl::unexpected(Error(Error::Kind::KernelNotFound, "could not extract vmlinux from kernel image"));
  return install_kernel(dest, **kernel);
}

}  // namespace kavrik
