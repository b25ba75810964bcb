// Acting inside a VM's guest, and probing it from the host.
//
// Guest commands go through the VM-manager tool: the program `kavrik` (found
// on PATH) run as `kavrik exec --id -- <hypervisor id> <program> <args...>`,
// each item one argument, no shell on the host, empty standard input,
// standard output and error captured, the daemon's environment and working
// directory. `--id` makes the tool address the VM of exactly that id and no
// other: once that VM is gone, the command fails with "VM not found" instead
// of reaching a VM whose name or id's beginning is that text. Without a
// hypervisor id nothing runs (failure to start: "no hypervisor id").
//
// Every program here (guest commands and probes alike) is a chore: it runs
// at a lowered but real priority (vorn_common::process, `lowered_priority`),
// so it yields to creations and starts and still ends within its limit on a
// busy host, and it is killed when the daemon ends (`ends_with_caller`).
// After `stop_guest_commands` (the daemon's shutdown) no program starts any
// more: a run fails to start with "the node is shutting down", and the two
// routines that retry end with `Stopped` and INFO "<routine>: the node is
// shutting down; no further attempts for VM <hid>".
//
// A run ends in one of:
//   - failure to start: the operating-system error's text;
//   - exit status 0: success;
//   - any other status: its code (-1 when a signal ended it) and the captured
//     standard error, decoded as UTF-8 (invalid bytes as U+FFFD) and trimmed.
// Every run has a time limit (`GuestSettings`); a run still going at its
// limit is killed and counts as status -1 with the text "timed out after <n>
// s" (or "<n> ms"), followed by ": " and whatever it wrote to standard error.
// Of each output stream only the first 4096 bytes are kept (the rest is read
// and dropped, the program still runs to its end): a standard error cut there
// is followed by " [standard error cut at 4096 bytes]", and a cut standard
// output is never taken for a whole answer.
//
// - `set_vm_hostname` keeps from the wanted name only Unicode letters and
//   digits, '-' and '.', and drops leading '-' so the name can never be read
//   as an option; with nothing left it returns `Skipped` without running or
//   logging anything. It then runs `sh -c "hostname '<n>' && echo '<n>' >
//   /etc/hostname"` (the name as one quoted word) up to three times: a
//   failure to start is not retried (ERROR "set_vm_hostname: exec failed for
//   VM <hid>: <error>"); a non-zero status logs WARN "set_vm_hostname:
//   attempt <n>/3 failed for VM <hid>: <stderr>" and pauses before the next
//   attempt, the third one ERROR "set_vm_hostname: all attempts failed for VM
//   <hid>: <stderr>"; success logs INFO "set_vm_hostname: set hostname
//   '<name>' on VM <hid>".
// - `inject_ssh_keys` appends the keys to root's authorized_keys through a
//   quoted here-document (no expansion inside), sorts the file without
//   duplicates and creates /run/sshd. A key that could end the here-document
//   early (one holding a line feed or a NUL, or one that is the delimiter line
//   itself) is refused with a WARN line and left out; the others go in. An
//   empty list (after refusals) runs nothing. Up to three attempts; failures
//   to start are retried too; every failure is a WARN line ("attempt <n>/3
//   failed ...: <error>", "attempt <n>/3 exited <code> ...: <stderr>", "all 3
//   attempts failed ...: <error>" or "...: exit <code> — <stderr>"), success
//   INFO "inject_ssh_keys: injected <count> key(s) into VM <hid>".
// - `run_health_check` returns a one-line summary joined with " | ": with an
//   overlay address, "Ping <addr>: OK|FAILED (<stderr>)|ERROR (<error>)" from
//   `ping -6 -c 1 -W 5 <addr>` and "SSH port 22: OK (<banner>)|OPEN (no
//   banner)|NOT REACHABLE" from a `bash -c` pipeline (`timeout 5`, a nested
//   `bash -c` piping an empty line into `nc -w 3 <addr> 22`, first output
//   line only, and no banner when that line was cut; the connection stage's
//   status decides); without one, "No Ovalnet IP ... skipping health
//   check"; always last "Exec (vsock): OK|FAILED (<stderr>)|ERROR (<error>)"
//   from `echo VM_ALIVE` in the guest.
//   The address must parse as an IPv6 or IPv4 address before it reaches
//   `ping` or a shell (and even then enters the script as one quoted word at
//   each shell level); one that does not gives "Ping <addr>: ERROR (not an IP
//   address)" and "SSH port 22: NOT REACHABLE" without running either. The
//   guest names the address, so one that could turn the probes onto the node
//   or its neighbours (vorn_common::is_usable_peer_address: loopback,
//   unspecified, multicast, link-local, IPv4-mapped) gives "Ping <addr>:
//   ERROR (not a usable overlay address)" and "SSH port 22: NOT REACHABLE"
//   the same way. It writes no log line.
//
// Both routines that retry ask `still_there` (when given) after a failed
// attempt and again after the pause: once it says the VM went (deleted
// meanwhile, or its record now names another hypervisor VM), the routine
// ends with `Gone`, tries no more and logs INFO "<routine>: VM <hid> is gone;
// no further attempts" instead of the failure. A guest that is no more
// cannot be named or given keys, and its retries, seconds later, would only
// take the processors from the VMs that are still coming up.
//
// With a cancellation in the settings (the request of a caller who asked for
// the routine, or a VM's set-up that a later request ends), a run still going
// once it is cancelled is killed, and the routine tries no more: it ends
// `Failed` with "cancelled: <cancel_reason>" and logs INFO "<routine>: VM
// <hid>: cancelled, <cancel_reason>". The health check's probes heed it too: a
// probe cut short reports as failed.
//
// None of the routines fails its caller: each blocks the calling thread until
// its runs and pauses are over and reports through log lines (target
// `vorn_compute_server::cloud::server::rpc`) and its returned outcome.
//
// Thread-safety: no shared state; calls for different VMs may run at once on
// different threads. Callers must not change the process environment (PATH)
// while a routine runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common {
class CancelToken;
}

namespace vorn_compute_server::cloud {

struct GuestSettings {
  // Looked up in PATH unless it contains a '/'.
  std::string kavrik_program = "kavrik";
  std::chrono::milliseconds guest_command_limit{60'000};
  std::chrono::milliseconds ping_limit{15'000};
  std::chrono::milliseconds ssh_probe_limit{15'000};
  std::chrono::milliseconds retry_pause{2'000};
  // Not owned: set only for a routine run for a request, which must outlive it.
  const vorn_common::CancelToken* cancel = nullptr;
  // Why `cancel` would be cancelled, for the routine's INFO line.
  std::string_view cancel_reason = "its caller went away";
};

// What a guest routine achieved, for callers that report it.
struct GuestOutcome {
  enum class Kind {
    Done,     // the guest command succeeded
    Skipped,  // nothing to do: nothing ran
    Failed,   // every attempt failed; `detail` holds the last failure
    Gone,     // an attempt failed and the VM is gone: no further attempts
    Stopped,  // the daemon is shutting down: no further attempts
  };
  Kind kind = Kind::Done;
  std::string detail;
  // inject_ssh_keys: keys sent to the guest, and keys refused before that.
  std::size_t injected = 0;
  std::size_t refused = 0;
};

// Whether the VM a routine works on is still there (see above); asked on
// the calling thread.
using StillThere = std::function<bool()>;

// From this call on, no guest command or probe starts (see above). For the
// daemon's shutdown; there is no way back.
void stop_guest_commands();

[[nodiscard]] GuestOutcome set_vm_hostname(std::string_view hypervisor_id, std::string_view wanted_name,
                                           const GuestSettings& settings = {}, const StillThere& still_there = {});

[[nodiscard]] GuestOutcome inject_ssh_keys(std::string_view hypervisor_id, const std::vector<std::string>& keys,
                                           const GuestSettings& settings = {}, const StillThere& still_there = {});

[[nodiscard]] std::string run_health_check(const std::optional<std::string>& ovalnet_ip, std::string_view hypervisor_id,
                                           const GuestSettings& settings = {});

// ---- the pieces, exposed for tests and for request validation -------------

// The host name the guest gets from `wanted`: Unicode letters and digits,
// '-' and '.', in order, without leading '-'. May be empty.
[[nodiscard]] std::string hostname_from(std::string_view wanted);

// The `sh -c` script that sets host name `kept` (a result of hostname_from).
[[nodiscard]] std::string hostname_script(std::string_view kept);

// The here-document delimiter of the key script.
inline constexpr std::string_view kSshKeysDelimiter = "VORNKEYS";

// False for a key that cannot go into the here-document: one that holds a
// line feed or a NUL, or equals the delimiter.
[[nodiscard]] bool ssh_key_acceptable(std::string_view key) noexcept;

// The `sh -c` script that appends `keys` (all acceptable) to root's keys.
[[nodiscard]] std::string ssh_keys_script(const std::vector<std::string>& keys);

// True when `text` is an IPv6 or IPv4 address in its usual text form.
[[nodiscard]] bool is_ip_address(std::string_view text);

// The `bash -c` script of the SSH port probe for `address`.
[[nodiscard]] std::string ssh_probe_script(std::string_view address);

}  // namespace vorn_compute_server::cloud
