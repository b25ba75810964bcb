/*
 * Turns a command line into one `Invocation` and carries it out on the VMs of the home.
 * `parse_command_line` has CLI11 fill the `Invocation` and run the `check_` functions on its
 * values, and answers with either that or an exit status. `run` takes an accepted `Invocation`,
 * makes the home's directories and then splits. Exec and inspect need no more than a VM's record,
 * so they read it from its file when the text is an id and open the manager otherwise; the
 * commands that change VMs go through the manager. A command that fails reports through `fail` and
 * ends with status 1.
 */
#include "kavrik_cli/cli.hpp"

#include <kavrik/error.hpp>
#include <kavrik/vm/create_request.hpp>
#include <kavrik/vm/exec.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/query.hpp>
#include <kavrik/vm/state.hpp>
#include <vorn_common/env.hpp>
#include <vorn_common/user_home.hpp>

#include <CLI/CLI.hpp>

#include <sys/types.h>

#include <limits>
#include <ostream>

namespace kavrik_cli {
namespace {

// Kept unsigned so that it compares directly with what `parse_size` returns, which can be above
// any `off_t`.
constexpr std::uint64_t kMaxSizeBytes = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

int fail(std::ostream& err, const std::string& message) {
  err << "Error: " << message << "\n";
  return 1;
}

// An option not given and a size of zero ("0", "0G") both come out absent. The text has passed
// `check_size` by then, so a parse failure is not reported here.
std::optional<std::uint64_t> size_option(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto bytes = parse_size(*text);
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

// As for every check given to CLI11, an empty string accepts the value and any other string is the
// error message shown to the user.
std::string check_size(const std::string& value) {
  const auto bytes = parse_size(value);
  if (!bytes) return "invalid size '" + value + "': expected a number of bytes with an optional K, M, G or T suffix";
  // Disk images are files: a size beyond the largest file would pass here
  // and fail only when the VM starts.
  if (*bytes > kMaxSizeBytes) {
    return "invalid size '" + value + "': larger than the largest file (" + std::to_string(kMaxSizeBytes) + " bytes)";
  }
  return {};
}

// Everything a command is told by position may come from a client (a VM's
// hypervisor id, an image reference); behind "--" it can look like anything.
std::string check_vm(const std::string& value) {
  // Emptiness is tested first because `front()` on an empty string is undefined.
  if (value.empty()) return "a VM id or name cannot be empty";
  if (value.front() == '-') return "'" + value + "' is not a VM: ids and names never begin with '-'";
  return {};
}

std::string check_mark(const std::string& value) {
  if (value.empty()) return "a mark cannot be empty";
  if (value.front() == '-') return "'" + value + "' is not a mark: marks never begin with '-'";
  return {};
}

std::string check_name(const std::string& value) {
  if (value.empty()) return "a VM name cannot be empty";
  if (value.front() == '-') return "'" + value + "' is not a VM name: names never begin with '-'";
  return {};
}

// An empty reference passes this check; the emptiness test is there to keep `front()` off an empty
// string.
std::string check_image(const std::string& value) {
  if (!value.empty() && value.front() == '-') {
    return "'" + value + "' is not an image reference: references never begin with '-'";
  }
  return {};
}

std::string check_at_least_one(const std::string& value, const char* message) {
  // The checks run before the conversion: a value that is no number fails there.
  std::uint64_t number = 0;
  // Only a value that converts and equals 0 is refused: "0" gives the message, while "4" and "abc"
  // both give an empty string, and "abc" is then left to the option's own conversion.
  const bool zero = CLI::detail::lexical_cast(value, number) && number == 0;
  return zero ? std::string(message) : std::string();
}

// The state of the VM whose id is `query`, read from its file alone; none
// when no VM has that id or its file does not read as that VM's (the
// manager then looks the query up and reports what it finds, as it would
// for this VM). The daemon runs the tool with the VM's id for every guest
// command, and an opened manager has read every VM's file.
std::optional<kavrik::RuntimeState> state_by_id(const std::string& home, const std::string& query) {
  // The query is the caller's text and becomes part of a path, so it has to be a plain component
  // before any file is looked for.
  if (!kavrik::is_plain_path_component(query)) return std::nullopt;
  auto state = kavrik::load_runtime_state(kavrik::DataPaths::from_base(home).vms, query);
  // A directory 7777aaaa7777 whose record says 0a1b2c3d4e5f gives none here, so the record of one
  // VM is never returned under the id of another.
  if (!state || state->id != query) return std::nullopt;
  return std::move(*state);
}

// How the invocation names its VM.
kavrik::VmQuery query_of(const Invocation& inv) {
  return inv.exact_id ? kavrik::VmQuery::exact_id(inv.vm) : kavrik::VmQuery(inv.vm);
}

// The VM that the invocation names: by its id, else as the manager resolves
// it (the exact id alone for --id).
tl::expected<kavrik::RuntimeState, kavrik::Error> look_up(const std::string& home, const Invocation& inv) {
  // This serves both forms of naming, with and without --id, because `state_by_id` returns a
  // record only when its id equals the whole text. It also means that an id wins over a name of
  // the same text.
  if (auto state = state_by_id(home, inv.vm)) return std::move(*state);
  auto opened = kavrik::open_home(home);
  if (!opened) return tl::make_unexpected(std::move(opened.error()));
  return opened->get(query_of(inv));
}

// Whether a start's or stop's failure only says that the VM is as asked
// already, which --if-needed takes for success.
bool nothing_to_do(const Invocation& inv, const kavrik::Error& error) {
  if (!inv.if_needed) return false;
  // Every command but Start is judged as a stop, so this may be called for Start and Stop only, as
  // `run` does.
  const auto kind = inv.command == Invocation::Command::Start ? kavrik::Error::Kind::VmAlreadyRunning
                                                              : kavrik::Error::Kind::VmNotRunning;
  return error.kind() == kind;
}

// Streams the guest's output through two callbacks while `exec_vm` runs, flushing each piece so
// that a reader at a pipe gets it at once. The callbacks hold references to `out` and `err`, which
// must outlive the call. Text already passed on stays written when `exec_vm` fails later.
int exec(const kavrik::RuntimeState& state, const Invocation& inv, std::ostream& out, std::ostream& err) {
  kavrik::ExecRequest request;
  request.cmd = inv.guest_command;
  kavrik::ExecOptions options;
  options.out = [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size())).flush();
  };
  options.err = [&err](std::string_view text) {
    err.write(text.data(), static_cast<std::streamsize>(text.size())).flush();
  };
  auto code = kavrik::exec_vm(state, request, options);
  if (!code) return fail(err, code.error().display());
  // A guest code of 259 comes out as 3.
  return *code & 0xff;
}

int inspect(const kavrik::RuntimeState& state, std::ostream& out, std::ostream& err) {
  // The text is made in full before anything is written, so a failure leaves standard output
  // empty.
  auto text = kavrik::runtime_state_to_json(state);
  if (!text) return fail(err, "JSON error: " + text.error().message());
  out << *text << "\n" << std::flush;
  return 0;
}

}  // namespace

// The suffix becomes a shift, with 0 standing for no suffix, and the rest must be digits alone.
// "20G" gives shift 30 and value 20, so 20 << 30 = 21474836480. A sign, a space or a lower-case
// suffix ("20g") fails in the digit loop.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned shift = 0;
  switch (text.back()) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case 'T': shift = 40; break;
    default: break;
  }
  if (shift != 0) text.remove_suffix(1);
  // A lone "K" is empty by now and would otherwise read as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. After 1844674407370955161 a
    // digit 5 still fits, giving exactly 2^64 - 1, and a digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The shift would drop high bits without a sign. For T the limit is 2^24 - 1: "16777215T" passes
  // and "16777216T" is refused.
  if (shift != 0 && value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Runs virtual machines of a VM-manager home", "kavrik"};
  // Exactly one subcommand has to be given, which is why the chain of `parsed()` tests below can
  // end in a plain else.
  app.require_subcommand(1);
  Invocation inv;
  // Sizes are taken as text, checked during the parse and converted after it, since CLI11's own
  // number conversion is not what reads the suffixes here.
  std::optional<std::string> quota_text, disk_text;

  auto* create = app.add_subcommand("create", "Create a VM from an image (not started); prints its id");
  create->add_option("--name", inv.name, "VM name")->required()->check(check_name, "NAME");
  create->add_option("--cpus", inv.cpus, "Number of vCPUs")->check([](const std::string& v) {
    return check_at_least_one(v, "a VM needs at least 1 vCPU");
  });
  create->add_option("--memory", inv.memory_mb, "Memory in MB")->check([](const std::string& v) {
    return check_at_least_one(v, "a VM needs at least 1 MB of memory");
  });
  create->add_option("--storage-quota", quota_text, "Writable-layer quota (e.g. 20G)")->check(check_size, "SIZE");
  create->add_option("--disk-size", disk_text, "Block disk size (e.g. 20G)")->check(check_size, "SIZE");
  create->add_option("--made-by", inv.made_by, "Mark of whoever makes the VM, kept in its record")
      ->check(check_mark, "MARK");
  create->add_option("image", inv.image, "Image reference")->required()->check(check_image, "IMAGE");

  // The commands that name a VM share the same two fields of `inv`; they cannot clash, as only one
  // subcommand is parsed.
  const auto add_vm = [&](CLI::App* command) {
    command->add_flag("--id", inv.exact_id, "The VM is named by its exact id alone");
    command->add_option("vm", inv.vm, "VM id, name or id prefix")->required()->check(check_vm, "VM");
  };
  auto* start = app.add_subcommand("start", "Start a created or stopped VM");
  start->add_flag("--if-needed", inv.if_needed, "A VM that runs already is success");
  add_vm(start);
  auto* stop = app.add_subcommand("stop", "Stop a running VM");
  stop->add_flag("--if-needed", inv.if_needed, "A VM that is not running is success");
  add_vm(stop);
  auto* remove = app.add_subcommand("delete", "Remove a VM, stopping it first when it runs");
  add_vm(remove);
  auto* inspect = app.add_subcommand("inspect", "Print a VM's runtime record as JSON");
  add_vm(inspect);
  auto* exec = app.add_subcommand("exec", "Run a command in a VM's guest: exec [--id] <vm> -- <program> [args...]");
  // Positionals are filled in the order they are added, so the VM has to come before the command:
  // in `exec web -- echo hi`, "web" is the VM and the rest goes to `guest_command`.
  add_vm(exec);
  exec->add_option("command", inv.guest_command, "Program and arguments")->required();

  // CLI11's help exceptions derive from `ParseError`, so they must be caught first; otherwise a
  // request for help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::CallForAllHelp& e) {
    return {std::nullopt, app.exit(e, out, err)};
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, out, err);
    // CLI11's own code for the error is dropped in favour of the one status promised for
    // command-line errors.
    return {std::nullopt, 2};
  }
  if (create->parsed()) {
    inv.command = Invocation::Command::Create;
    inv.storage_quota_bytes = size_option(quota_text);
    inv.disk_size_bytes = size_option(disk_text);
  } else if (start->parsed()) {
    inv.command = Invocation::Command::Start;
  } else if (stop->parsed()) {
    inv.command = Invocation::Command::Stop;
  } else if (remove->parsed()) {
    inv.command = Invocation::Command::Delete;
  } else if (exec->parsed()) {
    inv.command = Invocation::Command::Exec;
  } else {
    inv.command = Invocation::Command::Inspect;
  }
  return {std::move(inv), 0};
}

int run(const Invocation& inv, std::ostream& out, std::ostream& err) {
  const std::string home =
      vorn_common::vm_manager_home(vorn_common::process_env(), vorn_common::system_user_database());
  if (auto r = kavrik::create_home_directories(home); !r) {
    return fail(err, "failed to create the VM-manager home " + home + ": " + r.error().message());
  }
  // Handled before the manager is opened, which would read every VM's file.
  if (inv.command == Invocation::Command::Exec || inv.command == Invocation::Command::Inspect) {
    auto state = look_up(home, inv);
    if (!state) return fail(err, state.error().display());
    return inv.command == Invocation::Command::Exec ? exec(*state, inv, out, err) : inspect(*state, out, err);
  }
  auto opened = kavrik::open_home(home);
  if (!opened) return fail(err, opened.error().display());
  kavrik::VmManager& manager = *opened;

  switch (inv.command) {
    case Invocation::Command::Create: {
      kavrik::CreateVmRequest request;
      request.name = inv.name;
      request.image_ref = inv.image;
      request.vcpu = inv.cpus;
      request.memory_mb = inv.memory_mb;
      request.block_disk_size_bytes = inv.disk_size_bytes;
      request.writable_quota_bytes = inv.storage_quota_bytes;
      request.made_by = inv.made_by;
      auto created = manager.create(request);
      if (!created) return fail(err, created.error().display());
      out << created->id << "\n" << std::flush;
      return 0;
    }
    case Invocation::Command::Start: {
      // The manager is asked to start the VM and its refusal is interpreted afterwards. Looking at
      // the status first would leave a gap in which another process could change it.
      if (auto r = manager.start(query_of(inv)); !r && !nothing_to_do(inv, r.error())) {
        return fail(err, r.error().display());
      }
      return 0;
    }
    case Invocation::Command::Stop: {
      if (auto r = manager.stop(query_of(inv)); !r && !nothing_to_do(inv, r.error())) {
        return fail(err, r.error().display());
      }
      return 0;
    }
    case Invocation::Command::Delete: {
      // There is no --if-needed here: deleting a VM that is already gone fails with status 1.
      if (auto r = manager.remove(query_of(inv), true); !r) return fail(err, r.error().display());
      return 0;
    }
    case Invocation::Command::Exec:
    case Invocation::Command::Inspect: break;  // above
  }
  // Exec and Inspect, the two cases that leave the switch, have returned before it.
  return 1;
}

}  // namespace kavrik_cli
