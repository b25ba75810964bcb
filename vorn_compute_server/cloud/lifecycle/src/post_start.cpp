#include "post_start.hpp"

#include "removal.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/debug_quote.hpp>
#include <vorn_common/ip_address.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/log_lines.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

// The guest set-ups in flight, each until its `after_vm_up` returns: what a
// request that ends the run finds and cancels. Few at once (the VMs coming
// up), so a list does.
struct SetUpInFlight {
  std::string sid;
  std::shared_ptr<vorn_common::CancelToken> token;
  std::string ended_by;  // under the list's mutex: the request that cancelled it
};

class SetUpsInFlight {
 public:
  void add(const std::shared_ptr<SetUpInFlight>& setup) {
    std::lock_guard lock(mutex_);
    list_.push_back(setup);
  }
  void remove(const std::shared_ptr<SetUpInFlight>& setup) {
    std::lock_guard lock(mutex_);
    std::erase(list_, setup);
  }
  // Whether a set-up of VM `sid` was cancelled.
  bool cancel(std::string_view sid, std::string_view by) {
    std::lock_guard lock(mutex_);
    bool cancelled = false;
    for (const auto& setup : list_) {
      if (setup->sid != sid || !setup->ended_by.empty()) continue;
      setup->ended_by = by;
      setup->token->cancel();
      cancelled = true;
    }
    return cancelled;
  }
  std::string ended_by(const SetUpInFlight& setup) {
    std::lock_guard lock(mutex_);
    return setup.ended_by;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SetUpInFlight>> list_;
};

// Never destroyed: set-ups may still end on other threads as the process exits.
SetUpsInFlight& setups_in_flight() {
  static auto* setups = new SetUpsInFlight;
  return *setups;
}

// A running VM's guest set-up from before its record says running until the
// steps end: a request accepted once the record says running finds it. The
// guest commands run under its token, so that a cancelled one is killed.
// Without a token (no descriptor left) the set-up runs as before, uncancellable.
class SetUpGuard {
 public:
  SetUpGuard(const std::string& sid, const GuestSettings& base) : guest_(base) {
    auto token = vorn_common::CancelToken::make();
    if (!token) return;
    setup_ = std::make_shared<SetUpInFlight>(SetUpInFlight{sid, std::move(*token), {}});
    guest_.cancel = setup_->token.get();
    guest_.cancel_reason = "a later request ends its VM's run";
    setups_in_flight().add(setup_);
  }
  ~SetUpGuard() {
    if (setup_) setups_in_flight().remove(setup_);
  }
  SetUpGuard(const SetUpGuard&) = delete;
  SetUpGuard& operator=(const SetUpGuard&) = delete;

  const GuestSettings& guest() const { return guest_; }

  // Whether a request cancelled the set-up; the first time it says so, it
  // tells the daemon's log (the request told the VM's).
  bool cancelled(const PostStart& step);

 private:
  GuestSettings guest_;
  std::shared_ptr<SetUpInFlight> setup_;
  bool told_ = false;
};

// The VM log line of a host-name step for `name`.
std::string hostname_log_line(const GuestOutcome& outcome, const std::string& name) {
  switch (outcome.kind) {
    case GuestOutcome::Kind::Done: return "Hostname set: " + name;
    case GuestOutcome::Kind::Skipped: return "Hostname not set: " + outcome.detail;
    case GuestOutcome::Kind::Failed:
    case GuestOutcome::Kind::Gone:
    case GuestOutcome::Kind::Stopped: break;
  }
  return "Failed to set hostname: " + outcome.detail;
}

// Whether a guest routine's outcome ends the set-up: its VM went, or the
// daemon stops. The routine said so in its one INFO line.
bool ends_set_up(const GuestOutcome& outcome) {
  return outcome.kind == GuestOutcome::Kind::Gone || outcome.kind == GuestOutcome::Kind::Stopped;
}

void log_key_injection(const PostStart& step, const GuestOutcome& outcome, std::size_t key_count) {
  if (ends_set_up(outcome)) return;
  const std::size_t sent = key_count - outcome.refused;
  if (outcome.kind == GuestOutcome::Kind::Done) {
    const std::string_view where = step.teller == Teller::Monitor ? " into /root/.ssh/authorized_keys" : "";
    vm_log(step.store, step.sid, fmt::format("Injected {} SSH key(s){}", outcome.injected, where));
  } else if (sent > 0) {
    vm_log(step.store, step.sid, fmt::format("Failed to inject {} SSH key(s): {}", sent, outcome.detail));
  }
  if (outcome.refused > 0) {
    vm_log(step.store, step.sid, fmt::format("Refused {} SSH key(s) that are not single lines", outcome.refused));
  }
}

// Whether the driver is asked for the address: one is wanted and none known.
bool asks_address(const PostStart& step) { return step.address.ask && !step.address.known && !step.address.learned; }

// The address the guest claims through the driver, when one is wanted and
// none is known.
std::optional<std::string> claimed_address(const PostStart& step) {
  if (!asks_address(step)) return std::nullopt;
  if (step.teller == Teller::Monitor) vm_log(step.store, step.sid, "Detecting Ovalnet IP...");
  if (step.hid) {
    if (auto answer = step.driver.get_ovalnet_ip(*step.hid); answer && *answer) return std::move(**answer);
  }
  return std::nullopt;
}

// A monitor's account of the lookup: the address taken, or none.
void tell_lookup(const PostStart& step, const std::optional<std::string>& found) {
  if (!asks_address(step) || step.teller != Teller::Monitor) return;
  if (found) {
    vlog::info(kRpcLogTarget, "{}: ovalnet_ip={}", step.who, *found);
  } else {
    vm_log(step.store, step.sid, "Ovalnet IP not available yet \u2014 may take a moment after boot");
  }
}

// The node's own addresses, which no guest may claim: those of its
// interfaces and the daemon's own overlay address (OVALNET_IP). None when
// the interfaces cannot be read.
std::optional<std::vector<std::string>> node_addresses() {
  std::vector<std::string> out;
  if (const char* own = std::getenv("OVALNET_IP")) {
    if (auto canonical = vorn_common::canonical_ip_address(own)) out.push_back(std::move(*canonical));
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    }
    if (bytes != nullptr && ::inet_ntop(i->ifa_addr->sa_family, bytes, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The record could not be read back: whether the steps end here.
bool ends_at_unread_record(const PostStart& step, const VmWrite& written) {
  const std::string e = written.record.error().display();
  vlog::error(kRpcLogTarget, "{}: {}: {}", step.who, step.write.read_failure, e);
  if (step.teller == Teller::Task) vm_log(step.store, step.sid, "ERROR: " + e, std::string("failed"));
  const bool gone = written.record_gone();
  // Gone altogether: the VM stays, named (`remove_for_gone_record`).
  if (gone && step.write.gone_when)
    remove_for_gone_record(step.store, step.driver, step.who, step.sid, step.hid, *step.write.gone_when);
  return step.teller == Teller::Task || gone;
}

// The question whether the VM of the steps is still the one they set up:
// its record is there, not marked by a deletion, and names the same
// hypervisor VM. A record that cannot be read counts as there: only a VM
// known to be gone ends the guest's set-up early.
StillThere still_there(const PostStart& step) {
  return [&step] {
    auto vm = get_vm_internal(step.store, step.sid);
    if (!vm) return !record_gone(vm.error());
    return vm->state != VmState::Deleted && vm->hypervisor_id == step.hid;
  };
}

bool SetUpGuard::cancelled(const PostStart& step) {
  if (told_) return true;
  if (!setup_) return false;
  const std::string by = setups_in_flight().ended_by(*setup_);
  if (by.empty()) return false;
  told_ = true;
  vlog::info(kRpcLogTarget, "{}: guest set-up of VM {} cancelled: {} ends its run", step.who, step.sid, by);
  return true;
}

// False when the set-up ends here (see `ends_set_up`).
bool inject_keys(const PostStart& step, SetUpGuard& setup, const std::vector<std::string>& keys) {
  const bool monitor = step.teller == Teller::Monitor;
  if (keys.empty()) {
    if (monitor)
      vm_log(step.store, step.sid, "No SSH keys configured \u2014 add keys in Settings to enable SSH access");
    return true;
  }
  if (monitor) vm_log(step.store, step.sid, fmt::format("Injecting {} SSH key(s)...", keys.size()));
  if (step.hid) {
    const GuestOutcome outcome = inject_ssh_keys(*step.hid, keys, setup.guest(), still_there(step));
    if (setup.cancelled(step)) return false;
    log_key_injection(step, outcome, keys.size());
    return !ends_set_up(outcome);
  }
  if (monitor) vm_log(step.store, step.sid, "Cannot inject SSH keys \u2014 no hypervisor container");
  return true;
}

// False when the set-up was cancelled meanwhile.
bool health_check(const PostStart& step, SetUpGuard& setup, const std::optional<std::string>& address) {
  vm_log(step.store, step.sid, "Running health check...");
  // The guest probe addresses the VM by its exact hypervisor id; without
  // one it reports that it could not run.
  const std::string result = run_health_check(address, step.hid.value_or(std::string()), setup.guest());
  if (setup.cancelled(step)) return false;
  vlog::info(kRpcLogTarget, "{}: health check for VM {}: {}", step.who, step.sid, result);
  vm_log(step.store, step.sid, "Health: " + result);
  return true;
}

}  // namespace

void after_vm_up(const PostStart& step) {
  auto& store = step.store;
  const std::string& sid = step.sid;
  // Known before the record says running, so that no request accepted after
  // that write misses it.
  std::optional<SetUpGuard> setup;
  if (step.write.state == VmState::Running) setup.emplace(sid, step.guest);
  const std::optional<std::string> claimed = claimed_address(step);
  // Judged and saved as one step for the whole node: of two guests that
  // claim one address at once, only one gets it.
  std::unique_lock<std::mutex> claims;
  if (claimed || step.address.learned) claims = hold_ovalnet_claims();
  const std::optional<std::string> looked_up =
      claimed ? accept_ovalnet_claim(store, sid, *claimed, step.who) : std::nullopt;
  tell_lookup(step, looked_up);
  const std::optional<std::string> learned = looked_up ? looked_up
                                             : step.address.learned
                                                 ? accept_ovalnet_claim(store, sid, *step.address.learned, step.who)
                                                 : std::nullopt;
  const std::optional<std::string> address = learned ? learned : step.address.known;
  // This run's guest was asked: an address of an earlier run must not stand
  // for it.
  const bool answered = asks_address(step) || step.address.learned;

  const StateRule rule{
      .request = step.write.request, .expect = step.write.expect, .job = step.write.job_id, .answers_same_kind = true};
  const auto change = [&](Vm& vm) {
    if (step.write.up_line) append_log_line(vm.logs, *step.write.up_line);
    (void)change_state(vm, step.write.state, rule);
    if (step.write.clear_job) vm.job_id.reset();
    if (step.write.hid) vm.hypervisor_id = step.write.hid;
    if (learned) {
      vm.ovalnet_ip = learned;
    } else if (answered) {
      vm.ovalnet_ip.reset();
    }
    vm.updated_at = now_secs();
  };
  const std::string job = step.write.job_id ? std::to_string(*step.write.job_id) : std::string();
  // A deployment whose record a deletion marked stores nothing of its VM:
  // the VM goes, and the record with it.
  const auto when = [&](const Vm& vm) { return state_change_allowed(vm, rule); };
  // The creation ends in the write that stores its VM's id: a request that
  // finds the id finds the creation over.
  const auto end_creation = [&] {
    if (step.creation != nullptr) step.creation->end_held();
  };
  auto written = write_vm_if(store, sid, when, change, end_creation);
  if (claims.owns_lock()) claims.unlock();
  if (step.write.up_line) {
    if (written.saved()) {
      note_log_lines(sid, {*step.write.up_line}, written.record->logs.size());
    } else if (written.record) {
      vm_log(store, sid, *step.write.up_line);
    }
  }
  if (written.stale) {
    if (step.write.job_id && written.record->job_id != job) {
      warn_job_superseded(step.who, sid, *step.write.job_id, *written.record);
    } else if (step.write.gone_when && written.record->state == VmState::Deleted) {
      remove_for_gone_record(store, step.driver, step.who, sid, step.hid, *step.write.gone_when);
    } else {
      note_outcome_not_stored(step.who, sid, *written.record);
      // The job is over all the same: the record stops naming it, so that
      // the later request it holds is seen to have no job of its own.
      if (step.write.job_id && step.write.clear_job) {
        (void)write_job_end(store, sid, *step.write.job_id, [](Vm& vm) { vm.job_id.reset(); });
      }
    }
    return;
  }
  if (!written.record) {
    if (ends_at_unread_record(step, written)) return;
  } else {
    if (step.teller == Teller::Task && looked_up) vlog::info(kRpcLogTarget, "{}: ovalnet_ip={}", step.who, *looked_up);
    if (written.save_error)
      vlog::error(kRpcLogTarget, "{}: {}: {}", step.who, step.write.save_failure, *written.save_error);
  }

  if (step.address.log && address) vm_log(store, sid, "Ovalnet IP: " + *address);
  if (setup) {
    // A request that ends this run (a stop, a restart, a deletion) does not
    // wait for its set-up: the guest command in flight is killed and the
    // steps end with one line, rather than hold the VM's queue for chores
    // that run at a lowered priority.
    // A VM that went during its set-up (or a daemon that stops) ends the
    // steps with the routine's one INFO line: no further guest command, no
    // line for a record that is no more.
    if (setup->cancelled(step)) return;
    if (step.setup.host_name && step.hid) {
      const GuestOutcome named = set_vm_hostname(*step.hid, *step.setup.host_name, setup->guest(), still_there(step));
      if (ends_set_up(named) || setup->cancelled(step)) return;
      vm_log(store, sid, hostname_log_line(named, *step.setup.host_name));
    }
    if (!inject_keys(step, *setup, step.setup.keys != nullptr ? *step.setup.keys : written.record->ssh_keys)) return;
    if (step.teller == Teller::Monitor && !health_check(step, *setup, address)) return;
    if (!still_there(step)()) {
      vlog::info(kRpcLogTarget, "{}: VM {} is gone; its set-up ends here", step.who, sid);
      return;
    }
  }
  if (!step.done.info.empty()) vlog::info(kRpcLogTarget, "{}: {}", step.who, step.done.info);
  vm_log(store, sid, step.done.line, std::string("completed"));
}

void cancel_guest_setup(wexo::CloudDomain& store, std::string_view sid, std::string_view by) {
  // Told here, before the request's own lines: the set-up may notice only
  // after them (a job's set-up runs beside the VM's queue).
  if (setups_in_flight().cancel(sid, by))
    vm_log(store, sid, fmt::format("Guest set-up cancelled: {} ends this run", by));
}

std::unique_lock<std::mutex> hold_ovalnet_claims() {
  static std::mutex claims;
  return std::unique_lock<std::mutex>(claims);
}

std::optional<std::string> accept_ovalnet_claim(const wexo::CloudDomain& store, std::string_view sid,
                                                std::string_view claimed, std::string_view who) {
  const auto canonical = vorn_common::canonical_ip_address(claimed);
  if (!canonical || !vorn_common::is_usable_peer_address(*canonical)) {
    vlog::warn(kRpcLogTarget, "{}: VM {} claims overlay address {}, which is not a usable address; not stored", who,
               sid, vorn_common::debug_quote(claimed));
    return std::nullopt;
  }
  const auto own = node_addresses();
  const auto is_own = [&](const std::string& address) {
    return std::find(own->begin(), own->end(), address) != own->end();
  };
  std::optional<std::string> why;
  if (!own) {
    why = "cannot be told apart from this node's addresses";
  } else if (is_own(*canonical)) {
    why = "is an address of this node";
  } else {
    // A form that carries an IPv4 address (6to4, NAT64, ...) leads to the
    // node when what it carries is one of the node's addresses.
    for (const auto& carried : vorn_common::embedded_ipv4_addresses(*canonical)) {
      if (is_own(carried)) why = "carries " + carried + ", an address of this node";
    }
  }
  if (why) {
    vlog::warn(kRpcLogTarget, "{}: VM {} claims overlay address {}, which {}; not stored", who, sid, *canonical, *why);
    return std::nullopt;
  }
  for (const auto& other : wexo::db_list_vm(store)) {
    if (other == sid) continue;
    auto vm = wexo::db_get_vm(store, other);
    if (!vm || !vm->ovalnet_ip || vorn_common::canonical_ip_address(*vm->ovalnet_ip) != canonical) continue;
    vlog::warn(kRpcLogTarget, "{}: VM {} claims overlay address {}, which VM {} holds; not stored", who, sid,
               *canonical, other);
    return std::nullopt;
  }
  return canonical;
}

void release_slices(wexo::CloudDomain& store, const std::string& sid, const std::vector<std::string>& slice_ids,
                    std::string_view who) {
  for (const auto& id : slice_ids) {
    // Only a slice still bound to this VM is ours to give back; it may
    // already serve another deployment.
    if (free_slice_if_bound(store, id, sid, false) == SliceRelease::Freed) {
      vlog::info(kRpcLogTarget, "{}: slice {} rolled back to Free", who, id);
    }
  }
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
