/*
 * Builds the names and shell command lines of the jobs that create, start, stop and restart a VM,
 * and maps a power job's name back to its operation. Nothing runs here: the functions return text,
 * and the scripts need a POSIX shell to interpret them. Reading a name back rebuilds the three
 * candidate names through the same formatter and compares, so both directions follow one format.
 */
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_compute_server/cloud/guest/shell_word.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

std::string_view power_operation_name(PowerOperation op) noexcept {
  switch (op) {
    case PowerOperation::Start: return "start_vm";
    case PowerOperation::Stop: return "stop_vm";
    case PowerOperation::Restart: break;
  }
  return "restart_vm";
}

std::string deploy_job_name(std::string_view sid) { return fmt::format("deploy_vm_{}", sid); }

std::string deploy_job_script(std::string_view sid, std::uint32_t slice_count, std::uint64_t memory_mb,
                              std::uint64_t disk_gb, std::string_view image) {
  // The status is saved in `s` at once, because the test and printf that follow overwrite `$?`. An
  // id printed by a failing create still reaches the job's output; with status 4 the script then
  // exits 4 before the start. Otherwise the job ends with the status of the start.
  return fmt::format(
      "hid=$(kavrik create --name {} --cpus {} --memory {} --storage-quota {}G --disk-size {}G --made-by {} -- {}); "
      "s=$?; [ -z \"$hid\" ] || printf '%s\\n' \"$hid\"; [ $s -ne 0 ] && exit $s; kavrik start --id -- \"$hid\"",
      sid, slice_count, memory_mb, disk_gb, disk_gb, kNodeVmMark, shell_quote(image));
}

std::string power_job_name(PowerOperation op, std::string_view sid) {
  return fmt::format("{}_{}", power_operation_name(op), sid);
}

namespace {

// The operations in the order of `power_job_names`.
constexpr std::array<PowerOperation, 3> kPowerOperations = {PowerOperation::Start, PowerOperation::Stop,
                                                            PowerOperation::Restart};

}  // namespace

std::vector<std::string> power_job_names(std::string_view sid) {
  std::vector<std::string> names;
  for (const auto op : kPowerOperations) names.push_back(power_job_name(op, sid));
  return names;
}

std::optional<PowerOperation> power_operation_of_job(std::string_view name, std::string_view sid) {
  const auto names = power_job_names(sid);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index fits kPowerOperations because power_job_names fills its result in that order.
    if (name == names[i]) return kPowerOperations[i];
  }
  return std::nullopt;
}

std::string power_job_script(PowerOperation op, std::string_view hypervisor_id) {
  const std::string hid = shell_quote(hypervisor_id);
  switch (op) {
    case PowerOperation::Start: return "kavrik start --id --if-needed -- " + hid;
    case PowerOperation::Stop: return "kavrik stop --id --if-needed -- " + hid;
    case PowerOperation::Restart: break;
  }
  // The `;` lets the start run whatever the stop returned, and makes the start's status the job's.
  return "kavrik stop --id -- " + hid + " 2>/dev/null; kavrik start --id -- " + hid;
}

}  // namespace vorn_compute_server::cloud
