#include "post_start.hpp"

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/ip_address.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/log_lines.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

// The VM log line of a host-name step for `name`.
std::string hostname_log_line(const GuestOutcome& outcome, const std::string& name) {
  switch (outcome.kind) {
    case GuestOutcome::Kind::Done: return "Hostname set: " + name;
    case GuestOutcome::Kind::Skipped: return "Hostname not set: " + outcome.detail;
    case GuestOutcome::Kind::Failed: break;
  }
  return "Failed to set hostname: " + guest_text_for_log(outcome.detail);
}

void log_key_injection(const PostStart& step, const GuestOutcome& outcome, std::size_t key_count) {
  const std::size_t sent = key_count - outcome.refused;
  if (outcome.kind == GuestOutcome::Kind::Done) {
    const std::string_view where = step.teller == Teller::Monitor ? " into /root/.ssh/authorized_keys" : "";
    vm_log(step.store, step.sid, fmt::format("Injected {} SSH key(s){}", outcome.injected, where));
  } else if (sent > 0) {
    vm_log(step.store, step.sid,
           fmt::format("Failed to inject {} SSH key(s): {}", sent, guest_text_for_log(outcome.detail)));
  }
  if (outcome.refused > 0) {
    vm_log(step.store, step.sid, fmt::format("Refused {} SSH key(s) that are not single lines", outcome.refused));
  }
}

// Whether the driver is asked for the address: one is wanted and none known.
bool asks_address(const PostStart& step) { return step.ask_address && !step.address && !step.learned_address; }

// The address asked of the driver, when one is wanted and none is known.
std::optional<std::string> look_up_address(const PostStart& step) {
  if (!asks_address(step)) return std::nullopt;
  const bool monitor = step.teller == Teller::Monitor;
  if (monitor) vm_log(step.store, step.sid, "Detecting Ovalnet IP...");
  std::optional<std::string> found;
  if (step.hid) {
    if (auto answer = step.driver.get_ovalnet_ip(*step.hid); answer && *answer) {
      found = accept_ovalnet_claim(step.store, step.sid, **answer, step.who);
    }
  }
  if (monitor) {
    if (found) {
      vlog::info(kRpcLogTarget, "{}: ovalnet_ip={}", step.who, *found);
    } else {
      vm_log(step.store, step.sid, "Ovalnet IP not available yet \u2014 may take a moment after boot");
    }
  }
  return found;
}

// The record could not be read back: whether the steps end here.
bool lost_record(const PostStart& step, const VmWrite& written) {
  const std::string e = written.record.error().display();
  vlog::error(kRpcLogTarget, "{}: {}: {}", step.who, step.read_failure, e);
  if (step.teller == Teller::Task) vm_log(step.store, step.sid, "ERROR: " + e, std::string("failed"));
  const bool gone = written.gone();
  // Deleted meanwhile: nobody owns the hypervisor VM now.
  if (gone && step.gone_when) remove_unowned_vm(step.driver, step.who, step.sid, step.hid, *step.gone_when);
  return step.teller == Teller::Task || gone;
}

void inject_keys(const PostStart& step, const std::vector<std::string>& keys) {
  const bool monitor = step.teller == Teller::Monitor;
  if (keys.empty()) {
    if (monitor)
      vm_log(step.store, step.sid, "No SSH keys configured \u2014 add keys in Settings to enable SSH access");
    return;
  }
  if (monitor) vm_log(step.store, step.sid, fmt::format("Injecting {} SSH key(s)...", keys.size()));
  if (step.hid) {
    log_key_injection(step, inject_ssh_keys(*step.hid, keys, step.guest), keys.size());
  } else if (monitor) {
    vm_log(step.store, step.sid, "Cannot inject SSH keys \u2014 no hypervisor container");
  }
}

void health_check(const PostStart& step, const std::optional<std::string>& address) {
  vm_log(step.store, step.sid, "Running health check...");
  // The guest probe goes through the VM-manager tool, which knows the VM
  // by its hypervisor id, or by the VM id it was created under.
  const std::string result = run_health_check(address, step.hid ? *step.hid : step.sid, step.guest);
  vlog::info(kRpcLogTarget, "{}: health check for VM {}: {}", step.who, step.sid, result);
  vm_log(step.store, step.sid, "Health: " + result);
}

}  // namespace

void after_vm_up(const PostStart& step) {
  auto& store = step.store;
  const std::string& sid = step.sid;
  const std::optional<std::string> looked_up = look_up_address(step);
  const std::optional<std::string> learned = looked_up ? looked_up
                                             : step.learned_address
                                                 ? accept_ovalnet_claim(store, sid, *step.learned_address, step.who)
                                                 : std::nullopt;
  const std::optional<std::string> address = learned ? learned : step.address;
  // This run's guest was asked: an address of an earlier run must not stand
  // for it.
  const bool answered = asks_address(step) || step.learned_address;

  const auto change = [&](Vm& vm) {
    vm.state = step.state;
    if (step.clear_job) vm.job_id.reset();
    if (step.store_hid) vm.hypervisor_id = step.store_hid;
    if (learned) {
      vm.ovalnet_ip = learned;
    } else if (answered) {
      vm.ovalnet_ip.reset();
    }
    vm.updated_at = now_secs();
  };
  auto written = step.job_id ? write_job_end(store, sid, *step.job_id, change) : write_vm(store, sid, change);
  if (written.stale) {
    warn_job_superseded(step.who, sid, *step.job_id, *written.record);
    return;
  }
  if (!written.record) {
    if (lost_record(step, written)) return;
  } else {
    if (step.teller == Teller::Task && looked_up) vlog::info(kRpcLogTarget, "{}: ovalnet_ip={}", step.who, *looked_up);
    if (written.save_error) vlog::error(kRpcLogTarget, "{}: {}: {}", step.who, step.save_failure, *written.save_error);
  }

  if (step.log_address && address) vm_log(store, sid, "Ovalnet IP: " + *address);
  if (step.state == VmState::Running) {
    if (step.host_name && step.hid) {
      vm_log(store, sid, hostname_log_line(set_vm_hostname(*step.hid, *step.host_name, step.guest), *step.host_name));
    }
    inject_keys(step, step.keys != nullptr ? *step.keys : written.record->ssh_keys);
    if (step.teller == Teller::Monitor) health_check(step, address);
  }
  if (!step.done_info.empty()) vlog::info(kRpcLogTarget, "{}: {}", step.who, step.done_info);
  vm_log(store, sid, step.done_line, std::string("completed"));
}

std::optional<std::string> accept_ovalnet_claim(const wexo::CloudDomain& store, std::string_view sid,
                                                std::string_view claimed, std::string_view who) {
  const auto canonical = vorn_common::canonical_ip_address(claimed);
  if (!canonical || !vorn_common::is_usable_peer_address(*canonical)) {
    vlog::warn(kRpcLogTarget, "{}: VM {} claims overlay address {}, which is not a usable address; not stored", who,
               sid, vorn_common::debug_quote(claimed));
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

tl::expected<std::optional<ExternalVm>, DriverError> find_vm_named(const HypervisorDriver& driver,
                                                                   const std::string& sid) {
  // Asked first in process: only the driver's own lookup tells "no such VM"
  // apart from a failure to look.
  if (auto status = driver.vm_status(sid); !status) {
    if (status.error().is_not_found()) return std::nullopt;
    return tl::make_unexpected(std::move(status.error()));
  }
  auto found = driver.resolve_external_vm(sid);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  const bool named = found->name ? *found->name == sid : found->id.rfind(sid, 0) != 0;
  if (!named) return std::nullopt;
  return std::move(*found);
}

bool remove_left_vm(const HypervisorDriver& driver, std::string_view who, const std::string& sid) {
  auto found = find_vm_named(driver, sid);
  if (!found) {
    vlog::warn(kRpcLogTarget, "{}: could not look up the hypervisor VM of VM {}: {}", who, sid, found.error().text());
    return true;
  }
  if (!*found) return true;
  const std::string& hid = (*found)->id;
  vlog::info(kRpcLogTarget, "{}: removing hypervisor VM {} left by the failed deployment of VM {}", who, hid, sid);
  auto removed = driver.delete_vm(hid);
  if (removed || removed.error().is_not_found()) return true;
  vlog::warn(kRpcLogTarget, "{}: failed to remove hypervisor VM {} of VM {}: {}", who, hid, sid,
             removed.error().text());
  vlog::warn(kRpcLogTarget, "{}: the slices of VM {} stay bound while its hypervisor VM may run", who, sid);
  return false;
}

void remove_unowned_vm(const HypervisorDriver& driver, std::string_view who, std::string_view sid,
                       std::optional<std::string> hid, std::string_view when) {
  if (!hid) {
    auto found = find_vm_named(driver, std::string(sid));
    if (!found || !*found) return;
    hid = (*found)->id;
  }
  vlog::warn(kRpcLogTarget, "{}: VM {} was deleted {}, removing hypervisor VM {}", who, sid, when, *hid);
  (void)driver.stop_vm(*hid);
  if (auto removed = driver.delete_vm(*hid); !removed) {
    vlog::warn(kRpcLogTarget, "{}: hypervisor delete for {} returned: {}", who, *hid, removed.error().text());
  }
}

void release_slices(wexo::CloudDomain& store, const std::string& sid, const std::vector<std::string>& slice_ids,
                    std::string_view who) {
  for (const auto& id : slice_ids) {
    auto slice = wexo::db_get_slice(store, id);
    // Only a slice still bound to this VM is ours to give back; after a
    // deletion it may already serve another deployment.
    if (!slice || slice->vm_sid != sid) continue;
    mark_free(*slice);
    (void)wexo::db_set_slice(store, *slice);
    vlog::info(kRpcLogTarget, "{}: slice {} rolled back to Free", who, id);
  }
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
