// What the deployment benches share: a client of the daemon's socket,
// deployments timed to running, removal, figures, and the run in fresh
// network and mount namespaces that every one of them needs.
#pragma once

#include "daemon_e2e.hpp"
#include "vm_host.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_common/process.hpp>

#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_bench::drel {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

inline constexpr const char* kSecret = "bench";
// The overlay address the stand-in guest reports, as a real guest's overlay
// daemon would; without one the start waits out the address probe.
inline constexpr const char* kOverlayIp = "fd00:76:6f72::42";

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

inline void report(const std::string& what, const std::vector<double>& ms) {
  std::printf("%-48s n=%-3zu p50=%9.1f ms  p90=%9.1f ms  max=%9.1f ms\n", what.c_str(), ms.size(), percentile(ms, 0.5),
              percentile(ms, 0.9), percentile(ms, 1.0));
}

// One client connection per call, as every client of the daemon.
struct Client : vorn_test_support::RpcCalls {
  explicit Client(std::string socket) : socket_path(std::move(socket)) {}
  json exchange(const json& request) override {
    return vorn_test_support::parse_reply(vorn_compute_server::testing::unix_request(socket_path, request.dump()));
  }
  std::string socket_path;
};

// Deploys one VM and waits until it runs; the elapsed time (-1 when it did
// not get there) and its sid.
inline std::pair<double, std::string> deploy_to_running(const std::string& socket, const std::string& image,
                                                        const std::string& name, const json& keys = json::array()) {
  Client c(socket);
  const auto t0 = Clock::now();
  json vm = c.call("computeservice.deploy_vm",
                   {{"name", name}, {"slice_count", 1}, {"secret", kSecret}, {"image", image}, {"ssh_keys", keys}});
  if (!vm.contains("result")) {
    std::fprintf(stderr, "deploy refused: %s\n", vm.dump().c_str());
    return {-1, ""};
  }
  const std::string sid = vm["result"]["sid"];
  for (;;) {
    json got = c.call("computeservice.get_vm", {{"sid", sid}, {"secret", kSecret}});
    const std::string state = got.contains("result") ? got["result"].value("state", "") : "";
    if (state == "running") return {Ms(Clock::now() - t0).count(), sid};
    if (state == "error" || state.empty()) {
      std::fprintf(stderr, "deployment %s ended as '%s'\n", sid.c_str(), state.c_str());
      return {-1, sid};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void remove_vm(const std::string& socket, const std::string& sid) {
  if (sid.empty()) return;
  Client c(socket);
  json r = c.call("computeservice.delete_vm", {{"sid", sid}, {"secret", kSecret}});
  if (!r.contains("result")) std::fprintf(stderr, "delete %s: %s\n", sid.c_str(), r.dump().c_str());
}

// The settings of every bench's daemon: the stand-in guest's overlay
// address, 1 GB slices and no memory held back, warnings only.
inline std::map<std::string, std::string> bench_knobs() {
  return {{"CH_STANDIN_OVALNET_IP", kOverlayIp},
          {"VORN_COMPUTE_SLICE_SIZE_GB", "1"},
          {"VORN_COMPUTE_RESERVED_MEMORY_GB", "0"},
          {"VORN_COMPUTE_LOG", "warn"}};
}

// Registers the node and deploys one VM, which pulls and unpacks the image,
// and removes it: every later deployment finds the image cached. The
// warm-up's time to running.
inline double warm_up(const std::string& socket, const std::string& image) {
  Client c(socket);
  (void)c.call("computeservice.node_register");
  auto warm = deploy_to_running(socket, image, "warm");
  remove_vm(socket, warm.second);
  return warm.first;
}

// Inside the bench's namespaces: a work directory with a local registry
// that holds the guest image, and a kernel configuration with virtiofs
// built in standing in for the host's (whether a VM gets a virtiofs root
// follows it, so the virtiofs runs measure virtiofs on any host). Calls
// `body` with the directory, the image and whether the configuration
// stands in, and removes the directory after it.
inline int with_guest_image(const char* name,
                            const std::function<int(const std::filesystem::path&, const std::string&, bool)>& body) {
  namespace e2e = vorn_compute_server::testing;
  namespace ts = kavrik::oci::testsupport;
  const std::filesystem::path work = ts::make_temp_dir(name);
  int rc = 0;
  {
    e2e::mark_private_mount_namespace();
    std::filesystem::create_directories(work / "registry");
    ts::LocalRegistry registry(work / "registry");
    const std::string image = e2e::push_guest_image(registry, work / "image");
    const e2e::VirtiofsKernelConfig virtiofs_kernel(work);
    rc = body(work, image, virtiofs_kernel.bound());
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return rc;
}

// Runs the bench as root in fresh network and mount namespaces: outside
// them, runs this program again under `unshare` with `marker` set and waits;
// inside, brings the loopback device up, mounts sysfs afresh and calls
// `inside`. The process's exit status.
inline int in_own_namespaces(const char* name, const char* marker, int argc, char** argv,
                             const std::function<int()>& inside) {
  if (std::getenv(marker) != nullptr) {
    try {
      // The new network namespace starts with its loopback device down, and
      // /sys still shows the host's devices until sysfs is mounted again.
      (void)::mount("sysfs", "/sys", "sysfs", 0, nullptr);
      (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "set", "lo", "up"}));
      return inside();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", name, e.what());
      return 1;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "%s needs root (network and mount namespaces)\n", name);
    return 1;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> args{"unshare", "--net", "--mount", "--propagation", "private", self.string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  vorn_common::process::Command c(std::move(args));
  c.env.emplace_back(marker, "1");
  c.out = vorn_common::process::Sink::inherit();
  c.err = vorn_common::process::Sink::inherit();
  auto child = vorn_common::process::spawn(c);
  if (!child) {
    std::fprintf(stderr, "unshare: %s\n", child.error().message.c_str());
    return 1;
  }
  auto status = child->wait();
  return status && status->success() ? 0 : 1;
}

}  // namespace vorn_bench::drel
