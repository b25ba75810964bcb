#include "kavrik/vm/release_vm_dir.hpp"

#include "kavrik/storage/cleanup.hpp"
#include "kavrik/utils/process.hpp"
#include "log_target.hpp"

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
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace vlog = vorn_common::log;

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

std::vector<std::int32_t> kill_processes(const std::vector<fs::path>& dirs, std::chrono::milliseconds wait) {
  struct Names {
    std::string api_socket, root_socket, share_prefix;
  };
  std::vector<Names> names;
  for (const auto& dir : dirs) {
    names.push_back({vmm_api_socket(dir), text(dir / "storage" / "virtiofsd.sock"), text(dir / "mount-")});
  }
  // Only a process named as ours is read further (see the header).
  const ProcessPrecheck named_as_ours = [](std::int32_t pid) { return can_be_vm_dir_process("/proc", pid); };
  return kill_processes_where(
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
             wait)
      .lingering;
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

// The file name the device was given when it was attached (mount and
// losetup give the file's resolved path), which the kernel keeps whatever
// became of the file since, cut short to LO_NAME_SIZE - 1 bytes; empty
// when it cannot be read.
std::string loop_attached_name(const vorn_common::UniqueFd& fd) {
  loop_info64 info{};
  if (!fd.valid() || ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) != 0) return {};
  const auto* name = reinterpret_cast<const char*>(info.lo_file_name);
  return std::string(name, ::strnlen(name, sizeof info.lo_file_name));
}

// Whether a loop device belongs to one of the directories: its file lies
// beneath one now, or lay beneath one when it was attached (a directory
// moved since keeps its id in that name, also when the name was cut short
// after the directory's own path).
bool loop_belongs(const std::string& backing, const std::string& attached, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    if (!backing.empty() && is_at_or_beneath(backing, dir)) return true;
    const std::string prefix = text(absolute_normal(dir)) + "/";
    if (attached.size() >= prefix.size() && attached.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::vector<std::string> loop_device_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/block", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("loop", 0) != 0 || name.size() == 4 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    names.push_back(name);
  }
  return names;
}

// The loop devices of the directories ("loop<n>").
std::vector<std::string> loops_of(const std::vector<fs::path>& dirs) {
  std::vector<std::string> found;
  for (const auto& name : loop_device_names()) {
    const std::string backing = loop_backing_file(name);
    if (backing.empty()) continue;  // not attached
    vorn_common::UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (loop_belongs(backing, loop_attached_name(fd), dirs)) found.push_back(name);
  }
  return found;
}

// Whether an overlay's writable layers (the kernel keeps the option texts
// the mount was given) lie beneath one of the directories.
bool overlay_layers_beneath(std::string_view super_options, const std::vector<fs::path>& dirs) {
  for (const auto option : vorn_common::text::split_at(super_options, ',')) {
    for (const std::string_view key : {"upperdir=", "workdir="}) {
      if (option.substr(0, key.size()) != key) continue;
      const fs::path layer = decode_mountinfo_path(option.substr(key.size()));
      for (const auto& dir : dirs) {
        if (is_at_or_beneath(layer, dir)) return true;
      }
    }
  }
  return false;
}

// Every mount of the directories, wherever it is now: its mount point at or
// beneath one of them, an overlay whose writable layers were given beneath
// one, or a file system on one of their loop devices.
void unmount_of(const std::vector<fs::path>& dirs, const std::vector<std::string>& loops) {
  struct Mount {
    std::size_t order;
    std::size_t depth;
    fs::path point;
  };
  std::vector<Mount> mounts;
  const auto table = vorn_common::read_file("/proc/self/mountinfo");
  const auto lines = table ? vorn_common::text::split_lines(*table) : std::vector<std::string_view>{};
  for (std::size_t order = 0; order < lines.size(); ++order) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const auto fields = vorn_common::text::split_at(lines[order], ' ');
    if (fields.size() < 5) continue;
    const fs::path point = decode_mountinfo_path(fields[4]);
    bool ours =
        std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) { return is_at_or_beneath(point, dir); });
    const auto dash = std::find(fields.begin() + 5, fields.end(), "-");
    if (!ours && fields.end() - dash >= 4) {
      const std::string_view type = *(dash + 1);
      const std::string source = decode_mountinfo_path(*(dash + 2));
      ours = (type == "overlay" && overlay_layers_beneath(*(dash + 3), dirs)) ||
             std::any_of(loops.begin(), loops.end(), [&](const std::string& loop) { return source == "/dev/" + loop; });
    }
    if (!ours) continue;
    mounts.push_back({order, static_cast<std::size_t>(std::distance(point.begin(), point.end())), point});
  }
  // Deepest first; of mounts on one point the one stacked last goes first.
  std::sort(mounts.begin(), mounts.end(),
            [](const Mount& a, const Mount& b) { return a.depth != b.depth ? a.depth > b.depth : a.order > b.order; });
  for (const auto& m : mounts) {
    if (::umount2(m.point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
      vlog::event(kVmManagerLogTarget, vlog::Level::Warn, "Failed to unmount during cleanup",
                  {{"path", text(m.point)}, {"error", sys_text(errno)}});
    }
  }
}

void detach_loops(const std::vector<std::string>& loops, const std::vector<fs::path>& dirs) {
  for (const auto& name : loops) {
    const std::string backing = loop_backing_file(name);
    if (backing.empty()) continue;  // detached with its last mount
    vorn_common::UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    int err = fd.valid() ? 0 : errno;
    // The device may have been given another file since it was read.
    if (err == 0 && !loop_belongs(loop_backing_file(name), loop_attached_name(fd), dirs)) continue;
    if (err == 0 && ::ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) err = errno;
    if (err != 0 && err != ENXIO && err != ENOENT) {
      vlog::event(kVmManagerLogTarget, vlog::Level::Warn, "Failed to detach loop device during cleanup",
                  {{"device", "/dev/" + name}, {"error", sys_text(err)}});
    }
  }
}

}  // namespace

void remove_vm_dir_file(const fs::path& vm_dir, const std::string& name) {
  const vorn_common::UniqueFd dir(::open(vm_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.valid()) (void)::unlinkat(dir.get(), name.c_str(), 0);
}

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

std::vector<std::int32_t> release_vm_dir(const fs::path& vm_dir, const ReleaseOptions& options) {
  const fs::path given = absolute_normal(vm_dir);
  const fs::path real = resolved(vm_dir);
  // Beneath the root lies everything.
  if (real == real.root_path() || given == given.root_path()) return {};
  std::vector<fs::path> names = {vm_dir};
  for (const auto& other : {given, real}) {
    if (std::find(names.begin(), names.end(), other) == names.end()) names.push_back(other);
  }
  auto lingering = kill_processes(names, options.process_wait);
  // Found by the paths they were given (the given and the resolved
  // spelling), wherever the directory went since.
  const std::vector<fs::path> places = given == real ? std::vector<fs::path>{real} : std::vector<fs::path>{real, given};
  const auto loops = loops_of(places);
  unmount_of(places, loops);
  detach_loops(loops, places);
  return lingering;
}

}  // namespace kavrik
