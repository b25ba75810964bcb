#include "vorn_compute_server/cloud/guest/guest.hpp"

#include "vorn_compute_server/cloud/guest/shell_word.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/ip_address.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/utf8.hpp>

#include <locale.h>
#include <wctype.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
namespace utf8 = vorn_common::utf8;
namespace proc = vorn_common::process;

constexpr std::string_view kTarget = "vorn_compute_server::cloud::server::rpc";
constexpr int kAttempts = 3;
// Bytes kept of each stream of a run. What a step keeps is a short message
// or a banner line, and it goes into log lines and the VM's stored log, so a
// guest that floods its output must not be able to make it any longer.
constexpr std::size_t kOutputLimit = 4096;

// The outcome of one run of a program.
struct Run {
  bool started = false;
  std::string error;        // !started: why
  int code = 0;             // started: exit code, -1 for a signal or the time limit
  std::string stderr_text;  // started: trimmed, lossily decoded
  std::string stdout_text;  // started: as captured
  bool stdout_cut = false;  // started: the program wrote more than was kept
  [[nodiscard]] bool ok() const { return started && code == 0; }
};

std::string os_error_text(const proc::Error& e) {
  if (e.sys_errno != 0) return std::system_category().message(e.sys_errno);
  return e.message;
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::atomic<bool> commands_stopped{false};

constexpr std::string_view kStoppedText = "the node is shutting down";

Run run_program(std::vector<std::string> argv, std::chrono::milliseconds limit,
                const vorn_common::CancelToken* cancel = nullptr) {
  Run run;
  if (commands_stopped.load()) {
    run.error = kStoppedText;
    return run;
  }
  proc::Command command(std::move(argv));
  command.timeout = limit;
  command.cancel = cancel;
  // The programs run here are chores on VMs that already run; while the
  // node's processors are busy (creations, starts) those go first: with many
  // VMs coming up at once, the chores of the first ones would otherwise hold
  // back the last ones. A lowered priority is still a real one, so a chore
  // ends within its time limit on a host whose guests keep every processor
  // busy.
  command.lowered_priority = true;
  // A chore never outlives the daemon: one that waits for a processor when
  // the daemon ends would otherwise run later, for a node that is gone.
  command.ends_with_caller = true;
  command.out = proc::Sink::capture(kOutputLimit);
  command.err = proc::Sink::capture(kOutputLimit);
  auto out = proc::run(command);
  if (!out) {
    run.error = os_error_text(out.error());
    return run;
  }
  run.started = true;
  run.stdout_text = std::move(out->out);
  run.stdout_cut = out->out_truncated;
  run.stderr_text = std::string(utf8::trim_white_space(utf8::make_valid(out->err)));
  if (out->err_truncated) run.stderr_text += fmt::format(" [standard error cut at {} bytes]", kOutputLimit);
  if (out->timed_out) {
    std::string text = "timed out after " + limit_text(limit);
    if (!run.stderr_text.empty()) text += ": " + run.stderr_text;
    run.stderr_text = std::move(text);
    run.code = -1;
  } else {
    run.code = out->status.code ? *out->status.code : -1;
  }
  return run;
}

Run run_in_guest(const GuestSettings& settings, std::string_view hid, std::vector<std::string> guest_argv) {
  if (hid.empty()) return Run{false, "no hypervisor id", 0, {}, {}, false};
  // The VM by its exact id alone: a VM that went meanwhile is "not found",
  // never another one whose name or id's beginning is that text.
  std::vector<std::string> argv{settings.kavrik_program, "exec", "--id", "--", std::string(hid)};
  for (auto& a : guest_argv) argv.push_back(std::move(a));
  return run_program(std::move(argv), settings.guest_command_limit, settings.cancel);
}

bool caller_left(const GuestSettings& settings) { return settings.cancel && settings.cancel->cancelled(); }

// `refused`: the keys refused before any attempt.
GuestOutcome ended_by_cancel(std::string_view routine, std::string_view hid, const GuestSettings& settings,
                             std::size_t refused = 0) {
  vlog::info(kTarget, "{}: VM {}: cancelled, {}", routine, hid, settings.cancel_reason);
  return GuestOutcome{GuestOutcome::Kind::Failed, fmt::format("cancelled: {}", settings.cancel_reason), 0, refused};
}

void pause_between_attempts(const GuestSettings& settings) {
  if (settings.retry_pause.count() > 0) std::this_thread::sleep_for(settings.retry_pause);
}

bool gone(const StillThere& still_there) { return still_there && !still_there(); }

// `refused`: the keys refused before any attempt.
GuestOutcome ended_by_gone(std::string_view routine, std::string_view hid, std::size_t refused = 0) {
  vlog::info(kTarget, "{}: VM {} is gone; no further attempts", routine, hid);
  return GuestOutcome{GuestOutcome::Kind::Gone, "the VM is gone", 0, refused};
}

GuestOutcome ended_by_stop(std::string_view routine, std::string_view hid, std::size_t refused = 0) {
  vlog::info(kTarget, "{}: {}; no further attempts for VM {}", routine, kStoppedText, hid);
  return GuestOutcome{GuestOutcome::Kind::Stopped, std::string(kStoppedText), 0, refused};
}

// Why a routine tries no more before attempt `attempt`, asked in this order:
// the node stops, the VM went, the caller left. `refused`: the keys refused
// before any attempt.
std::optional<GuestOutcome> ended_before_attempt(std::string_view routine, std::string_view hid, int attempt,
                                                 const GuestSettings& settings, const StillThere& still_there,
                                                 std::size_t refused = 0) {
  if (commands_stopped.load()) return ended_by_stop(routine, hid, refused);
  if (attempt > 1 && gone(still_there)) return ended_by_gone(routine, hid, refused);
  if (attempt > 1 && caller_left(settings)) return ended_by_cancel(routine, hid, settings, refused);
  return std::nullopt;
}

// A run that did not start because the node stopped after the check before
// the attempt: the routine ends as that check would have ended it.
bool refused_by_stop(const Run& run) { return !run.started && commands_stopped.load(); }

// The process-wide classification of non-ASCII characters. Built once; a
// locale object is read-only after creation and safe to share.
locale_t unicode_ctype() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool keep_in_hostname(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }
  // Without the Unicode tables only ASCII letters and digits are known to be
  // safe, so other characters are dropped rather than guessed at.
  locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

}  // namespace

void stop_guest_commands() { commands_stopped.store(true); }

std::string hostname_from(std::string_view wanted) {
  std::string kept;
  for (std::size_t i = 0; i < wanted.size();) {
    const utf8::Decoded d = utf8::decode(wanted, i);
    if (d.valid && keep_in_hostname(d.code_point) && !(kept.empty() && d.code_point == '-')) {
      kept.append(wanted.substr(i, d.length));
    }
    i += d.length;
  }
  return kept;
}

std::string hostname_script(std::string_view kept) {
  const std::string word = shell_quote(kept);
  return "hostname " + word + " && echo " + word + " > /etc/hostname";
}

bool ssh_key_acceptable(std::string_view key) noexcept {
  if (key.find('\n') != std::string_view::npos) return false;
  if (key.find('\0') != std::string_view::npos) return false;
  return key != kSshKeysDelimiter;
}

std::string ssh_keys_script(const std::vector<std::string>& keys) {
  std::string script =
      "mkdir -p /root/.ssh && chmod 700 /root/.ssh && touch /root/.ssh/authorized_keys && chmod 600 "
      "/root/.ssh/authorized_keys && cat >> /root/.ssh/authorized_keys << '";
  script += kSshKeysDelimiter;
  script += "'\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) script.push_back('\n');
    script += keys[i];
  }
  script.push_back('\n');
  script += kSshKeysDelimiter;
  script += "\nsort -u /root/.ssh/authorized_keys -o /root/.ssh/authorized_keys && mkdir -p /run/sshd";
  return script;
}

bool is_ip_address(std::string_view text) { return vorn_common::canonical_ip_address(text).has_value(); }

std::string ssh_probe_script(std::string_view address) {
  // The inner shell connects; the outer one bounds it in time, drops its
  // error output, keeps its first output line and exits with its status, so
  // a refused or timed-out connection is not hidden behind `head`'s success.
  const std::string inner = "echo | nc -w 3 " + shell_quote(address) + " 22";
  return "timeout 5 bash -c " + shell_quote(inner) + " 2>/dev/null | head -1; exit \"${PIPESTATUS[0]}\"";
}

GuestOutcome set_vm_hostname(std::string_view hid, std::string_view wanted_name, const GuestSettings& settings,
                             const StillThere& still_there) {
  const std::string name = hostname_from(wanted_name);
  if (name.empty()) return GuestOutcome{GuestOutcome::Kind::Skipped, "no usable characters in the name", 0, 0};
  const std::string script = hostname_script(name);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto end = ended_before_attempt("set_vm_hostname", hid, attempt, settings, still_there)) return *end;
    Run run = run_in_guest(settings, hid, {"sh", "-c", script});
    if (refused_by_stop(run)) return ended_by_stop("set_vm_hostname", hid);
    if (!run.ok() && caller_left(settings)) return ended_by_cancel("set_vm_hostname", hid, settings);
    if (!run.started) {
      vlog::error(kTarget, "set_vm_hostname: exec failed for VM {}: {}", hid, run.error);
      return GuestOutcome{GuestOutcome::Kind::Failed, run.error, 0, 0};
    }
    if (run.ok()) {
      vlog::info(kTarget, "set_vm_hostname: set hostname '{}' on VM {}", name, hid);
      return GuestOutcome{GuestOutcome::Kind::Done, {}, 0, 0};
    }
    if (gone(still_there)) return ended_by_gone("set_vm_hostname", hid);
    if (attempt < kAttempts) {
      vlog::warn(kTarget, "set_vm_hostname: attempt {}/3 failed for VM {}: {}", attempt, hid, run.stderr_text);
      pause_between_attempts(settings);
      continue;
    }
    vlog::error(kTarget, "set_vm_hostname: all attempts failed for VM {}: {}", hid, run.stderr_text);
    return GuestOutcome{GuestOutcome::Kind::Failed, fmt::format("exit {}: {}", run.code, run.stderr_text), 0, 0};
  }
  return GuestOutcome{GuestOutcome::Kind::Failed, {}, 0, 0};  // not reached
}

GuestOutcome inject_ssh_keys(std::string_view hid, const std::vector<std::string>& keys, const GuestSettings& settings,
                             const StillThere& still_there) {
  GuestOutcome outcome;
  std::vector<std::string> accepted;
  accepted.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (ssh_key_acceptable(keys[i])) {
      accepted.push_back(keys[i]);
    } else {
      ++outcome.refused;
      vlog::warn(kTarget, "inject_ssh_keys: refused key {} for VM {}: not a single line", i + 1, hid);
    }
  }
  if (accepted.empty()) {
    outcome.kind = outcome.refused ? GuestOutcome::Kind::Failed : GuestOutcome::Kind::Skipped;
    if (outcome.refused) outcome.detail = "no acceptable key";
    return outcome;
  }
  const std::string script = ssh_keys_script(accepted);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto end = ended_before_attempt("inject_ssh_keys", hid, attempt, settings, still_there, outcome.refused)) {
      return *end;
    }
    Run run = run_in_guest(settings, hid, {"sh", "-c", script});
    if (refused_by_stop(run)) return ended_by_stop("inject_ssh_keys", hid, outcome.refused);
    if (!run.ok() && caller_left(settings)) return ended_by_cancel("inject_ssh_keys", hid, settings, outcome.refused);
    const bool last = attempt == kAttempts;
    if (!run.ok() && gone(still_there)) return ended_by_gone("inject_ssh_keys", hid, outcome.refused);
    if (!run.started) {
      if (!last) {
        vlog::warn(kTarget, "inject_ssh_keys: attempt {}/3 failed for VM {}: {}", attempt, hid, run.error);
        pause_between_attempts(settings);
        continue;
      }
      vlog::warn(kTarget, "inject_ssh_keys: all 3 attempts failed for VM {}: {}", hid, run.error);
      outcome.kind = GuestOutcome::Kind::Failed;
      outcome.detail = run.error;
      return outcome;
    }
    if (run.ok()) {
      vlog::info(kTarget, "inject_ssh_keys: injected {} key(s) into VM {}", accepted.size(), hid);
      outcome.kind = GuestOutcome::Kind::Done;
      outcome.injected = accepted.size();
      return outcome;
    }
    if (!last) {
      vlog::warn(kTarget, "inject_ssh_keys: attempt {}/3 exited {} for VM {}: {}", attempt, run.code, hid,
                 run.stderr_text);
      pause_between_attempts(settings);
      continue;
    }
    vlog::warn(kTarget, "inject_ssh_keys: all 3 attempts failed for VM {}: exit {} \u2014 {}", hid, run.code,
               run.stderr_text);
    outcome.kind = GuestOutcome::Kind::Failed;
    outcome.detail = fmt::format("exit {} \u2014 {}", run.code, run.stderr_text);
    return outcome;
  }
  return outcome;  // not reached
}

std::string run_health_check(const std::optional<std::string>& ovalnet_ip, std::string_view hid,
                             const GuestSettings& settings) {
  std::vector<std::string> parts;
  if (ovalnet_ip) {
    const std::string& addr = *ovalnet_ip;
    if (!is_ip_address(addr)) {
      parts.push_back(fmt::format("Ping {}: ERROR (not an IP address)", addr));
      parts.emplace_back("SSH port 22: NOT REACHABLE");
    } else if (!vorn_common::is_usable_peer_address(addr)) {
      // The guest names the address: it must not turn the probes onto the
      // node itself or its neighbours.
      parts.push_back(fmt::format("Ping {}: ERROR (not a usable overlay address)", addr));
      parts.emplace_back("SSH port 22: NOT REACHABLE");
    } else {
      Run ping = run_program({"ping", "-6", "-c", "1", "-W", "5", addr}, settings.ping_limit, settings.cancel);
      if (!ping.started) {
        parts.push_back(fmt::format("Ping {}: ERROR ({})", addr, ping.error));
      } else if (ping.ok()) {
        parts.push_back(fmt::format("Ping {}: OK", addr));
      } else {
        parts.push_back(fmt::format("Ping {}: FAILED ({})", addr, ping.stderr_text));
      }
      Run ssh = run_program({"bash", "-c", ssh_probe_script(addr)}, settings.ssh_probe_limit, settings.cancel);
      if (!ssh.ok()) {
        parts.emplace_back("SSH port 22: NOT REACHABLE");
      } else {
        std::string banner(utf8::trim_white_space(utf8::make_valid(ssh.stdout_text)));
        if (!ssh.stdout_cut && banner.rfind("SSH-", 0) == 0) {
          parts.push_back(fmt::format("SSH port 22: OK ({})", banner));
        } else {
          parts.emplace_back("SSH port 22: OPEN (no banner)");
        }
      }
    }
  } else {
    parts.emplace_back("No Ovalnet IP ... skipping health check");
  }
  Run exec = run_in_guest(settings, hid, {"echo", "VM_ALIVE"});
  if (!exec.started) {
    parts.push_back(fmt::format("Exec (vsock): ERROR ({})", exec.error));
  } else if (exec.ok()) {
    parts.emplace_back("Exec (vsock): OK");
  } else {
    parts.push_back(fmt::format("Exec (vsock): FAILED ({})", exec.stderr_text));
  }
  std::string summary;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) summary += " | ";
    summary += parts[i];
  }
  return summary;
}

}  // namespace vorn_compute_server::cloud
