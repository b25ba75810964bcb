// The operations of the real driver that change VMs: create, start, stop,
// delete, the liveness pass and guest commands.
#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"
#include "drel_failure.hpp"

#include <kavrik/vm/create_request.hpp>
#include <kavrik/vm/exec.hpp>
#include <kavrik/vm/ovalnet_probe.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/work_gate.hpp>

#include <fmt/format.h>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;

}  // namespace

tl::expected<kavrik::CreateVmRequest, kavrik::Error> drel_create_request(const std::string& id,
                                                                         const std::string& image, std::uint32_t cpu,
                                                                         std::uint64_t memory_mb, std::uint64_t disk_gb,
                                                                         const std::vector<std::string>& peers) {
  // Sizes that do not fit the configuration are refused: cutting them down
  // would start a VM other than the one that was paid for.
  auto memory = kavrik::memory_mb_to_config(memory_mb);
  if (!memory) return tl::make_unexpected(memory.error());
  auto disk = kavrik::disk_gb_to_bytes(disk_gb);
  if (!disk) return tl::make_unexpected(disk.error());
  kavrik::CreateVmRequest request;
  request.block_disk_size_bytes = *disk;
  request.writable_quota_bytes = *disk;
  request.ovalnet_peers = peers;
  request.name = id;
  request.image_ref = image;
  request.vcpu = cpu;
  request.memory_mb = *memory;
  request.network = kavrik::NetworkMode::Ovalnet;
  request.made_by = std::string(kNodeVmMark);
  return request;
}

tl::expected<std::string, DriverError> DrelDriver::create_vm(const std::string& id, const std::string& image,
                                                             std::uint32_t cpu, std::uint64_t memory_mb,
                                                             std::uint64_t disk_gb,
                                                             const StillWanted& still_wanted) const {
  vlog::info(kDrelLogTarget, "DrelDriver: create_vm id={} image={} cpu={} mem={}MB disk={}GB", id, image, cpu,
             memory_mb, disk_gb);
  auto request = drel_create_request(id, image, cpu, memory_mb, disk_gb, ovalnet_peers_);
  if (!request) return driver_failure(request.error());
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<std::string, DriverError> {
    if (auto checked = m.check_create(*request); !checked) return driver_failure(checked.error());
    // The pull waits on the registry for as long as its limits allow, under
    // the image's own lock: every other VM of the node goes on meanwhile.
    auto resolved = m.image_resolver().resolve(*request);
    if (!resolved) return driver_failure(resolved.error());
    // A deletion during the pull: nothing is made that would have to go.
    if (still_wanted && !still_wanted()) {
      return tl::make_unexpected(
          DriverError::with_message(fmt::format("VM {} is no longer wanted: its record was deleted", id)));
    }
    // Recorded and started as one: nobody can own the VM in between.
    auto created =
        m.create_and_start(*request, std::move(*resolved), start_options(), [](const kavrik::RuntimeState& state) {
          vlog::info(kDrelLogTarget, "drel: Created VM {} ({}), starting...", state.name, state.id);
        });
    if (!created) return driver_failure(created.error());
    const std::string vm_id = created->id;
    auto probe = probe_target(m, vm_id);
    if (!probe) return tl::make_unexpected(std::move(probe.error()));
    vlog::info(kDrelLogTarget, "drel: VM {} started", vm_id);
    if (auto recorded = probe_after_start(*probe); !recorded) return tl::make_unexpected(std::move(recorded.error()));
    return vm_id;
  });
}

kavrik::StartOptions DrelDriver::start_options() const {
  kavrik::StartOptions options = options_.start;
  options.probe_ovalnet_ip = false;
  return options;
}

tl::expected<std::optional<kavrik::OvalnetProbeTarget>, DriverError> DrelDriver::start_without_probe(
    kavrik::VmManager& m, const std::string& id) const {
  if (auto r = m.start(kavrik::VmQuery::exact_id(id), start_options()); !r) return driver_failure(r.error());
  return probe_target(m, id);
}

tl::expected<std::optional<kavrik::OvalnetProbeTarget>, DriverError> DrelDriver::probe_target(kavrik::VmManager& m,
                                                                                              const std::string& id) {
  auto state = m.get(kavrik::VmQuery::exact_id(id));
  if (!state) return driver_failure(state.error());
  return kavrik::ovalnet_probe_target(*state);
}

tl::expected<void, DriverError> DrelDriver::probe_after_start(
    const std::optional<kavrik::OvalnetProbeTarget>& target) const {
  if (!target) return {};
  // The guest answers when it likes (or never): asked with no lock held, and
  // with the place among the node's heavy steps that the caller may hold
  // given back meanwhile.
  const auto address = vorn_common::without_place([&] { return kavrik::probe_ovalnet_ip(*target, options_.start); });
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<void, DriverError> {
    if (auto recorded = kavrik::record_ovalnet_ip(m, *target, address); !recorded)
      return driver_failure(recorded.error());
    return {};
  });
}

tl::expected<void, DriverError> DrelDriver::start_vm(const std::string& id) const {
  vlog::info(kDrelLogTarget, "DrelDriver: start_vm {}", id);
  auto probe =
      with_manager([&](kavrik::VmManager& m) -> tl::expected<std::optional<kavrik::OvalnetProbeTarget>, DriverError> {
        auto started = start_without_probe(m, id);
        if (started) vlog::info(kDrelLogTarget, "drel: Started VM {}", id);
        return started;
      });
  if (!probe) return tl::make_unexpected(std::move(probe.error()));
  return probe_after_start(*probe);
}

tl::expected<void, DriverError> DrelDriver::stop_vm(const std::string& id) const {
  vlog::info(kDrelLogTarget, "DrelDriver: stop_vm {}", id);
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<void, DriverError> {
    if (auto r = m.stop(kavrik::VmQuery::exact_id(id)); !r) return driver_failure(r.error());
    vlog::info(kDrelLogTarget, "drel: Stopped VM {}", id);
    return {};
  });
}

std::optional<tl::expected<void, DriverError>> DrelDriver::remove(kavrik::VmManager& m, const std::string& id,
                                                                  bool wait) {
  using Result = tl::expected<void, DriverError>;
  const auto exact = kavrik::VmQuery::exact_id(id);
  auto removed = wait ? std::optional(m.remove(exact, true)) : m.try_remove(exact, true);
  if (!removed) return std::nullopt;
  if (!*removed) return Result(driver_failure(removed->error()));
  vlog::info(kDrelLogTarget, "drel: Deleted VM {}", id);
  return Result();
}

tl::expected<void, DriverError> DrelDriver::delete_vm(const std::string& id) const {
  vlog::info(kDrelLogTarget, "DrelDriver: delete_vm {}", id);
  return with_manager([&](kavrik::VmManager& m) { return *remove(m, id, true); });
}

std::optional<tl::expected<void, DriverError>> DrelDriver::try_delete_vm(const std::string& id) const {
  // A VM whose lock another holder has would be waited for: nothing is
  // logged or done then.
  auto removed = with_manager([&](kavrik::VmManager& m) { return remove(m, id, false); });
  if (removed) vlog::info(kDrelLogTarget, "DrelDriver: delete_vm {}", id);
  return removed;
}

tl::expected<void, DriverError> DrelDriver::refresh_vm_states() const {
  return with_manager([](kavrik::VmManager& m) -> tl::expected<void, DriverError> {
    if (auto r = m.refresh_liveness(); !r) return driver_failure(r.error());
    return {};
  });
}

// Only the lookup needs the manager. The exchange with the guest can last as
// long as the guest command does and holds nothing of the manager.
tl::expected<GuestChannel, DriverError> DrelDriver::find_guest(const std::string& id) const {
  auto socket =
      with_manager([&](kavrik::VmManager& m) { return kavrik::guest_exec_socket(m, kavrik::VmQuery::exact_id(id)); });
  if (!socket) return driver_failure(socket.error());
  return GuestChannel{id, std::move(*socket)};
}

tl::expected<std::int32_t, DriverError> DrelDriver::exec(const GuestChannel& guest, const std::string& command,
                                                         std::vector<std::string> args,
                                                         const vorn_common::CancelToken* cancel) const {
  kavrik::ExecRequest request;
  request.cmd.reserve(args.size() + 1);
  request.cmd.push_back(command);
  for (auto& a : args) request.cmd.push_back(std::move(a));
  // The daemon's standard output is its log: the guest's lines reach it only
  // marked as this VM's.
  kavrik::ExecOptions options = options_.exec;
  if (!options.log) options.log.emplace();
  options.log->vm = guest.id;
  options.cancel = cancel;
  auto result = kavrik::exec_in_guest(guest.address, request, false, options);
  if (!result) return driver_failure(result.error());
  return result->exit_code;
}

}  // namespace vorn_compute_server::cloud
