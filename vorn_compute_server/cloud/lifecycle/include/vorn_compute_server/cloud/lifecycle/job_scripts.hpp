// The shell command lines that the process manager runs on the host for a
// VM's deployment, start, stop and restart, and the names of those jobs.
//
// Every value a client or a guest can influence (the image reference, the
// hypervisor id) enters a script as one shell-quoted word, so whatever
// characters it holds it reaches `kavrik` as exactly one unchanged argument
// and runs nothing; "--" ends the tool's options before every such value, so
// that one that looks like an option ("--help") is still a value, which the
// tool refuses. The VM id is the store's own base36 id and the numbers are
// plain decimal; neither needs quoting.
//
//   deploy:  hid=$(kavrik create --name <sid> --cpus <n> --memory <mb>
//              --storage-quota <gb>G --disk-size <gb>G
//              --made-by vorn_compute_server -- '<image>'); s=$?;
//            [ -z "$hid" ] || printf '%s\n' "$hid"; [ $s -ne 0 ] && exit $s;
//            kavrik start --id -- "$hid"
//            (the mark, `kNodeVmMark`, tells the node's VMs from another
//            of the same name; the start names the VM the creation made by
//            the id it printed, which stays in the job's output, and a
//            failed creation ends the job with its exit status)
//   start:   kavrik start --id --if-needed -- '<hid>'
//   stop:    kavrik stop --id --if-needed -- '<hid>'
//   restart: kavrik stop --id -- '<hid>' 2>/dev/null;
//            kavrik start --id -- '<hid>'
//            (the stop's failure is ignored; the start decides the outcome)
// A power job names its VM by its exact id (--id): never a VM whose name, or
// whose id's beginning, is that text. A start whose VM runs already (an
// earlier restart of it brought it up) and a stop whose VM is not running
// have nothing to do and succeed (--if-needed), judged by the tool under the
// VM's lock.
//
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

enum class PowerOperation { Start, Stop, Restart };

// "start_vm", "stop_vm" or "restart_vm".
[[nodiscard]] std::string_view power_operation_name(PowerOperation op) noexcept;

// "deploy_vm_<sid>"
[[nodiscard]] std::string deploy_job_name(std::string_view sid);
[[nodiscard]] std::string deploy_job_script(std::string_view sid, std::uint32_t slice_count, std::uint64_t memory_mb,
                                            std::uint64_t disk_gb, std::string_view image);

// "<operation name>_<sid>"
[[nodiscard]] std::string power_job_name(PowerOperation op, std::string_view sid);
// The names of VM `sid`'s start, stop and restart jobs, in that order.
[[nodiscard]] std::vector<std::string> power_job_names(std::string_view sid);
// The operation whose job for VM `sid` is named `name` (exactly, as
// `power_job_name` makes it); none for any other name.
[[nodiscard]] std::optional<PowerOperation> power_operation_of_job(std::string_view name, std::string_view sid);
[[nodiscard]] std::string power_job_script(PowerOperation op, std::string_view hypervisor_id);

}  // namespace vorn_compute_server::cloud
