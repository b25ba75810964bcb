// The VM-manager command-line tool `kavrik`: the few commands through which
// other processes (the compute service's job scripts and guest commands, and
// its external VM lookup) work on the VMs of a VM-manager home.
//
//   kavrik create --name <name> [--cpus <n>] [--memory <MB>]
//                 [--storage-quota <size>] [--disk-size <size>]
//                 [--made-by <mark>] [--] <image>
//       creates the VM (not started) and prints its id and a line feed; the
//       mark of whoever makes it is kept in its record (`made_by`), so that
//       a caller can tell its own VMs from others of the same name.
//   kavrik start [--id] [--if-needed] [--] <vm>
//                               starts a created or stopped VM.
//   kavrik stop [--id] [--if-needed] [--] <vm>
//                               stops a running VM.
//   kavrik delete [--id] [--] <vm>
//                               removes the VM (a running one is stopped
//                               first) with all it holds on the host.
//   kavrik exec [--id] <vm> -- <program> [args...]
//   kavrik exec [--id] -- <vm> <program> [args...]
//       runs the program in the guest; its output goes to standard output as
//       it arrives, the guest's error text to standard error, and the tool
//       exits with the guest command's exit code (its low 8 bits).
//   kavrik inspect [--id] <vm>
//                          prints the VM's runtime record as its state.json
//                          text (members `id`, `status`, `network_state`, ...)
//                          and a line feed.
// <vm> is a VM id, a name or a unique prefix of an id; with --id (every
// command that takes a <vm>) it is the exact id of a VM and nothing else, so
// that a caller holding a VM's id (the compute service's jobs and guest
// commands) never reaches a VM whose name, or whose id's beginning, is that
// text ("VM not found").
// With --if-needed, a start that finds the VM running, or a stop that finds
// it not running, judged under the VM's lock, has nothing to do and succeeds.
// A command that changes a VM waits while another process (another run of
// the tool, the daemon) starts, stops or removes that VM, and then acts on
// the VM as it finds it: a second `start` answers "VM is already running", a
// `stop` stops the VM a start in progress brings up. Names are unique across
// processes: of two creations of one name, the second fails with "VM already
// exists: <name>". Sizes are a decimal number of bytes with an optional
// binary suffix K, M, G or T ("20G"), at most the largest file size (2^63 - 1
// bytes); 0 means no size.
//
// "--" ends the options, so a value after it is positional whatever it looks
// like; values that no VM can have are then refused as command-line errors:
// a <vm>, --name, --made-by or <image> that begins with '-', an empty <vm>,
// --name or --made-by, --cpus 0 and --memory 0.
//
// The home is the daemon's: KAVRIK_HOME, else ".kavrik" in the home of
// SUDO_USER, DOAS_USER or the current user. Log lines go to standard error,
// so standard output carries only the command's own answer.
//
// Exit statuses: 0 on success (exec: the guest's code); 1 when the command
// fails ("Error: <message>" on standard error); 2 for a command-line error.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik_cli {

struct Invocation {
  enum class Command { Create, Start, Stop, Delete, Exec, Inspect };
  Command command = Command::Inspect;
  std::string vm;          // start, stop, delete, exec, inspect
  bool exact_id = false;   // --id: `vm` is an exact id
  bool if_needed = false;  // start, stop: a VM already so is success
  // create
  std::string name;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint32_t> memory_mb;
  std::optional<std::uint64_t> storage_quota_bytes;
  std::optional<std::uint64_t> disk_size_bytes;
  std::optional<std::string> made_by;
  std::string image;
  // exec: the program and its arguments
  std::vector<std::string> guest_command;
};

struct ParseOutcome {
  std::optional<Invocation> invocation;  // absent: exit with `exit_code`
  int exit_code = 0;
};

// "20G" -> 21474836480; plain digits are bytes. Absent for anything else or
// a value that does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);

// Help and usage errors are written to `out` / `err`.
[[nodiscard]] ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// Runs the command on the home's VM manager; the process exit status.
[[nodiscard]] int run(const Invocation& invocation, std::ostream& out, std::ostream& err);

}  // namespace kavrik_cli
