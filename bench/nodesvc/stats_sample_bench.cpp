// CPU time of one node statistics sample outside its 200-millisecond window,
// on a host with about 1,000 processes: spawns sleeping children up to that
// count (reaped at the end), then times the two halves of each sample with
// the calling thread's CPU clock (user + system), the window itself excluded.
// A single-process (VM) sample is timed the same way. For reference, the
// same run times the bare system calls that any reader of the process table
// needs (readdir of /proc, then open, read and close of every
// /proc/<pid>/stat), also after an idle pause of one window.
//
// Usage: nodesvc_stats_sample_bench [processes, default 1000] [samples, default 15]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vorn_common/process.hpp"
#include "vorn_common/procfs.hpp"
#include "vorn_compute_server/cloud/stats/stats.hpp"

namespace {

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int count_processes() { return static_cast<int>(vorn_common::procfs::list_pids().size()); }

// The floor: one pass of bare system calls over the process table.
void raw_process_pass() {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  char buf[2048];
  char rel[300];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(rel, sizeof rel, "%s/stat", e->d_name);
    int fd = ::openat(::dirfd(d), rel, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!::read(fd, buf, sizeof buf);
    ::close(fd);
  }
  ::closedir(d);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int target = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  namespace proc = vorn_common::process;

  std::vector<proc::Child> children;
  const int existing = count_processes();
  for (int i = existing; i < target; ++i) {
    proc::Command cmd({"sleep", "600"});
    cmd.out = proc::Sink::null();
    cmd.err = proc::Sink::null();
    auto child = proc::spawn(cmd);
    if (!child) {
      std::fprintf(stderr, "spawn: %s\n", child.error().message.c_str());
      break;
    }
    children.push_back(std::move(*child));
  }
  const int processes = count_processes();

  vorn_compute_server::cloud::HostSampler sampler;
  std::vector<double> node_ms, vm_ms, raw_ms;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(sampler.window());
    double r0 = thread_cpu_ms();
    raw_process_pass();
    raw_ms.push_back(thread_cpu_ms() - r0);

    double t0 = thread_cpu_ms();
    sampler.begin_node_sample();
    double t1 = thread_cpu_ms();
    std::this_thread::sleep_for(sampler.window());
    double t2 = thread_cpu_ms();
    auto stats = sampler.finish_node_sample(0);
    double t3 = thread_cpu_ms();
    (void)stats;
    node_ms.push_back((t1 - t0) + (t3 - t2));

    double v0 = thread_cpu_ms();
    auto vm = sampler.collect_vm_stats("bench", static_cast<std::uint32_t>(children.empty() ? 1 : children[0].pid()));
    (void)vm;
    vm_ms.push_back(thread_cpu_ms() - v0);
  }

  for (auto& c : children) {
    (void)c.kill(SIGKILL);
    (void)c.wait();
  }

  std::printf("processes on the host during the samples: %d (%zu spawned)\n", processes, children.size());
  std::printf(
      "node sample CPU time outside the window: median %.3f ms, max %.3f ms over %d samples "
      "(goal: under 5 ms)\n",
      median(node_ms), *std::max_element(node_ms.begin(), node_ms.end()), samples);
  std::printf("reference, bare system calls over the process table: median %.3f ms; sample / reference %.2fx\n",
              median(raw_ms), median(node_ms) / median(raw_ms));
  std::printf("VM sample CPU time: median %.3f ms\n", median(vm_ms));
  return 0;
}
