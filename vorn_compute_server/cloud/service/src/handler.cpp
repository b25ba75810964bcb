/*
 * Takes over the store, driver, sampler, host sources and sizes without measuring the host or
 * touching the store. The socket path becomes a shared immutable string, so whoever copies that
 * pointer can outlive the handler. A slice size of zero is accepted here and refused later, when a
 * node is registered.
 */
#include "vorn_compute_server/cloud/service/handler.hpp"

namespace vorn_compute_server::cloud {

ComputeServiceHandler::ComputeServiceHandler(std::shared_ptr<wexo::CloudDomain> store_in,
                                             std::shared_ptr<HypervisorDriver> driver_in,
                                             std::string proc_socket_path_in,
                                             std::shared_ptr<StatsSampler> stats_sampler_in,
                                             std::uint32_t slice_size_gb_in, std::uint32_t reserved_memory_gb_in,
                                             HostSources host_in)
    : store(std::move(store_in)),
      driver(std::move(driver_in)),
      proc_socket_path(std::make_shared<const std::string>(std::move(proc_socket_path_in))),
      stats_sampler(std::move(stats_sampler_in)),
      slice_size_gb(slice_size_gb_in),
      reserved_memory_gb(reserved_memory_gb_in),
      host(std::move(host_in)) {}

ComputeServiceHandler::~ComputeServiceHandler() = default;

}  // namespace vorn_compute_server::cloud
