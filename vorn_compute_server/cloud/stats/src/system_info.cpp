/*
 * Turns the text under a procfs root into host, process, disk and network figures. The refresh
 * methods read a file, have proc_text parse it and store the result in members. CPU usage and
 * traffic are differences from the sample kept by the previous refresh, so they need two refreshes
 * to cover an interval. Uptime, load averages and disks are read anew on each call and leave
 * nothing behind. The process table is shared by the full and the single-process refresh, which
 * both go through update_entry.
 */
#include "vorn_compute_server/cloud/stats/system_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <set>
#include <string_view>

#include "proc_text.hpp"

namespace vorn_compute_server::cloud {
namespace {

// Reads a whole (small) file relative to a directory descriptor. procfs files
// report size 0, so the file is read until end of file.
bool read_at(int dirfd, const char* rel, std::string& out) {
  // An absolute path makes openat ignore dirfd, which is how read_file can pass full paths through
  // here.
  int fd = ::openat(dirfd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Callers may reuse one string for many files, so old content goes first. After a false return
  // the string may hold stale or partial text and must not be used.
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool read_file(const std::string& path, std::string& out) { return read_at(AT_FDCWD, path.c_str(), out); }

// Default space query. st_dev comes along as the device id, by which disks() recognises a second
// mount of the same file system.
std::optional<FileSystemSpace> real_statvfs(const std::string& mount_point) {
  struct statvfs vfs {};
  struct stat st {};
  if (::statvfs(mount_point.c_str(), &vfs) != 0 || ::stat(mount_point.c_str(), &st) != 0) return std::nullopt;
  auto mul = [](std::uint64_t a, std::uint64_t b) -> std::uint64_t {
    // Saturates instead of wrapping, so a huge block count cannot show up as a small disk. The
    // test for a != 0 also guards the division.
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
  };
  return FileSystemSpace{mul(vfs.f_blocks, vfs.f_frsize), mul(vfs.f_bavail, vfs.f_frsize),
                         static_cast<std::uint64_t>(st.st_dev)};
}

// Matches the whole type name: "fuse.sshfs" is left out, while a FUSE type not listed here stays
// in.
bool excluded_fs_type(std::string_view type) {
  static const std::set<std::string_view> kExcluded = {
      "autofs", "binfmt_misc", "bpf",        "cgroup",     "cgroup2",         "configfs",   "debugfs",
      "devpts", "devtmpfs",    "efivarfs",   "fusectl",    "hugetlbfs",       "mqueue",     "nsfs",
      "proc",   "pstore",      "ramfs",      "rpc_pipefs", "rootfs",          "securityfs", "selinuxfs",
      "sysfs",  "tmpfs",       "tracefs",    "overlay",    "squashfs",        "iso9660",    "nfs",
      "nfs4",   "nfsd",        "cifs",       "smb3",       "smbfs",           "ceph",       "glusterfs",
      "afs",    "9p",          "fuse.sshfs", "fuse.lxcfs", "fuse.gvfsd-fuse", "fuse.portal"};
  return kExcluded.count(type) != 0;
}

// Compares whole path components: "/run/media" is below "/run", but "/running" is not, because the
// character after the prefix is 'n' and not '/'. dir must come without a trailing slash.
bool below(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

bool excluded_mount_point(std::string_view mp) {
  // Removable media are mounted under /run/media, so that subtree is kept although the rest of
  // /run is left out.
  if (below(mp, "/run")) return !below(mp, "/run/media");
  return below(mp, "/proc") || below(mp, "/sys") || below(mp, "/dev");
}

// Accepts names made of decimal digits alone, which passes over entries such as "self" and "net".
// pid is written only on success.
bool is_pid_name(const char* name, std::uint32_t& pid) {
  if (*name == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the name is;
    // "4294967296" is rejected here.
    if (v > UINT32_MAX) return false;
  }
  pid = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Fills in what the caller left unset. Tick rate and page size are used as divisors in
// update_entry, so both must end up above zero even when sysconf fails.
SystemInfo::SystemInfo(SystemInfoOptions options) : options_(std::move(options)) {
  if (!options_.statvfs) options_.statvfs = real_statvfs;
  if (!options_.clock) options_.clock = [] { return std::chrono::steady_clock::now(); };
  if (options_.clock_ticks_per_sec <= 0) {
    long t = ::sysconf(_SC_CLK_TCK);
    options_.clock_ticks_per_sec = t > 0 ? t : 100;
  }
  if (options_.page_size == 0) {
    long p = ::sysconf(_SC_PAGESIZE);
    options_.page_size = p > 0 ? static_cast<std::uint64_t>(p) : 4096;
  }
}

void SystemInfo::refresh_cpu() {
  std::string text;
  // A failed read keeps the last usages and samples, whereas a readable file without CPU lines
  // sets the usage to 0 and empties both lists.
  if (!read_file(options_.proc_root + "/stat", text)) return;
  auto times = proc_text::parse_cpu_times(text);
  auto usage = [](const CpuSample& before, const proc_text::CpuTimes& now) -> float {
    // A counter that went backwards (CPU taken offline and back) gives 0.
    std::uint64_t busy = now.busy >= before.busy ? now.busy - before.busy : 0;
    std::uint64_t idle = now.idle >= before.idle ? now.idle - before.idle : 0;
    // Covers two refreshes within the same tick, where the division would be 0 / 0.
    if (busy + idle == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(busy) / static_cast<double>(busy + idle) * 100.0);
  };
  std::vector<float> per_cpu;
  std::vector<CpuSample> samples;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Without an earlier sample the baseline is zero, so the first refresh yields the average over
    // the counters' whole life.
    CpuSample before = i < cpu_previous_.size() ? cpu_previous_[i] : CpuSample{};
    float u = usage(before, times[i]);
    // Entry 0 is taken as the total over all CPUs, so cpu_usages_[k] belongs to entry k + 1.
    if (i == 0)
      global_cpu_usage_ = u;
    else
      per_cpu.push_back(u);
    samples.push_back({times[i].busy, times[i].idle});
  }
  if (times.empty()) global_cpu_usage_ = 0;
  cpu_usages_ = std::move(per_cpu);
  cpu_previous_ = std::move(samples);
}

void SystemInfo::refresh_memory() {
  std::string text;
  if (!read_file(options_.proc_root + "/meminfo", text)) {
    // Zeros rather than old values, unlike refresh_cpu, so a failed read is not mistaken for a
    // current figure.
    total_memory_ = available_memory_ = total_swap_ = free_swap_ = 0;
    return;
  }
  auto m = proc_text::parse_meminfo(text);
  total_memory_ = m.total_bytes;
  available_memory_ = m.available_bytes;
  total_swap_ = m.swap_total_bytes;
  free_swap_ = m.swap_free_bytes;
}

double SystemInfo::uptime_exact() const {
  std::string text;
  if (!read_file(options_.proc_root + "/uptime", text)) return 0;
  auto up = proc_text::parse_uptime(text);
  // Infinite, NaN and negative values become 0, since uptime() converts the result to an integer.
  return up && std::isfinite(*up) && *up > 0 ? *up : 0;
}

std::uint64_t SystemInfo::uptime() const {
  double up = uptime_exact();
  // The literal rounds to 2^64 as a double, so whatever passes this test fits in 64 bits;
  // converting a larger value would be undefined.
  return up >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(up);
}

LoadAverages SystemInfo::load_average() const {
  std::string text;
  if (!read_file(options_.proc_root + "/loadavg", text)) return {};
  auto l = proc_text::parse_loadavg(text);
  if (!l) return {};
  return {l->one, l->five, l->fifteen};
}

// Stores one parsed stat line and derives usage from the entry's previous ticks. uptime_secs and
// now should be read close to the stat text, as run time and usage are measured against them.
void SystemInfo::update_entry(std::uint32_t pid, const char* stat_text, std::size_t stat_len, double uptime_secs,
                              std::chrono::steady_clock::time_point now) {
  auto st = proc_text::parse_process_stat(std::string_view(stat_text, stat_len));
  if (!st) {
    processes_.erase(pid);
    return;
  }
  std::uint64_t ticks = st->utime_ticks + st->stime_ticks;
  // An existing entry is left as it is, so its old ticks, start time and refresh time are still
  // there for the comparison below.
  auto [it, inserted] = processes_.try_emplace(pid);
  Entry& e = it->second;
  const double hz = static_cast<double>(options_.clock_ticks_per_sec);
  // A different start time means the id was reused by a new process: no
  // usable previous value.
  if (!inserted && e.start_ticks == st->start_ticks && ticks >= e.cpu_ticks) {
    // Percent of one CPU, so several threads can exceed 100: 300 ticks at 100 per second over 2 s
    // give 3 / 2 * 100 = 150.
    double elapsed = std::chrono::duration<double>(now - e.refreshed_at).count();
    e.info.cpu_usage =
        elapsed > 0 ? static_cast<float>(static_cast<double>(ticks - e.cpu_ticks) / hz / elapsed * 100.0) : 0.0f;
  } else {
    e.info.cpu_usage = 0;
    // The full refresh does not read I/O counters, so those of the previous owner of the id would
    // otherwise stay visible.
    e.info.disk_read_bytes = 0;
    e.info.disk_write_bytes = 0;
  }
  e.info.pid = pid;
  e.info.memory_bytes =
      st->rss_pages > UINT64_MAX / options_.page_size ? UINT64_MAX : st->rss_pages * options_.page_size;
  // Start time is counted in ticks since boot: 50000 ticks at 100 per second is 500 s, which at an
  // uptime of 1000.5 s gives 500 whole seconds.
  double run = uptime_secs - static_cast<double>(st->start_ticks) / hz;
  e.info.run_time_secs = run > 0 ? static_cast<std::uint64_t>(run) : 0;
  // The new baseline is stored only after the usage has been computed from the old one.
  e.cpu_ticks = ticks;
  e.start_ticks = st->start_ticks;
  e.refreshed_at = now;
  e.generation = generation_;
}

void SystemInfo::refresh_processes() {
  DIR* dir = ::opendir(options_.proc_root.c_str());
  if (!dir) {
    processes_.clear();
    return;
  }
  // Entries updated in this pass get the new number; whatever still carries an older one at the
  // end was not seen and is dropped.
  ++generation_;
  // Uptime and clock are read once, so all processes of a pass are measured against the same
  // moment.
  const double up = uptime_exact();
  const auto now = options_.clock();
  const int dfd = ::dirfd(dir);
  std::string long_text;
  // A stat line is a few hundred bytes; one read of a buffer that holds it
  // whole saves the system call that would only report the end of the file.
  // This loop runs once per process on every node sample.
  char buf[2048];
  char rel[32];
  while (struct dirent* de = ::readdir(dir)) {
    std::uint32_t pid = 0;
    if (!is_pid_name(de->d_name, pid)) continue;
    std::snprintf(rel, sizeof rel, "%u/stat", pid);
    int fd = ::openat(dfd, rel, O_RDONLY | O_CLOEXEC);
    // A process may end between readdir and here. It is skipped, and its old entry goes with the
    // sweep at the end.
    if (fd < 0) continue;
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) continue;
    // A completely filled buffer may hold a cut-off line, so the file is then read again in full.
    if (static_cast<std::size_t>(n) < sizeof buf) {
      update_entry(pid, buf, static_cast<std::size_t>(n), up, now);
    } else if (read_at(dfd, rel, long_text)) {
      update_entry(pid, long_text.data(), long_text.size(), up, now);
    }
  }
  ::closedir(dir);
  std::erase_if(processes_, [&](const auto& kv) { return kv.second.generation != generation_; });
}

// Updates one process between full passes and is the only place that reads its I/O counters. The
// next usage, from either kind of refresh, covers the time since this call.
void SystemInfo::refresh_process(std::uint32_t pid) {
  std::string text;
  const std::string base = options_.proc_root + "/" + std::to_string(pid);
  if (!read_file(base + "/stat", text)) {
    processes_.erase(pid);
    return;
  }
  update_entry(pid, text.data(), text.size(), uptime_exact(), options_.clock());
  // update_entry removes the entry when the stat text does not parse, so it has to be looked up
  // again.
  auto it = processes_.find(pid);
  if (it == processes_.end()) return;
  it->second.generation = generation_;
  std::string io_text;
  // The I/O counters need the right to trace the process; without it they read 0.
  std::optional<proc_text::ProcessIo> io;
  if (read_file(base + "/io", io_text)) io = proc_text::parse_process_io(io_text);
  it->second.info.disk_read_bytes = io ? io->read_bytes : 0;
  it->second.info.disk_write_bytes = io ? io->write_bytes : 0;
}

// The pointer leads into the table, and a refresh may remove the entry, so look the process up
// again after refreshing.
const ProcessInfo* SystemInfo::process(std::uint32_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second.info;
}

std::vector<DiskInfo> SystemInfo::disks() const {
  std::string text;
  if (!read_file(options_.proc_root + "/mounts", text)) return {};
  std::vector<DiskInfo> out;
  std::set<std::uint64_t> seen;
  for (auto& m : proc_text::parse_mounts(text)) {
    // Filtered before the space query, so no statvfs call goes to the excluded network mounts,
    // where it could block on a server that does not answer.
    if (excluded_fs_type(m.fs_type) || excluded_mount_point(m.mount_point)) continue;
    auto space = options_.statvfs(m.mount_point);
    // The first mount of a device wins and later ones are dropped. A mount whose query failed does
    // not claim the device id.
    if (!space || !seen.insert(space->device_id).second) continue;
    out.push_back({std::move(m.device), std::move(m.mount_point), std::move(m.fs_type), space->total_bytes,
                   space->available_bytes});
  }
  return out;
}

NetworkInterfaces::NetworkInterfaces(std::string proc_root) : proc_root_(std::move(proc_root)) {}

// Differences are bytes since the previous refresh, not per second. If the file cannot be read the
// list becomes empty, and the interfaces count as new next time.
void NetworkInterfaces::refresh() {
  std::string text;
  std::vector<proc_text::InterfaceCounters> now;
  if (read_file(proc_root_ + "/net/dev", text)) now = proc_text::parse_net_dev(text);
  std::vector<NetworkInterfaceInfo> next;
  next.reserve(now.size());
  for (auto& c : now) {
    NetworkInterfaceInfo info;
    auto old = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const auto& i) { return i.name == c.name; });
    if (old != interfaces_.end()) {
      info.received = c.rx_bytes >= old->total_received ? c.rx_bytes - old->total_received : 0;
      info.transmitted = c.tx_bytes >= old->total_transmitted ? c.tx_bytes - old->total_transmitted : 0;
    }
    // Moved only after the search above, which still compares against c.name.
    info.name = std::move(c.name);
    info.total_received = c.rx_bytes;
    info.total_transmitted = c.tx_bytes;
    next.push_back(std::move(info));
  }
  // Replaces the whole list, so vanished interfaces go and the new totals become the next
  // baseline.
  interfaces_ = std::move(next);
}

}  // namespace vorn_compute_server::cloud
