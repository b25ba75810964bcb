#include "kavrik/kernel/manager.hpp"

#include "gzip.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

constexpr std::string_view kTarget = "kavrik_lib::kernel::manager";
constexpr std::uintmax_t kMinimumKernelSize = 1'000'000;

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

fs::path temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  std::error_code ec;
  fs::path p(dir);
  return p.is_absolute() ? p : fs::absolute(p, ec);
}

}  // namespace

std::unordered_map<std::string, std::string> parse_kernel_config(std::string_view text) {
  std::unordered_map<std::string, std::string> config;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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

std::optional<KernelFeatures> check_kernel_features(const fs::path& kernel, const HostPaths& host) {
  if (auto gz = vorn_common::read_file(host.proc_config)) {
    auto text = detail::gunzip_member(*gz);
    if (text && vorn_common::utf8::is_valid(*text)) return kernel_features_from_config(*text);
  }
  auto image = vorn_common::read_file(kernel);
  if (!image) return std::nullopt;
  auto text = embedded_kernel_config(*image);
  if (!text) return std::nullopt;
  return kernel_features_from_config(*text);
}

tl::expected<std::string, Error> extract_host_kernel(const fs::path& kernels_dir, const HostPaths& host) {
  auto release = kernel_release(host);
  if (!release) return tl::unexpected(spawn_error(release.error()));

  const std::array<fs::path, 4> candidates = {host.boot_dir / ("vmlinuz-" + *release),
                                              host.boot_dir / ("vmlinux-" + *release), host.boot_dir / "vmlinuz",
                                              host.boot_dir / "vmlinux"};
  fs::path image_path;
  for (const auto& c : candidates) {
    if (path_exists(c)) {
      image_path = c;
      break;
    }
  }
  if (image_path.empty()) {
    return tl::unexpected(Error(
        Error::Kind::KernelNotFound,
        "could not find host kernel image (tried " + vorn_common::utf8::make_valid(candidates[0].string()) + ")"));
  }
  vorn_common::log::event(kTarget, vorn_common::log::Level::Info, "Extracting host kernel",
                          {{"source", vorn_common::utf8::make_valid(image_path.string())}});

  if (auto made = vorn_common::make_directories(kernels_dir, 0777); !made)
    return tl::unexpected(io_error(made.error()));
  const fs::path dest = kernels_dir / "vmlinux-host";

  auto image = vorn_common::read_file(image_path);
  if (!image) return tl::unexpected(io_error(image.error()));

  // Found ELF bytes are written whole under a temporary name and renamed,
  // so "vmlinux-host" is never a partial kernel.
  auto finish = [&](std::string_view kernel) -> tl::expected<std::string, Error> {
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
  };

  if (is_elf(*image)) return finish(*image);

  // The kernel headers' own extraction script knows every format the
  // kernel was built with.
  if (auto again = kernel_release(host)) {
    const fs::path script = host.usr_src_dir / ("linux-headers-" + *again) / "scripts" / "extract-vmlinux";
    if (path_exists(script)) {
      auto out = proc::run(proc::Command({"bash", script.string(), image_path.string()}));
      if (!out) return tl::unexpected(spawn_error(out.error()));
      if (out->status.success() && is_elf(out->out)) return finish(out->out);
    }
  }

  const std::string_view bytes = *image;
  if (bytes.size() > 2) {
    for (std::size_t i = 0; i < bytes.size() - 2; ++i) {
      if (bytes[i] != '\x1f' || bytes[i + 1] != '\x8b') continue;
      auto decoded = detail::gunzip_member(bytes.substr(i));
      if (decoded && is_elf(*decoded)) return finish(*decoded);
    }
  }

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

      std::string tmp = (temporary_directory() / "kavrik-kernel-XXXXXX").string();
      const int fd = mkostemp(tmp.data(), O_CLOEXEC);
      if (fd < 0) return tl::unexpected(Error(IoError::last_os_error()));
      const std::string_view tail = bytes.substr(i);
      std::size_t done = 0;
      while (done < tail.size()) {
        const ssize_t n = ::write(fd, tail.data() + done, tail.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          auto err = n < 0 ? IoError::last_os_error() : IoError(std::make_error_code(std::errc::io_error));
          ::close(fd);
          ::unlink(tmp.c_str());
          return tl::unexpected(Error(err));
        }
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      proc::Command cmd({tool.name, "-d", "-c", tmp});
      cmd.err = proc::Sink::null();
      auto out = proc::run(cmd);
      if (!out) {
        ::unlink(tmp.c_str());
        return tl::unexpected(spawn_error(out.error()));
      }
      ::unlink(tmp.c_str());
      if (out->status.success() && is_elf(out->out)) return finish(out->out);
    }
  }
  return tl::unexpected(Error(Error::Kind::KernelNotFound, "could not extract vmlinux from kernel image"));
}

}  // namespace kavrik
