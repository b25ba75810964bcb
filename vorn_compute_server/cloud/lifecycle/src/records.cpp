#include "records.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

namespace vorn_compute_server::cloud::lifecycle_detail {

bool is_not_found(const wexo::DbLoadError& error) {
  const auto* db = error.db_error();
  return db != nullptr && db->kind() == wexo::DbError::Kind::NotFound;
}

bool VmWrite::gone() const { return !record && is_not_found(record.error()); }

namespace {

VmWrite write_vm_when(wexo::CloudDomain& store, std::string_view sid, const std::function<bool(const Vm&)>& when,
                      const std::function<void(Vm&)>& change) {
  auto lock = lock_vm_record(sid);
  VmWrite out{get_vm_internal(store, sid), std::nullopt};
  if (!out.record) return out;
  if (!when(*out.record)) {
    out.stale = true;
    return out;
  }
  change(*out.record);
  if (auto saved = wexo::db_set_vm(store, *out.record); !saved) out.save_error = saved.error().display();
  return out;
}

}  // namespace

VmWrite write_vm(wexo::CloudDomain& store, std::string_view sid, const std::function<void(Vm&)>& change) {
  return write_vm_when(
      store, sid, [](const Vm&) { return true; }, change);
}

VmWrite write_job_end(wexo::CloudDomain& store, std::string_view sid, std::int64_t job_id,
                      const std::function<void(Vm&)>& change) {
  const std::string job = std::to_string(job_id);
  return write_vm_when(
      store, sid, [&](const Vm& vm) { return vm.job_id == job; }, change);
}

void warn_job_superseded(std::string_view who, std::string_view sid, std::int64_t job_id, const Vm& now) {
  vorn_common::log::warn(kRpcLogTarget, "{}: VM {} now names job {}, the end of job {} is not stored", who, sid,
                         now.job_id.value_or("none"), job_id);
}

void note_log_lines(std::string_view sid, const std::vector<std::string>& lines, std::size_t total) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t after = lines.size() - 1 - i;
    note_vm_log_line(sid, lines[i], total > after ? total - after : 1, false);
  }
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

void log_job_found_by_name(std::string_view operation, std::string_view sid, std::int64_t job_id,
                           std::string_view job_name) {
  vorn_common::log::warn(kRpcLogTarget,
                         "{}: vorn_proc job.create for VM {} was not answered in time; found its job {} ({}) by name",
                         operation, sid, job_id, job_name);
}

bool proc_socket_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
