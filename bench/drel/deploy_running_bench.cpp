// Time from a `computeservice.deploy_vm` request to the VM being reported
// running (`get_vm` polled every 5 ms over the daemon's socket), with the
// daemon binary, its real hypervisor driver and VM manager, the stand-in
// hypervisor and virtiofsd, and an image that is already in the cache and
// unpacked (one warm-up deployment pulls it from a local registry first).
//
//  1. for the virtiofs root and the block-image root: 20 deployments one
//     after another (p50/p90 over them), each VM deleted before the next;
//  2. 10 deployments requested at the same moment: the time until all ten
//     run, and each one's own time. What the creations and starts still
//     share (the VM map, the VMs directory's and the network allocation's
//     locks, the host) serialises them in part; the ratio "all ten / (10 x
//     single p50)" shows how much (1.0: fully one after another, 0.1: fully
//     in parallel).
//  3. the same image on the virtiofs root through process-manager jobs: the
//     process-manager stand-in runs the real `kavrik` tool, and the job
//     monitor polls at the daemon's 2 s; deployments one after another,
//     against the in-process figures of step 1 (the difference is what the
//     job road adds; the poll interval is its floor).
//
// Needs root: it runs itself again in fresh network and mount namespaces
// (unshare), where the daemon makes its bridge, TAP devices, mounts and
// loop devices, and leaves nothing on the host. Not a test: it never asserts.
//
// Usage: drel_deploy_bench [sequential runs, default 20] [concurrent, default 10] [job runs, default 10]
#include "deploy_helpers.hpp"
#include "vm_host.hpp"

#include <vorn_proc_standin/launcher.hpp>

#include <future>
#include <map>

namespace {

namespace e2e = vorn_compute_server::testing;
namespace fs = std::filesystem;
using namespace vorn_bench::drel;

// `runs` deployments one after another, each VM deleted before the next;
// the times of those that reached running.
std::vector<double> one_after_another(const std::string& socket, const std::string& image, const std::string& prefix,
                                      int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto [ms, sid] = deploy_to_running(socket, image, prefix + std::to_string(i));
    if (ms >= 0) times.push_back(ms);
    remove_vm(socket, sid);
  }
  return times;
}

void run_storage(const std::string& label, const fs::path& home, const std::string& image,
                 std::map<std::string, std::string> knobs, int sequential, int concurrent) {
  knobs.merge(bench_knobs());
  auto d = e2e::DaemonProcess::start(home, e2e::vm_host_options(home, knobs));
  if (!d || !d->wait_for_socket()) {
    std::fprintf(stderr, "%s: the daemon did not start\n", label.c_str());
    return;
  }
  Client c(d->socket_path());
  json node = c.call("computeservice.node_register");
  const auto slices = node.contains("result") ? node["result"].value("slice_count", 0) : 0;
  if (slices < concurrent) std::fprintf(stderr, "%s: only %d slices\n", label.c_str(), static_cast<int>(slices));

  // The warm-up pulls and unpacks the image; every later deployment finds it cached.
  auto warm = deploy_to_running(d->socket_path(), image, "warm");
  std::printf("%-48s %9.1f ms\n", (label + ": first deployment (pull, unpack)").c_str(), warm.first);
  remove_vm(d->socket_path(), warm.second);

  const std::vector<double> single = one_after_another(d->socket_path(), image, "seq-", sequential);
  report(label + ": deploy_vm to running, one at a time", single);

  std::vector<std::future<std::pair<double, std::string>>> runs;
  const auto t0 = Clock::now();
  for (int i = 0; i < concurrent; ++i) {
    runs.push_back(std::async(
        std::launch::async, [&, i] { return deploy_to_running(d->socket_path(), image, "par-" + std::to_string(i)); }));
  }
  std::vector<double> each;
  std::vector<std::string> sids;
  for (auto& r : runs) {
    auto [ms, sid] = r.get();
    if (ms >= 0) each.push_back(ms);
    sids.push_back(sid);
  }
  const double all = Ms(Clock::now() - t0).count();
  report(label + ": " + std::to_string(concurrent) + " at once, each", each);
  std::printf("%-48s %9.1f ms\n", (label + ": " + std::to_string(concurrent) + " at once, all running").c_str(), all);
  const double p50 = percentile(single, 0.5);
  if (p50 > 0) {
    std::printf("%-48s %9.2f  (1.0 = one after another)\n", (label + ": serialisation of the deployments").c_str(),
                all / (static_cast<double>(concurrent) * p50));
  }
  for (const auto& sid : sids) remove_vm(d->socket_path(), sid);
  (void)d->interrupt_and_wait();
}

// Deployments through process-manager jobs, one after another.
void run_jobs(const fs::path& home, const std::string& image, int runs) {
  std::map<std::string, std::string> knobs = bench_knobs();
  const auto host = e2e::vm_host_options(home, knobs);
  const fs::path socket = home.parent_path() / "pm.sock";
  auto pm = vorn_proc_standin::VornProcStandin::start(socket, host.env, home);
  if (!pm) {
    std::fprintf(stderr, "jobs: the process manager did not start: %s\n", pm.error().c_str());
    return;
  }
  knobs["VORN_PROC_SOCKET"] = socket.string();
  auto d = e2e::DaemonProcess::start(home, e2e::vm_host_options(home, knobs));
  if (!d || !d->wait_for_socket()) {
    std::fprintf(stderr, "jobs: the daemon did not start\n");
    return;
  }
  (void)warm_up(d->socket_path(), image);
  report("virtiofs: deploy_vm to running through a job", one_after_another(d->socket_path(), image, "job-", runs));
  (void)d->interrupt_and_wait();
}

int inside(int sequential, int concurrent, int job_runs) {
  return with_guest_image("drel_deploy_bench", [&](const fs::path& work, const std::string& image, bool virtiofs) {
    if (!virtiofs) std::printf("(no kernel configuration to stand in for: the virtiofs runs use block images)\n");
    run_storage("virtiofs", work / "home-virtiofs", image, {}, sequential, concurrent);
    // Without virtiofsd on the search path the VM manager falls back to a block image.
    run_storage("block", work / "home-block", image,
                {{"PATH", e2e::kavrik_tool().parent_path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}}, sequential,
                concurrent);
    if (job_runs > 0) run_jobs(work / "home-jobs", image, job_runs);
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 20;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 10;
  const int job_runs = argc > 3 ? std::atoi(argv[3]) : 10;
  return in_own_namespaces("drel_deploy_bench", "VORN_DREL_BENCH_INSIDE", argc, argv,
                           [&] { return inside(sequential, concurrent, job_runs); });
}
