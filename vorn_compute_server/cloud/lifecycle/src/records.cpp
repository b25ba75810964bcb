#include "records.hpp"

#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

namespace vorn_compute_server::cloud::lifecycle_detail {

bool VmWrite::gone() const {
  if (record) return false;
  const auto* db = record.error().db_error();
  return db != nullptr && db->kind() == wexo::DbError::Kind::NotFound;
}

VmWrite write_vm(wexo::CloudDomain& store, std::string_view sid, const std::function<void(Vm&)>& change) {
  auto lock = lock_vm_record(sid);
  VmWrite out{get_vm_internal(store, sid), std::nullopt};
  if (!out.record) return out;
  change(*out.record);
  if (auto saved = wexo::db_set_vm(store, *out.record); !saved) out.save_error = saved.error().display();
  return out;
}

std::string_view state_title(VmState state) noexcept {
  switch (state) {
    case VmState::Provisioning: return "Provisioning";
    case VmState::Stopped: return "Stopped";
    case VmState::Starting: return "Starting";
    case VmState::Running: return "Running";
    case VmState::Stopping: return "Stopping";
    case VmState::Restarting: return "Restarting";
    case VmState::Error: return "Error";
    case VmState::Deleted: break;
  }
  return "Deleted";
}

void mark_free(Slice& slice) {
  slice.status = SliceStatus::Free;
  slice.vm_sid.reset();
  slice.updated_at = now_secs();
}

void log_key_injection(wexo::CloudDomain& store, const std::string& sid, const GuestOutcome& outcome,
                       std::size_t key_count) {
  const std::size_t sent = key_count - outcome.refused;
  if (outcome.kind == GuestOutcome::Kind::Done) {
    vm_log(store, sid, fmt::format("Injected {} SSH key(s)", outcome.injected));
  } else if (sent > 0) {
    vm_log(store, sid, fmt::format("Failed to inject {} SSH key(s): {}", sent, outcome.detail));
  }
  if (outcome.refused > 0) {
    vm_log(store, sid, fmt::format("Refused {} SSH key(s) that are not single lines", outcome.refused));
  }
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
