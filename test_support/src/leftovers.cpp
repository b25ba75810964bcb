/*
 * Records which processes, mounts, network devices and loop devices exist at construction and
 * later reports those that have appeared since. Each resource becomes a descriptive string, and an
 * item counts as left behind when its string is missing from the earlier set. The text is
 * therefore the identity: changing its format in one place changes what counts as the same item.
 * The object has to be constructed before the code under test runs.
 */
#include "vorn_test_support/leftovers.hpp"
#include "vorn_test_support/mounts.hpp"

#include "vorn_test_support/temp_dir.hpp"

#include <vorn_common/procfs.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

namespace vorn_test_support {
namespace {

using vorn_common::procfs::ProcessStat;

std::map<long, ProcessStat> all_processes() {
  std::map<long, ProcessStat> out;
  for (const std::int32_t pid : vorn_common::procfs::list_pids()) {
    // A process may end between the listing and this read; it is then simply left out.
    if (auto stat = vorn_common::procfs::read_stat(pid)) out[pid] = std::move(*stat);
  }
  return out;
}

// Descendants of this process: "pid (comm)" keyed with the start time.
// With `live_only`, zombies are left out.
std::set<std::string> descendants(bool live_only) {
  const auto procs = all_processes();
  std::map<long, std::vector<long>> children;
  for (const auto& [pid, p] : procs) children[p.ppid].push_back(pid);
  std::set<std::string> out;
  std::vector<long> todo{static_cast<long>(::getpid())};
  while (!todo.empty()) {
    const long parent = todo.back();
    todo.pop_back();
    for (long pid : children[parent]) {
      // Queued before the zombie test, so the children of a skipped process are still visited.
      todo.push_back(pid);
      const auto& p = procs.at(pid);
      if (live_only && p.state == "Z") continue;
      // The start time tells a new process from an old one whose pid was reused.
      out.insert("process " + std::to_string(pid) + " (" + p.comm + ") started at " + p.start_time);
    }
  }
  return out;
}

std::set<std::string> mounts() {
  std::set<std::string> out;
  for (const auto& m : read_mounts()) out.insert("mount " + m.point + " (" + m.fstype + ", id " + m.id + ")");
  return out;
}

std::set<std::string> net_devices() {
  std::set<std::string> out;
  if (struct if_nameindex* names = ::if_nameindex()) {
    // The array ends with an entry whose index is 0.
    for (auto* n = names; n->if_index != 0; ++n) {
      out.insert("network device " + std::string(n->if_name) + " (index " + std::to_string(n->if_index) + ")");
    }
    ::if_freenameindex(names);
  }
  return out;
}

// Attached loop devices whose backing file is beneath one of `dirs`.
std::set<std::string> loop_devices(const std::vector<std::filesystem::path>& dirs) {
  std::set<std::string> out;
  DIR* block = ::opendir("/sys/block");
  if (block == nullptr) return out;
  while (dirent* e = ::readdir(block)) {
    const std::string name = e->d_name;
    if (name.rfind("loop", 0) != 0) continue;
    // The kernel offers this file only while the device is attached, so a failed open means there
    // is nothing to report.
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    if (!in || !std::getline(in, backing)) continue;
    const bool owned = std::any_of(dirs.begin(), dirs.end(), [&](const std::filesystem::path& dir) {
      // The added slash keeps /tmp/a.1 from matching a file in /tmp/a.12.
      return backing.rfind(dir.string() + "/", 0) == 0;
    });
    if (owned) out.insert("loop device " + name + " (" + backing + ")");
  }
  ::closedir(block);
  return out;
}

void add_new(std::vector<std::string>& out, const std::set<std::string>& before, const std::set<std::string>& now) {
  for (const auto& item : now) {
    if (!before.count(item)) out.push_back(item);
  }
}

}  // namespace

// The directories are remembered because a TempDir may be gone by the time found() runs while a
// loop device still uses a file from it. Becoming the subreaper makes orphaned descendants
// children of this process, which keeps them within reach of descendants().
Leftovers::Leftovers()
    : processes_(descendants(false)), mounts_(mounts()), net_devices_(net_devices()), own_dirs_(TempDir::live()) {
  loop_devices_ = loop_devices(own_dirs_);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<std::string> Leftovers::found() const {
  std::vector<std::string> out;
  // A child that just ended may not be reaped yet by its owner; give it a moment.
  std::set<std::string> live = descendants(true);
  std::set<std::string> all = descendants(false);
  // The two sets differ while a zombie exists. The wait is bounded at 200 rounds of 10 ms, about 2
  // seconds plus the scans.
  for (int i = 0; i < 200 && all != live; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    live = descendants(true);
    all = descendants(false);
  }
  // As their subreaper, this process plays init for orphans: an orphan that
  // ended is reaped, not counted (nobody else ever will reap it).
  for (const auto& [pid, p] : all_processes()) {
    if (p.ppid == static_cast<long>(::getpid()) && p.state == "Z") ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  // Counted again after the reaping; a zombie whose parent is another live descendant still shows
  // up.
  all = descendants(false);
  add_new(out, processes_, all);
  add_new(out, mounts_, mounts());
  add_new(out, net_devices_, net_devices());
  auto dirs = own_dirs_;
  for (auto& dir : TempDir::live()) dirs.push_back(std::move(dir));
  add_new(out, loop_devices_, loop_devices(dirs));
  return out;
}

void Leftovers::expect_none() const {
  for (const auto& left : found()) ADD_FAILURE() << "left behind: " << left;
}

}  // namespace vorn_test_support
