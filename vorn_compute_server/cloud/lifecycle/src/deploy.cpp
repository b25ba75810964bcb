#include "vorn_compute_server/cloud/lifecycle/deploy.hpp"

#include "deploy_task.hpp"
#include "records.hpp"
#include "startup_jobs.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/log_lines.hpp>
#include <vorn_compute_server/cloud/service/secret.hpp>
#include <vorn_compute_server/cloud/service/ssh_keys.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::write_vm;

tl::unexpected<ServiceError> invalid(std::string message) {
  return tl::make_unexpected(ServiceError::invalid_input(std::move(message)));
}
tl::unexpected<ServiceError> internal(std::string message) {
  return tl::make_unexpected(ServiceError::internal(std::move(message)));
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<ServiceError> validate(std::string_view name, std::string_view secret, std::uint32_t slice_count,
                                     const std::vector<std::string>& ssh_keys) {
  if (name.empty()) return ServiceError::invalid_input("VM name is required");
  if (name.size() > 64) return ServiceError::invalid_input("VM name must be 64 characters or less");
  const bool chars_ok = ascii_alnum(name.front()) && std::all_of(name.begin(), name.end(), [](char c) {
                          return ascii_alnum(c) || c == '.' || c == '-' || c == '_';
                        });
  if (!chars_ok) {
    return ServiceError::invalid_input(
        "VM name must start with a letter or digit and contain only letters, digits, dots, hyphens, or underscores");
  }
  if (vorn_common::utf8::trim_white_space(secret).empty()) return ServiceError::invalid_input("Secret is required");
  if (slice_count == 0) return ServiceError::invalid_input("slice_count must be at least 1");
  if (slice_count > kMaxSlicesPerVm) return ServiceError::invalid_input("slice_count cannot exceed 128");
  // The guest appends keys through a here-document; a key that is not one
  // plain line could end it early and run the rest as commands.
  for (std::size_t i = 0; i < ssh_keys.size(); ++i) {
    if (!ssh_key_acceptable(ssh_keys[i])) {
      return ServiceError::invalid_input(fmt::format("SSH key {} is not a single public-key line", i + 1));
    }
  }
  return std::nullopt;
}

std::vector<std::string> key_store_keys(const wexo::CloudDomain& store, std::string_view secret) {
  std::vector<std::string> keys;
  auto key_store = find_ssh_key_store(store, hash_secret(secret));
  if (!key_store) return keys;
  for (const auto& entry : key_store->keys) {
    if (entry.enabled) keys.push_back(entry.value);
  }
  return keys;
}

// ["a", "b"]
std::string slice_list_text(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += '"' + ids[i] + '"';
  }
  return out + "]";
}

// The daemon-log lines of the first section of a new VM's log, which was
// stored without the VM-log functions.
void note_first_section(const std::string& sid, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) note_vm_log_line(sid, lines[i], i + 1, i == 0);
}

}  // namespace

std::string choose_image(std::string_view requested) {
  if (!requested.empty()) return std::string(requested);
  if (const char* env = std::getenv("VORN_COMPUTE_DEFAULT_IMAGE"); env != nullptr && vorn_common::utf8::is_valid(env)) {
    return env;
  }
  return std::string(kDefaultImage);
}

namespace {

// The task of a deployment on `slices` (the first sets the sizes), all but
// its VM id.
DeployTask plan_task(const ComputeServiceHandler& handler, const std::vector<Slice>& slices, std::string name,
                     std::string_view secret, std::string_view image) {
  const auto slice_count = static_cast<std::uint32_t>(slices.size());
  DeployTask task;
  task.image = choose_image(image);
  task.secret = std::string(secret);
  task.name = std::move(name);
  task.slice_ids.reserve(slices.size());
  for (const auto& slice : slices) task.slice_ids.push_back(wexo::sid_display(slice.sid));
  task.store = handler.store;
  task.driver = handler.driver;
  task.memory_mb = std::uint64_t{slices.front().memory_gb} * 1024 * slice_count;
  task.disk_gb = slices.front().disk_gb * slice_count;
  task.vcpus = slice_count;
  task.slice_count = slice_count;
  task.guest = handler.guest;
  return task;
}

// The new record, in state provisioning, without its log.
Vm new_record(const wexo::CloudDomain& store, const DeployTask& task, const Slice& first, const std::string& node_sid,
              const std::vector<std::string>& ssh_keys) {
  Vm vm;
  vm.created_at = now_secs();
  vm.updated_at = now_secs();
  vm.name = task.name;
  vm.slice_sid = wexo::sid_display(first.sid);
  vm.node_sid = node_sid;
  vm.state = VmState::Provisioning;
  vm.config.cpu_count = task.slice_count;
  vm.config.image = task.image;
  vm.secret = task.secret;
  vm.ssh_keys = ssh_keys.empty() ? key_store_keys(store, task.secret) : ssh_keys;
  return vm;
}

std::vector<std::string> first_section(const std::string& node_label, const Slice& first, const DeployTask& task) {
  return {
      "Starting deployment...",
      "Target node: " + node_label,
      fmt::format("Allocating {} slice(s)...", task.slice_count),
      fmt::format("Slice size: {} GB disk, {} MB RAM", first.disk_gb, std::uint64_t{first.memory_gb} * 1024),
      "Allocated slices: " + slice_list_text(task.slice_ids),
  };
}

// Hands the stored deployment to the process manager. Nothing when the
// submission failed: the record is then stopped, and the in-process task is
// to run.
std::optional<tl::expected<Vm, ServiceError>> deploy_as_job(ComputeServiceHandler& handler, const DeployTask& task,
                                                            std::vector<std::string>& first_lines,
                                                            lifecycle_detail::CreationInFlight& flight) {
  auto& store = *handler.store;
  const std::string& sid = task.sid;
  const std::string job_name = deploy_job_name(sid);
  auto job = submit_job(*handler.proc_socket_path, job_name,
                        deploy_job_script(sid, task.slice_count, task.memory_mb, task.disk_gb, task.image),
                        handler.job_submit_limits);
  if (!job) {
    const std::string& e = job.error().display();
    vlog::warn(kRpcLogTarget, "deploy_vm: vorn_proc job creation failed, falling back to in-process task: {}", e);
    if (job.error().job_may_exist) {
      // The process manager accepted something without naming it: it may run
      // the script beside the in-process task, and nobody watches that job.
      vlog::warn(kRpcLogTarget,
                 "deploy_vm: the process manager answered without a job id; a job it created for VM {} may still run",
                 sid);
    }
    // A deletion meanwhile marked the record: the task that follows finds
    // the mark and makes nothing.
    (void)lifecycle_detail::write_vm_if(
        store, sid, [](const Vm& v) { return lifecycle_detail::state_change_allowed(v, {}); },
        [](Vm& v) { (void)lifecycle_detail::change_state(v, VmState::Stopped, {}); });
    return std::nullopt;
  }
  const std::int64_t job_id = job->id;
  if (job->found_by_name) lifecycle_detail::log_job_found_by_name("deploy_vm", sid, job_id, job_name);
  // The job id and the rest of the first section in one write.
  const std::vector<std::string> job_lines = {"Pulling VM image: " + task.image,
                                              fmt::format("Provisioning via vorn_proc job {}", job_id)};
  const bool saved_job = write_vm(store, sid, [&](Vm& v) {
                           v.job_id = std::to_string(job_id);
                           v.updated_at = now_secs();
                           for (const auto& line : job_lines) append_log_line(v.logs, line);
                         }).saved();
  // From here on the record names the job, which a deletion waits for.
  { auto ended = std::move(flight); }
  vlog::info(kRpcLogTarget, "deploy_vm: VM {} provisioning via vorn_proc job {} ({}) with {} slices", sid, job_id,
             job_name, task.slice_count);
  if (saved_job) first_lines.insert(first_lines.end(), job_lines.begin(), job_lines.end());
  note_first_section(sid, first_lines);
  spawn_job_monitor(lifecycle_detail::deploy_job_monitor(lifecycle_detail::startup_deps(handler), sid, job_id));
  // Read back without the caller context: the answer carries no secret.
  auto stored = wexo::db_get_vm(store, sid);
  if (!stored) return internal(stored.error().display());
  return std::move(*stored);
}

}  // namespace

tl::expected<Vm, ServiceError> deploy_vm(ComputeServiceHandler& handler, std::string_view name,
                                         std::uint32_t slice_count, std::string_view secret, std::string_view image,
                                         const std::vector<std::string>& ssh_keys) {
  vlog::info(kRpcLogTarget, "deploy_vm: name={} slice_count={} image={}", name, slice_count, image);
  std::string trimmed_name(vorn_common::utf8::trim_white_space(name));
  if (auto error = validate(trimmed_name, secret, slice_count, ssh_keys)) return tl::make_unexpected(*error);

  auto& store = *handler.store;
  std::unique_lock deploy_lock(handler.deploy_lock);
  // Held from the choice of slices until they are bound.
  auto bindings = lifecycle_detail::hold_slice_bindings();

  auto free = lifecycle_detail::free_slices_by_index(store);
  if (free.size() < slice_count) {
    return invalid(fmt::format("Requested {} slices but only {} free", slice_count, free.size()));
  }
  free.resize(slice_count);
  const Slice& first = free.front();
  DeployTask task = plan_task(handler, free, std::move(trimmed_name), secret, image);

  const auto nodes = wexo::db_list_compute_node(store);
  if (nodes.empty()) return internal("No node registered. Call node_register first.");
  const std::string& node_sid = nodes.front();
  std::string node_label = node_sid;
  if (auto node = wexo::db_get_compute_node(store, node_sid)) node_label = node->hostname;

  // The first section of the VM log names nothing that the save assigns, so
  // it is stored with the record itself: every store write costs a
  // synchronous flush, and the client waits for these. Its daemon-log lines
  // are written once the section is stored. The answer is the record as
  // created, before its log.
  Vm vm = new_record(store, task, first, node_sid, ssh_keys);
  const Vm answer = vm;
  std::vector<std::string> first_lines = first_section(node_label, first, task);
  append_log_section(vm.logs, first_lines.front());
  for (std::size_t i = 1; i < first_lines.size(); ++i) append_log_line(vm.logs, first_lines[i]);
  vm.log_status = "running";

  const bool through_job = lifecycle_detail::proc_socket_present(*handler.proc_socket_path);

  auto saved = wexo::db_set_vm(store, vm);
  if (!saved) return internal(saved.error().display());
  task.sid = *saved;
  // A deletion that marked the record since its save found no creation under
  // way: this creation then binds nothing and makes nothing. One that marks
  // it from now on finds the creation and waits for what it makes.
  auto begun = lifecycle_detail::begin_creation(store, task.sid, task.slice_ids);
  if (!begun) {
    vlog::info(kRpcLogTarget, "deploy_vm: VM {}: {}", task.sid, begun.error());
    return internal(begun.error());
  }
  lifecycle_detail::CreationInFlight flight = std::move(*begun);
  bindings.unlock();
  if (through_job) {
    if (auto done = deploy_as_job(handler, task, first_lines, flight)) return std::move(*done);
  }
  deploy_lock.unlock();

  vlog::info(kRpcLogTarget, "deploy_vm: VM record created sid={} with {} slices, spawning hypervisor task", task.sid,
             slice_count);
  note_first_section(task.sid, first_lines);
  const std::string key = task.sid;
  spawn_vm_task(key, "", [task = std::move(task), flight = std::move(flight)]() mutable {
    lifecycle_detail::run_deployment(std::move(task), std::move(flight));
  });
  Vm created = answer;
  created.sid = vm.sid;
  return created;
}

}  // namespace vorn_compute_server::cloud
