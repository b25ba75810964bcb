// The compute service's one handler object per process.
//
// `init_handlers` builds it at start-up and installs it in the
// `computeservice_handler` slot of the opened `CloudDomain`; every
// `computeservice` method then reaches it under that slot's read guard. The
// handler holds a shared handle to the domain and the domain holds the
// handler, so both live until the process ends.
//
// Fields:
//  - `store`: the object store (the four type stores);
//  - `driver`: the hypervisor driver (the real one, or the stand-by driver);
//  - `proc_socket_path`: the process-manager socket; recorded whether or not
//    it exists, and tested again before every use;
//  - `stats_sampler`: the statistics sampler shared by node/VM statistics
//    and the heartbeat (it serialises its own samples);
//  - `deploy_lock`: serialises deployments from the choice of free slices to
//    their assignment (and on through job creation on the job path);
//  - `slice_size_gb`, `reserved_memory_gb`: how registration divides the host;
//  - `host`: where registration measures the host (tests point it elsewhere);
//  - `guest`: how guest commands are run (the VM-manager tool, time limits,
//    retry pause); defaults to the real tool;
//  - `job_poll_interval`: how long a job monitor waits between polls of its
//    job; 2 s, and only tests shorten it (the daemon never changes it);
//  - `job_submit_limits`: how each process-manager call of a job submission
//    is bounded; 30 s and 16 MiB, and only tests shorten the time;
//  - `registration_lock`: one registration at a time, so that two
//    overlapping `node_register` calls can never store two nodes;
//  - `key_store_lock`: one key-store write at a time (look-up, change, save),
//    so that two first `set_ssh_keys` of one secret cannot create two stores;
//  - `driver_calls`: the tickets, per VM, a request takes before it calls the
//    driver (driver_calls.hpp); when none of its VM's is left it fails with
//    "VM <sid> is busy: too many operations waiting for it";
//  - `guest_commands`: the slots of running guest commands, per VM
//    (guest_commands.hpp);
//  - `console_reads`: the slots of console reads (`vm_logs`), per VM
//    (vm_console.hpp).
//
// Thread-safety: the fields are set at construction and only read afterwards;
// the mutexes, the tickets and the slots are what callers share. Neither lock is held
// across a driver call, a guest command or a job request.
#pragma once

#include <openrpc/transport.hpp>
#include <vorn_compute_server/cloud/guest/guest.hpp>

#include "vorn_compute_server/cloud/service/driver_calls.hpp"
#include "vorn_compute_server/cloud/service/guest_commands.hpp"
#include "vorn_compute_server/cloud/service/vm_console.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

class HypervisorDriver;
class StatsSampler;

// Where node registration reads the host. The defaults are the real host.
struct HostSources {
  std::string meminfo_path = "/proc/meminfo";
  std::string hostname_path = "/etc/hostname";
  // Run with the process runner; argv[0] is looked up in PATH unless it holds a '/'.
  std::vector<std::string> df_argv = {"df", "-BG", "--output=size", "/"};
  std::vector<std::string> hostname_argv = {"hostname"};
};

class ComputeServiceHandler {
 public:
  ComputeServiceHandler(std::shared_ptr<wexo::CloudDomain> store_in, std::shared_ptr<HypervisorDriver> driver_in,
                        std::string proc_socket_path_in, std::shared_ptr<StatsSampler> stats_sampler_in,
                        std::uint32_t slice_size_gb_in, std::uint32_t reserved_memory_gb_in, HostSources host_in = {});
  ComputeServiceHandler(const ComputeServiceHandler&) = delete;
  ComputeServiceHandler& operator=(const ComputeServiceHandler&) = delete;
  ~ComputeServiceHandler();

  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  std::shared_ptr<const std::string> proc_socket_path;
  std::shared_ptr<StatsSampler> stats_sampler;
  std::mutex deploy_lock;
  std::uint32_t slice_size_gb;
  std::uint32_t reserved_memory_gb;
  HostSources host;
  GuestSettings guest;
  std::chrono::milliseconds job_poll_interval{2'000};
  openrpc::TransportLimits job_submit_limits;
  std::mutex registration_lock;
  std::mutex key_store_lock;
  DriverCallLimit driver_calls;
  GuestCommandLimit guest_commands;
  ConsoleReadLimit console_reads;
};

}  // namespace vorn_compute_server::cloud
