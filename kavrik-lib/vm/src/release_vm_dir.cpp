#include "kavrik/vm/release_vm_dir.hpp"

#include "kavrik/storage/cleanup.hpp"
#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/procfs.hpp>
#include <vorn_common/text.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace vlog = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::vm::manager";

std::string text(const fs::path& p) { return vorn_common::utf8::make_valid(p.native()); }

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Absolute, lexically normal, without a trailing separator.
fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// The directory as the kernel names it (symbolic links above it resolved),
// also when it is gone. A link in the directory's own place is not
// followed: what it leads to is not the VM's.
fs::path resolved(const fs::path& dir) {
  const fs::path given = absolute_normal(dir);
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(given.parent_path(), ec);
  return ec ? given : absolute_normal(parent / given.filename());
}

// "<dir>/mount-<digits>/storage/virtiofsd.sock"
bool is_share_socket(std::string_view socket, std::string_view share_prefix) {
  constexpr std::string_view kTail = "/storage/virtiofsd.sock";
  if (socket.substr(0, share_prefix.size()) != share_prefix) return false;
  socket.remove_prefix(share_prefix.size());
  const auto digits = socket.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && socket.substr(digits) == kTail;
}

void kill_processes(const std::vector<fs::path>& dirs, std::chrono::milliseconds wait) {
  struct Names {
    std::string api_socket, root_socket, share_prefix;
  };
  std::vector<Names> names;
  for (const auto& dir : dirs) {
    names.push_back({vmm_api_socket(dir), text(dir / "storage" / "virtiofsd.sock"), text(dir / "mount-")});
  }
  // Only a process named as ours is read further (see the header).
  const ProcessPrecheck named_as_ours = [](std::int32_t pid) { return can_be_vm_dir_process("/proc", pid); };
  (void)kill_processes_where(
      named_as_ours,
      [&](const std::vector<std::string>& args) {
        for (const auto& n : names) {
          if (is_vmm_command_line(args, n.api_socket)) return true;
          if (is_virtiofsd_command_line(args, [&](std::string_view socket) {
                return socket == n.root_socket || is_share_socket(socket, n.share_prefix);
              })) {
            return true;
          }
        }
        return false;
      },
      wait);
}

void unmount_beneath(const fs::path& dir) {
  struct Mount {
    std::size_t order;
    std::size_t depth;
    fs::path point;
  };
  std::vector<Mount> mounts;
  const auto table = vorn_common::read_file("/proc/self/mountinfo");
  const auto lines = table ? vorn_common::text::split_lines(*table) : std::vector<std::string_view>{};
  for (std::size_t order = 0; order < lines.size(); ++order) {
    // "id parent major:minor root mount-point options ..."
    const auto fields = vorn_common::text::split_at(lines[order], ' ');
    if (fields.size() < 5) continue;
    const fs::path point = decode_mountinfo_path(fields[4]);
    if (!is_at_or_beneath(point, dir)) continue;
    mounts.push_back({order, static_cast<std::size_t>(std::distance(point.begin(), point.end())), point});
  }
  // Deepest first; of mounts on one point the one stacked last goes first.
  std::sort(mounts.begin(), mounts.end(),
            [](const Mount& a, const Mount& b) { return a.depth != b.depth ? a.depth > b.depth : a.order > b.order; });
  for (const auto& m : mounts) {
    if (::umount2(m.point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
      vlog::event(kTarget, vlog::Level::Warn, "Failed to unmount during cleanup",
                  {{"path", text(m.point)}, {"error", sys_text(errno)}});
    }
  }
}

// The backing file of /dev/<name> as sysfs shows it; empty when none.
std::string loop_backing_file(const std::string& name) {
  auto bytes = vorn_common::read_file("/sys/block/" + name + "/loop/backing_file");
  if (!bytes) return {};
  std::string file = std::move(*bytes);
  if (!file.empty() && file.back() == '\n') file.pop_back();
  constexpr std::string_view kDeleted = " (deleted)";
  if (file.size() > kDeleted.size() && std::string_view(file).substr(file.size() - kDeleted.size()) == kDeleted) {
    file.resize(file.size() - kDeleted.size());
  }
  return file;
}

void detach_loops_beneath(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it("/sys/block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("loop", 0) != 0 || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    const std::string backing = loop_backing_file(name);
    if (backing.empty() || !is_at_or_beneath(backing, dir)) continue;
    vorn_common::UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    int err = fd.valid() ? 0 : errno;
    // The device may have been given another file since it was read.
    if (err == 0 && loop_backing_file(name) != backing) continue;
    if (err == 0 && ::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) err = errno;
    if (err != 0 && err != ENXIO && err != ENOENT) {
      vlog::event(kTarget, vlog::Level::Warn, "Failed to detach loop device during cleanup",
                  {{"device", "/dev/" + name}, {"error", sys_text(err)}});
    }
  }
}

}  // namespace

bool can_be_vm_dir_process(std::string_view proc_root, std::int32_t pid) {
  // The kernel keeps the first 15 bytes of the name a program was started by.
  constexpr std::size_t kNameBytes = 15;
  constexpr std::array<std::string_view, 2> kPrograms = {"cloud-hypervisor", "virtiofsd"};
  const auto stat = vorn_common::procfs::read_stat(pid, proc_root);
  const auto exe = vorn_common::procfs::read_executable(pid, proc_root);
  const std::string exe_name = exe ? fs::path(*exe).filename().string() : std::string();
  return std::any_of(kPrograms.begin(), kPrograms.end(), [&](std::string_view program) {
    return (stat && stat->comm.find(program.substr(0, kNameBytes)) != std::string::npos) ||
           exe_name.find(program) != std::string::npos;
  });
}

bool is_at_or_beneath(const fs::path& path, const fs::path& base) {
  const fs::path p = absolute_normal(path);
  const fs::path b = absolute_normal(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

std::string decode_mountinfo_path(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(
          static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

void release_vm_dir(const fs::path& vm_dir, const ReleaseOptions& options) {
  const fs::path given = absolute_normal(vm_dir);
  const fs::path real = resolved(vm_dir);
  // Beneath the root lies everything.
  if (real == real.root_path() || given == given.root_path()) return;
  std::vector<fs::path> names = {vm_dir};
  for (const auto& other : {given, real}) {
    if (std::find(names.begin(), names.end(), other) == names.end()) names.push_back(other);
  }
  kill_processes(names, options.process_wait);
  unmount_beneath(real);
  detach_loops_beneath(real);
}

}  // namespace kavrik
