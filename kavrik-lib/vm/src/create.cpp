/*
 * Turns a creation request into a VM directory with a saved state. The request is checked, its
 * image resolved, and the result handed to record_new, which checks again and then works under the
 * VMs directory's lock: reload the states, make the directory, lock the VM, build its
 * configuration, save. The save comes last, and a failure between making the directory and saving
 * has the rollback remove the directory. The free functions are the steps that need no manager,
 * and the size conversions among them refuse a value they cannot represent.
 */
#include "kavrik/utils/remove_tree.hpp"
#include "kavrik/utils/rollback.hpp"
#include "kavrik/vm/build_config.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/resolve_image.hpp"
#include "log_target.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <uuid/uuid.h>

#include <algorithm>
#include <limits>
#include <string>

namespace kavrik {

// Takes the first 6 of the UUID's 16 bytes. The fixed version and variant bits sit in bytes 6 and
// 8, so all 48 bits used here are random.
std::string new_vm_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(12);
  for (int i = 0; i < 6; ++i) {
    // The high half goes first: byte 0x3f becomes "3f".
    id += kHex[uuid[i] >> 4];
    id += kHex[uuid[i] & 0x0f];
  }
  return id;
}

tl::expected<void, Error> check_create_request(const CreateVmRequest& request) {
  namespace utf8 = vorn_common::utf8;
  // An absent text passes; only a given one can be refused.
  const auto valid = [](const std::optional<std::string>& text) { return !text || utf8::is_valid(*text); };
  const auto all_valid = [](const std::vector<std::string>& texts) {
    return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return utf8::is_valid(t); });
  };
  // Names the member but leaves out its text, so the message itself stays valid UTF-8.
  const auto refuse = [](const char* member) {
    return tl::make_unexpected(Error(Error::Kind::ConfigError, std::string(member) + " is not valid UTF-8"));
  };
  if (!valid(request.name)) return refuse("name");
  // Taken only when no root directory is given.
  if (!request.rootfs_path && !valid(request.image_ref)) return refuse("image_ref");
  if (!valid(request.kernel)) return refuse("kernel");
  if (!all_valid(request.env)) return refuse("env");
  if (!all_valid(request.cmd)) return refuse("cmd");
  if (!all_valid(request.ovalnet_peers)) return refuse("ovalnet_peers");
  for (const auto& m : request.mounts) {
    if (!utf8::is_valid(m.source) || !utf8::is_valid(m.target) || !valid(m.type) || !valid(m.tag)) {
      return refuse("mounts");
    }
  }
  for (const auto& f : request.port_forwards) {
    if (!utf8::is_valid(f.protocol)) return refuse("port_forwards");
  }
  if (!valid(request.made_by)) return refuse("made_by");
  return {};
}

tl::expected<std::uint32_t, Error> memory_mb_to_config(std::uint64_t memory_mb) {
  if (memory_mb > std::numeric_limits<std::uint32_t>::max()) {
    return tl::make_unexpected(
        Error(Error::Kind::ConfigError, "memory size " + std::to_string(memory_mb) + " MB does not fit in 32 bits"));
  }
  return static_cast<std::uint32_t>(memory_mb);
}

tl::expected<std::optional<std::uint64_t>, Error> disk_gb_to_bytes(std::uint64_t disk_gb) {
  // Zero stands for "no size given" and succeeds with an empty optional, which callers must tell
  // apart from an error.
  if (disk_gb == 0) return std::optional<std::uint64_t>();
  // The limit is 2^34 - 1, the largest count whose shift by 30 loses no high bits; 2^34 GB would
  // wrap to 0 bytes.
  if (disk_gb > (std::numeric_limits<std::uint64_t>::max() >> 30)) {
    return tl::make_unexpected(
        Error(Error::Kind::ConfigError, "disk size " + std::to_string(disk_gb) + " GB is too large"));
  }
  return std::optional<std::uint64_t>(disk_gb << 30);
}

tl::expected<std::uint64_t, Error> mib_to_bytes(std::uint64_t mib, std::string_view what) {
  // Same guard for a shift by 20: 2^44 - 1 is the last value accepted. The caller's `what` opens
  // the message.
  if (mib > (std::numeric_limits<std::uint64_t>::max() >> 20)) {
    return tl::make_unexpected(
        Error(Error::Kind::ConfigError, std::string(what) + " " + std::to_string(mib) + " MB is too large"));
  }
  return mib << 20;
}

// Looks only at the states in memory, so the answer is as fresh as the last reload. It locks the
// map itself.
bool VmManager::name_taken(std::string_view name) const {
  const std::lock_guard map(*map_mutex_);
  return std::any_of(store_.states.begin(), store_.states.end(),
                     [&](const auto& entry) { return entry.second.name == name; });
}

tl::expected<void, Error> VmManager::check_create(const CreateVmRequest& request) const {
  if (!request.image_ref && !request.rootfs_path) {
    return tl::make_unexpected(Error(Error::Kind::Other, "either image_ref or rootfs_path must be specified"));
  }
  // Before anything is pulled or made: a text that "state.json" cannot hold
  // would fail the creation only at its end.
  if (auto checked = check_create_request(request); !checked) return tl::make_unexpected(std::move(checked.error()));
  // A request without a name passes here; record_new gives it the id as its name and checks that.
  if (request.name && name_taken(*request.name)) {
    return tl::make_unexpected(Error(Error::Kind::VmAlreadyExists, *request.name));
  }
  return {};
}

tl::expected<RuntimeState, Error> VmManager::create(const CreateVmRequest& request) {
  // Done before resolving, so that a refused request pulls no image.
  if (auto checked = check_create(request); !checked) return tl::make_unexpected(std::move(checked.error()));
  auto resolved = image_resolver().resolve(request);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  return create(request, std::move(*resolved));
}

tl::expected<RuntimeState, Error> VmManager::create(const CreateVmRequest& request, ResolvedImage image) {
  // Not launching, so the VM is recorded as never launched. Only the state is returned; the
  // ownership lock goes with `recorded`.
  auto recorded = record_new(request, std::move(image), false);
  if (!recorded) return tl::make_unexpected(std::move(recorded.error()));
  return std::move(recorded->state);
}

// Returns the state together with the VM's lock, so a caller that goes on to start the VM owns it
// without a gap.
tl::expected<VmManager::OwnedVm, Error> VmManager::record_new(const CreateVmRequest& request, ResolvedImage image,
                                                              bool launching) {
  // Checked again: the image may have been resolved without the manager,
  // while another creation took the name.
  if (auto checked = check_create(request); !checked) return tl::make_unexpected(std::move(checked.error()));
  const std::string id = new_vm_id();
  const std::string name = request.name.value_or(id);

  // The name is checked again against the states on disk and the VM recorded
  // under the VMs directory's lock: another process may create one of the
  // same name meanwhile.
  auto names = acquire_dir_lock(paths_.vms / ".vms");
  if (!names) return tl::make_unexpected(Error(std::move(names.error())));
  // Without the reload, name_taken would miss names that other processes recorded since this
  // manager last read the disk.
  if (auto r = reload_vm_states(); !r) return tl::make_unexpected(std::move(r.error()));
  if (name_taken(name)) return tl::make_unexpected(Error(Error::Kind::VmAlreadyExists, name));
  const auto vm_dir = paths_.vms / id;
  // Declared after `names` and before `owner`: on failure the VM's lock is released first, then
  // the directory is removed, still under the VMs directory's lock.
  Rollback unmade;
  if (auto made = vorn_common::make_directories(vm_dir, 0777); !made) {
    return tl::make_unexpected(Error(IoError(made.error())));
  }
  // A creation that fails leaves nothing of the VM.
  unmade.add([vm_dir] { (void)remove_tree_one_fs(vm_dir); });
  // Taken before the state is saved, so the VM already has an owner when its record appears.
  auto owner = lock_vm(id);
  if (!owner) return tl::make_unexpected(std::move(owner.error()));
  auto config = build_vm_config(*this, id, name, request, image.rootfs_source, image.image_config, vm_dir);
  if (!config) return tl::make_unexpected(std::move(config.error()));

  RuntimeState state;
  state.id = id;
  state.name = name;
  state.image_ref = std::move(image.image_ref);
  state.image_digest = std::move(image.image_digest);
  state.vm_config = std::move(*config);
  state.status = VmStatus::Created;
  state.vmm_pid = 0;
  state.created_at = UtcTime::now();
  state.made_by = request.made_by;
  // A start that follows at once is recorded here: a kill from now on
  // leaves a start under way for the VM's next owner to judge.
  state.launching = launching;
  state.never_launched = !launching;
  // Every earlier failure returns before a state is written, and a failed save still triggers the
  // rollback.
  if (auto saved = save_runtime_state(state); !saved) return tl::make_unexpected(std::move(saved.error()));
  unmade.dismiss();
  vorn_common::log::event(kVmManagerLogTarget, vorn_common::log::Level::Info, "VM created", {{"vm_id", id}});
  return OwnedVm{std::move(*owner), std::move(state)};
}

}  // namespace kavrik
