// The VM manager: the library's handle on every VM of the host.
//
// It owns the settings, the layout of the VM-manager home (`DataPaths`), the
// in-memory map from VM id to `RuntimeState` that mirrors each VM
// directory's "state.json" (`RuntimeStateStore`), and the image cache
// (`ImageCache`, kavrik/oci/cache.hpp).
//
// Construction (`VmManager::open`) creates "vms" with mode 0700 (and makes
// an existing one 0700: it holds the guests' trees) and names it by its
// resolved path from then on (symbolic links followed), so that every
// process names a VM's directory, sockets and processes alike however it
// reached the home; it loads every VM's state,
// creates "images" and opens the image cache (reading "index.json" when it
// exists; its read or parse error fails the construction). Loading skips, without a
// message, every entry of "vms" that is not a directory (symbolic links
// included) or that has no "state.json" (a VM being made or removed). A
// "state.json" that cannot be read as a state (empty, cut short, garbage,
// wrong types, not UTF-8, a directory, or a failing read), or whose `id` is
// not its directory's name (paths and processes are found by that member and
// the home may be writable by others: it would stand for another VM), is
// never taken for a missing VM, nor for another: an ERROR names the
// file and the cause (once per file and cause), the file stays as it is,
// and the VM is kept as damaged (`RuntimeStateStore::damaged`).
//
// Lookup (`get`): exact id, then exact name, then unique id prefix
// (`resolve_vm_id`), or the exact id alone for a query made with
// `VmQuery::exact_id` (query.hpp; so for every operation that takes a
// query); a found VM's file is read again every time, and a query
// that matches nothing reloads the whole map once; a VM whose directory or
// "state.json" is gone is dropped from the map. Lookups answer copies of the
// states, never references into the map, which other threads change. A
// damaged VM matches its
// exact id only (its name cannot be read), with VmStateDamaged ("VM state
// damaged: <path>: <cause>"), as does a VM whose file became damaged since.
// A query that matches nothing while a damaged VM exists is never "not
// found": it could be that VM's name, so the answer (of `get`,
// `resolve_vm_id` and `find_by_name`) is VmStateDamaged ("VM state damaged:
// <path>: <cause> (its name cannot be read: it may be <query>)", the damaged
// VM of the lowest id);
// a file that can no longer be read at all (EIO, EACCES) gives its Io error
// and keeps the entry. Start, stop and removal of a damaged VM fail with
// VmStateDamaged, except a forced removal (see Removal). `find_by_name` matches the
// name alone, exactly, after reloading the map. `save_runtime_state`
// writes "state.json" atomically under the exclusive "state.lock" and mirrors
// the state in the map.
//
// A VM whose state records a start under way (`RuntimeState::launching`)
// may run whatever its status says: whoever next owns it (under its lock:
// start, stop, removal, the liveness pass) judges it first by the recorded
// process (settle_launch): alive, it is saved as running; gone, what the
// start made is released and it is saved as stopped.
//
// One owner per VM across processes: every step that changes a VM's
// processes or its state (creation from the moment its directory exists,
// start, stop, removal, the liveness pass's judgement and release of it)
// holds the VM's lock, "vm.lock" in its directory (`lock_vm`), and judges
// the VM from its "state.json" read again under that lock, never from the
// map. A second start waits for the first and then finds the VM running
// (VmAlreadyRunning); a stop waits for a start in progress; a step that
// waited for a removal finds the VM gone (VmNotFound). The liveness pass
// never waits: a VM whose lock another holder has is left for a later pass.
// Names are unique across processes: creation checks the name against the
// states read again from disk and records the new VM under the lock of the
// VMs directory, ".vms.lock" in "vms".
//
// Lock order (a holder may take a later lock, never an earlier one):
//   ".vms.lock" -> a VM's "vm.lock" -> ".network-allocation.lock" -> a VM's
//   "state.lock" -> the map's mutex.
// "state.lock" is held only while one "state.json" is written and nothing
// else is taken meanwhile; reads take no lock (the file is replaced whole),
// so whoever holds one VM's "state.lock" never holds a reader of the states. The image cache's locks ("image.lock",
// "index.lock", "import.lock") are taken by image resolution, before creation
// takes ".vms.lock", and never while one of the locks above is held. Every
// file lock is an flock on its own file, per open file description: two
// holders in one process exclude each other like two processes, so no call
// takes a lock that its caller already holds.
//
// The map's mutex is the only lock in memory and the only one all VMs share:
// it covers the map of states and damaged VMs and nothing else. It is held
// only while the map is read or changed, never while a file is read or
// locked, a process runs or anything is waited for, so it never makes one
// VM wait for another. Each VM's long steps (storage build, launch and
// readiness wait, the stop's wait for the hypervisor, removal and release,
// every wait for the VM's own lock) run under that VM's "vm.lock" alone.
//
// The hypervisor of a VM is the process at its recorded pid only while that
// process's command line names cloud-hypervisor and "--api-socket
// <vms>/<id>/api.sock" (is_vmm_process_alive; another spelling of that path
// counts when both resolve alike): a pid that another program took over is
// never signalled and counts as a dead VM.
//
// Releasing a VM directory (release_vm_dir.hpp, through `HostResources`)
// kills the processes whose command lines name the directory's sockets,
// unmounts every mount beneath it and detaches its loop devices, whatever
// the state records: after a kill at any point (a hypervisor started but
// not yet saved, a virtiofsd, the block build's loop mount) stop, removal,
// the liveness pass and the next start find what is left from the
// directory itself. Nothing outside the directory is touched but what
// belongs to it wherever it went (see release_vm_dir.hpp). A process that
// outlives its SIGKILL (frozen) fails the stop, the removal or the liveness
// pass's judgement, which record nothing: stopped or removed means ended.
// A VM directory's lock and state files are never reached through a
// symbolic link in the directory's place: such a VM reads as unreadable
// (Io), and nothing is created or deleted behind the link.
//
// Stop (`stop`): a running VM's hypervisor is asked to shut down over its
// API socket (bounded by `StopOptions::api_timeout`), then waited for
// (`exit_timeout`) and killed when it lingers; when the request fails it is
// killed at once. Then its network is torn down, "api.sock" deleted, its
// directory released and the state saved as stopped. Only the lookup, the
// refusal of a VM that is not running (VmNotRunning), a process of the
// directory that has not ended after its SIGKILL (ProcessError, the VM left
// running) and the save fail it.
//
// Removal (`remove`): a running VM is refused ("VM is running, use --force to
// remove") unless forced, when it is stopped first; then network teardown
// and the release of its directory, whatever its status (a created, failed or
// stopped VM may still have a hypervisor, mounts and loop devices of a start
// that was killed), and the VM directory deleted without crossing into other
// file systems (a mount left inside all the same keeps its contents and the
// removal fails with its Io error, the VM staying in the map and on disk);
// its "state.json" goes before its lock files, so whoever waited for the
// removal finds the VM gone; the map entry goes last. A hypervisor or
// virtiofsd of the directory that has not ended after its SIGKILL fails the
// removal (ProcessError naming it) before anything is deleted. A VM whose directory is
// gone, or replaced by something that is no directory (a symbolic link),
// while its hypervisor may still run, has what its id names released (the
// hypervisor and virtiofsd processes naming "<vms>/<id>/..." sockets, mounts
// and loop devices beneath that path, nothing behind a link followed; its
// network torn down: from its last known state, else its TAP device by the
// id) and leaves the map once they have ended; nothing is deleted. That is a success for a VM of
// the map, and VmNotFound (after the same release) for a query that names
// no VM of the map but has the form of a VM id (12 lower-case hex digits),
// as after a restart that found the directory gone. A forced removal of a
// damaged VM works from its directory alone: the directory released (its
// hypervisor and virtiofsd killed, mounts and loop devices freed), then
// deleted; its network, which only the state names, is not torn down.
//
// Liveness (`refresh_liveness`): every VM of the map whose lock is free is
// judged under its lock from its state read again; one recorded as running
// with a pid whose process is not its hypervisor any more gets its network
// torn down and its directory released (its directory stays) and is saved as
// stopped (left running while a process of its directory outlives its
// SIGKILL); one whose start was cut short is judged as above (a start under
// way holds the lock and is left alone); a VM whose directory or state is
// gone is dropped from the map;
// failures are logged, the pass always succeeds.
//
// Stateless directories (`remove_stateless_dirs`): a VM directory that
// holds only its lock files ("vm.lock", "state.lock") and temporaries of an
// interrupted state write is no VM, damaged or not: nothing was ever
// recorded in it (a creation killed before its state was saved), or its
// removal was cut short once its state had gone; nothing of the host can
// belong to it (no socket, storage or image in it). It goes with the
// liveness pass (so with every start-up's) and with a removal, or a lookup
// by the driver, that finds no VM of its query, but only while nobody is
// at work on it: ".vms.lock" (a creation holds it from making its directory
// until its state is saved), the directory's "vm.lock" and "state.lock" are
// each taken only when free at once, and the directory is read again under
// them; one whose lock another holder has (another process's creation or
// removal under way) is left for a later pass. A directory holding anything
// else is never judged here.
//
// Creation (`create`): the request checked (`check_create`: an image
// reference or a root directory, texts it can record (check_create_request),
// a name no VM of the map has) before anything is pulled or made, the root
// file system resolved (resolve_image.hpp), then the recording (`create` with
// the resolved image: the check again, a fresh id (the first 12 hex digits of
// a random version-4 UUID); under ".vms.lock" the name checked again against
// the states read from disk, the VM directory made and locked, the
// configuration built (build_config.hpp) and the state saved as created). It
// does not start the VM; `create_and_start` does, keeping the VM's lock from
// the creation to the start's end and saving the created state as launching
// (the start's first save). A failure after the VM directory was made removes
// it again; what image resolution put in the image cache stays. A caller may
// also resolve between the check and the recording through
// `image_resolver()`, which needs no manager: a pull may take as long as its
// registry, under the image's own lock.
//
// Start (`start`), under the VM's lock: a created, stopped or failed VM
// is first recorded as launching (so that its address is held and no reader
// takes it for stopped while the start runs; the hypervisor's pid is
// recorded as soon as it exists, before the readiness wait; every end of
// the start clears the mark), then gets its directory released (what a
// start killed midway left would clash with this one's; a VM never launched
// has nothing to look for), then its root storage and, beside it, its host
// network under ".network-allocation.lock" (held from before the states
// are reloaded until the backend has made the devices; the guest's address
// and TAP device are saved before the backend makes them, so that forwards a
// kill leaves behind are found, and the rest of the network's state with the
// hypervisor's process; a failure there only means no network), its
// extra mounts as virtiofs shares, DNS servers and guest
// kernel parameters, and its hypervisor; it is saved as running. Then, with
// the VM's lock given back (the guest may take long, or never answer), an
// overlay-network VM is asked for its overlay address and the answer saved
// under the lock again for that run only (ovalnet_probe.hpp; unless
// `StartOptions::probe_ovalnet_ip` is off, for a caller that probes after
// releasing its own lock). The stored
// configuration keeps the kernel command line, root source and mount sources
// made at creation; each start derives the launched values from those, so a
// later start neither repeats parameters nor takes a socket for a directory.
// When the launch, its readiness wait or the save of the running state fails,
// the directory is released (a hypervisor whose running state could not be
// saved killed; one that never got ready the launch has killed already; the
// storage and the mount shares released), the network torn down, and the VM
// saved as failed (network fields cleared). The steps live in
// src/start_run.hpp, one file each for storage, network and the overlay probe.
//
// Thread-safety: every member may be called from any number of threads at
// once; calls for different VMs never wait for each other (the map's mutex
// aside, which no call holds for long), calls for one VM are ordered by its
// "vm.lock" like those of two processes. An `ImageResolver` and the overlay
// probe need no manager while they wait. File-lock waits (another start,
// stop or removal of the same VM, in this process or another, another
// creation) block the calling thread without a time limit; stop and removal
// block it for the API call and the exit wait. A wait for a VM's lock ends
// early, with the Io error ECANCELED "the wait for VM <id> was abandoned:
// its caller went away" and nothing done, once the calling thread's current
// cancellation (`vorn_common::CancelToken::current()`: a server sets the one
// of the request it serves) is cancelled. A thread that serves a request
// able to wait without a thread (`vorn_common::WaitDeferral::current()`)
// does not wait at all: while another holder has the VM's lock, the call
// fails at once with the Io error EAGAIN "the wait for VM <id> was deferred:
// another holder has its lock", nothing done, and the lock file named in the
// deferral. Such a thread does not wait for a stopped guest either: the
// stop (a forced removal's included) tells the guest to shut down and fails
// at once with the Io error EAGAIN "the wait for VM <id> to stop was
// deferred: its guest shuts down", with a check of the hypervisor's end
// named in the deferral; the request's next run goes on from what it finds
// then, and kills the hypervisor once the exit limit, counted from the
// first run, has passed. A thread that holds a place among a bounded kind of
// work (`vorn_common::HeldPlace`, work_gate.hpp) gives it back while it
// waits for another holder of a VM's or an image's lock and for a pull, and
// holds one again, before it takes the lock, after each; it gives it back
// for good for a stopped guest's end (under the VM's lock) and while its
// hypervisor gets ready.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/oci/cache.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/utils/host_paths.hpp"
#include "kavrik/vm/host_resources.hpp"
#include "kavrik/vm/create_request.hpp"
#include "kavrik/vm/query.hpp"
#include "kavrik/vm/resolve_image.hpp"
#include "kavrik/vm/state.hpp"

#include <vorn_common/file_stamp.hpp>
#include <vorn_common/wait_deferral.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kavrik {

struct OvalnetProbeTarget;

struct DataPaths {
  std::filesystem::path base;
  std::filesystem::path images;
  std::filesystem::path vms;
  std::filesystem::path cache;
  std::filesystem::path logs;
  std::filesystem::path kernels;
  std::filesystem::path config;  // "config.json"; a path only, never created

  // Joins the names onto `base`; touches nothing on disk.
  [[nodiscard]] static DataPaths from_base(std::filesystem::path base);
};

struct ManagerSettings {
  std::optional<std::uint64_t> default_disk_size_mb;
  std::optional<std::uint64_t> default_quota_mb;
  std::filesystem::path data_dir;
  std::string default_network = "ovalnet";
  std::string default_storage = "virtiofs";
  std::string bridge_name = "kavrik0";
  std::vector<std::string> default_ovalnet_peers;
  std::optional<std::string> virtiofsd_path;
  std::uint32_t default_vcpu = 1;
  std::uint32_t default_memory_mb = 512;
  // Where the host's kernel configuration, boot images, module tree and
  // programs are read; the host's own places unless a caller chooses others.
  HostPaths host;
};

struct StopOptions {
  // The shutdown request; a hypervisor that does not answer in time is killed.
  std::chrono::milliseconds api_timeout{10'000};
  // How long an acknowledged shutdown may take before the process is killed.
  std::chrono::milliseconds exit_timeout{30'000};
  std::chrono::milliseconds exit_poll{500};
};

class CommandRunner;

struct StartOptions {
  // The overlay-address probe: attempts, the pause before each attempt after
  // the first, and the time limit of one probe command in the guest.
  std::uint32_t probe_attempts = 10;
  std::chrono::milliseconds probe_interval{2'000};
  std::chrono::milliseconds probe_timeout{5'000};
  // Off: `start` returns once the hypervisor runs and leaves the probe to its
  // caller (ovalnet_probe.hpp).
  bool probe_ovalnet_ip = true;
  // How long the hypervisor's API socket is waited for, and how often tried.
  std::chrono::milliseconds readiness_timeout{30'000};
  std::chrono::milliseconds readiness_poll{20};
  // The files DNS servers are read from, in order.
  std::vector<std::filesystem::path> dns_sources = {"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
  // Runs the start's host commands (storage, network, their clean-up); null:
  // the system's runner.
  CommandRunner* host_runner = nullptr;
};

struct RuntimeStateStore {
  std::filesystem::path vms_dir;
  std::unordered_map<std::string, RuntimeState> states;
  // VMs whose "state.json" cannot be read as a state, by id: the
  // VmStateDamaged text ("<path>: <cause>"). Never in `states` at once.
  std::unordered_map<std::string, std::string> damaged;
};

// A state file as the kernel stamps it: one replaced (always whole, by a
// rename) or changed gets another stamp.
using StateFileStamp = vorn_common::FileStamp;

class VmManager {
 public:
  // Creates "vms" (0700), loads the states, creates "images" and opens the image
  // cache; the first failure is returned and nothing is rolled back. The
  // state and index files are read and written through `fs`, which must
  // outlive the manager.
  [[nodiscard]] static tl::expected<VmManager, Error> open(
      ManagerSettings settings, DataPaths paths, vorn_common::FileSystem& fs = vorn_common::real_file_system());

  // The stored state for the query, read again from its file; on no match
  // the map is reloaded once and the query resolved again.
  [[nodiscard]] tl::expected<RuntimeState, Error> get(VmQuery query);
  // Exact id, then exact name, then unique id prefix (the exact id alone for
  // `VmQuery::exact_id`), in the map as it is; VmNotFound or VmAmbiguous
  // (matches sorted by id, joined by ", ").
  [[nodiscard]] tl::expected<RuntimeState, Error> resolve_vm_id(VmQuery query) const;
  // The VM whose name is exactly `name` (never an id or an id prefix), from
  // the map read again from disk; VmNotFound, or VmAmbiguous when several
  // VMs carry the name.
  [[nodiscard]] tl::expected<RuntimeState, Error> find_by_name(std::string_view name);
  // Adds every VM found on disk to the map (never removes).
  [[nodiscard]] tl::expected<void, Error> list_vm_states();
  // Empties the map, then `list_vm_states`.
  [[nodiscard]] tl::expected<void, Error> reload_vm_states();
  // Writes "<vms>/<id>/state.json" (directory created when missing) under
  // the exclusive "state.lock" and stores a copy in the map. On failure the
  // map and the file are unchanged.
  [[nodiscard]] tl::expected<void, Error> save_runtime_state(const RuntimeState& state);

  // The VM's lock ("vm.lock" in its directory; see above), waiting for
  // another holder. VmNotFound when the VM's directory does not exist; Io
  // for an id that is not one path component or a failing lock. Callers
  // read the state again once they hold it.
  [[nodiscard]] tl::expected<DirLock, Error> lock_vm(std::string_view id) const;

  // Stops a running VM (VmNotRunning otherwise).
  [[nodiscard]] tl::expected<void, Error> stop(VmQuery id, const StopOptions& options = {});
  // Deletes a VM; a running one only with `force` (stopped first).
  [[nodiscard]] tl::expected<void, Error> remove(VmQuery id, bool force, const StopOptions& options = {});
  // `remove` when the VM's lock is free right now; none, with nothing done,
  // while another holder (a start, a stop, another process) has it.
  [[nodiscard]] std::optional<tl::expected<void, Error>> try_remove(VmQuery id, bool force,
                                                                    const StopOptions& options = {});
  // Marks running VMs whose process is gone as stopped, releasing their host
  // resources; VMs whose lock is held elsewhere are left alone. Always succeeds.
  [[nodiscard]] tl::expected<void, Error> refresh_liveness();
  // The same for VM `id` alone (by its exact id; nothing for an id the map
  // does not hold), so that settling one VM costs no pass over every VM.
  void refresh_liveness_of(std::string_view id);
  // Removes the VM directories that hold no state (see Stateless directories
  // above) while nobody is at work on them; the ids of those removed.
  std::vector<std::string> remove_stateless_dirs();
  // The VM's host network torn down (nothing for mode none); NetworkError.
  [[nodiscard]] tl::expected<void, Error> teardown_network(const RuntimeState& state) const;

  // Where network teardown and the VM-directory release go (tests record them); must
  // outlive the manager.
  void set_host_resources(HostResources& resources) noexcept { host_ = &resources; }
  // Records a new VM as created (see above); returns the saved state.
  [[nodiscard]] tl::expected<RuntimeState, Error> create(const CreateVmRequest& request);
  // The checks of the request that come before the image is resolved.
  [[nodiscard]] tl::expected<void, Error> check_create(const CreateVmRequest& request) const;
  // Resolves images for `create` without this manager (resolve_image.hpp).
  [[nodiscard]] ImageResolver image_resolver() const { return ImageResolver(paths_.images, *fs_, image_services_); }
  // The recording of `create`, with the image resolved already.
  [[nodiscard]] tl::expected<RuntimeState, Error> create(const CreateVmRequest& request, ResolvedImage image);
  // Brings a VM that is not running up (see above).
  [[nodiscard]] tl::expected<void, Error> start(VmQuery id, const StartOptions& options = {});
  // The recording of `create` and then `start` of the new VM, with no other
  // owner between them: the state is saved at its creation as a start under
  // way already (one write of it fewer than the two calls). `on_created` is
  // given that state before the start goes on. The created state; the
  // start's error leaves the VM as a failed `start` does.
  [[nodiscard]] tl::expected<RuntimeState, Error> create_and_start(
      const CreateVmRequest& request, ResolvedImage image, const StartOptions& options,
      const std::function<void(const RuntimeState&)>& on_created = {});

  // The pull, import and extraction steps of `create` (tests replace them).
  void set_image_services(ImageServices services) { image_services_ = std::move(services); }

  [[nodiscard]] const ManagerSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const DataPaths& paths() const noexcept { return paths_; }
  // A copy of the map as it is now.
  [[nodiscard]] RuntimeStateStore store() const;
  [[nodiscard]] ImageCache& image_cache() noexcept { return image_cache_; }
  [[nodiscard]] const ImageCache& image_cache() const noexcept { return image_cache_; }

 private:
  // A VM held by this caller: its lock and its state as read under it.
  struct OwnedVm {
    DirLock lock;
    RuntimeState state;
  };

  // Resolves the query, locks the VM (waiting for another holder, or not:
  // none while it has the lock) and reads its state again.
  [[nodiscard]] tl::expected<std::optional<OwnedVm>, Error> own(VmQuery query, bool wait);
  [[nodiscard]] tl::expected<OwnedVm, Error> own(VmQuery query);
  // `remove`, waiting for the VM's lock or not (none when it is held).
  [[nodiscard]] std::optional<tl::expected<void, Error>> remove_when(VmQuery id, bool force, const StopOptions& options,
                                                                     bool wait);
  // The recording of `create`, the new VM's lock kept; `launching` saves it
  // as a start under way, for a start that follows at once.
  [[nodiscard]] tl::expected<OwnedVm, Error> record_new(const CreateVmRequest& request, ResolvedImage image,
                                                        bool launching);
  // `start` under the VM's lock, up to the running hypervisor; the run the
  // overlay probe asks afterwards, when it is asked for and the VM has one.
  // `just_created`: the VM is `record_new`'s, saved as launching already.
  [[nodiscard]] tl::expected<std::optional<OvalnetProbeTarget>, Error> start_owned(OwnedVm owned,
                                                                                   const StartOptions& options,
                                                                                   bool just_created);
  // "state.json" of `id` read again into the map; VmNotFound (and the entry
  // dropped) when the directory or the file is gone.
  [[nodiscard]] tl::expected<RuntimeState, Error> read_fresh(const std::string& id);
  // Every VM's state read from disk, without the map: the readable ones and
  // the errors of the others (a missing state is neither).
  struct Scan {
    std::vector<RuntimeState> states;
    std::vector<std::pair<std::string, Error>> damaged;
  };
  [[nodiscard]] tl::expected<Scan, Error> scan_vm_states() const;
  // What scans last read of each VM's "state.json": a state file is only
  // ever replaced whole, by a rename, so one whose inode, size and times are
  // those seen before a read still holds what that read parsed. A scan reads
  // and parses only the files that changed since; every creation and start
  // scans all VMs.
  struct ReadStates {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<StateFileStamp, RuntimeState>> by_id;
  };
  // The state of `id` as last read, while its file is unchanged.
  [[nodiscard]] std::optional<RuntimeState> read_before(const std::string& id, const StateFileStamp& stamp) const;
  // Puts a scan into the map (after emptying it when `replace`); the map's
  // mutex held.
  void merge_scan(Scan scan, bool replace);
  [[nodiscard]] tl::expected<void, Error> stop_owned(RuntimeState state, const StopOptions& options);
  // The stop of a live hypervisor for a thread whose waits are deferred:
  // tells the guest to shut down (once per request), then gives the wait
  // for it up (the Io error EAGAIN, nothing else done) until it has ended or
  // its time is up, when the hypervisor is killed. None when the stop is to
  // go on.
  [[nodiscard]] std::optional<tl::expected<void, Error>> stop_deferring(vorn_common::WaitDeferral& deferral,
                                                                        const RuntimeState& state,
                                                                        const std::string& socket_path,
                                                                        const std::string& own_socket,
                                                                        const StopOptions& options);
  // A state whose start recorded its launch but not its end (the starter
  // was killed), judged by the VM's owner: its hypervisor alive, saved as
  // running; else released like a dead VM and saved as stopped. Any other
  // state comes back as it is. The VM's lock held.
  [[nodiscard]] tl::expected<RuntimeState, Error> settle_launch(RuntimeState state);
  [[nodiscard]] tl::expected<void, Error> remove_owned(OwnedVm owned, bool force, const StopOptions& options);
  // Forced removal of a VM whose state cannot be read, from its directory alone.
  [[nodiscard]] std::optional<tl::expected<void, Error>> remove_damaged(const std::string& id,
                                                                        const StopOptions& options, bool wait);
  // Records the VM as damaged (logged once per file and cause); the
  // VmStateDamaged error naming its file and the cause. The map's mutex held.
  Error mark_damaged(const std::string& id, const Error& cause);
  // Whether a VM of the map carries the name.
  [[nodiscard]] bool name_taken(std::string_view name) const;
  // `resolve_vm_id` with the map's mutex held.
  [[nodiscard]] tl::expected<RuntimeState, Error> resolve_held(VmQuery query) const;
  // VmNotFound for `query`, or VmStateDamaged while a damaged VM (whose name
  // cannot be read) could be the one asked for. The map's mutex held.
  [[nodiscard]] Error not_found_unless_damaged(const std::string& query) const;
  // Whether `id` is a VM known as damaged.
  [[nodiscard]] bool known_damaged(std::string_view id) const;
  // `remove` of a VM whose directory is gone or is no directory (a symbolic
  // link in its place); none when the directory is there.
  [[nodiscard]] std::optional<tl::expected<void, Error>> remove_vanished(std::string_view query,
                                                                         const RuntimeState* known);
  // `lock_vm` without waiting: none while another holder has the lock.
  [[nodiscard]] tl::expected<std::optional<DirLock>, Error> try_lock_vm(std::string_view id) const;
  [[nodiscard]] tl::expected<std::optional<DirLock>, Error> take_vm_lock(std::string_view id, bool wait) const;
  // The liveness judgement of one VM (see refresh_liveness), by its exact id.
  void judge_liveness(const std::string& id);

  VmManager(ManagerSettings settings, DataPaths paths, RuntimeStateStore store, vorn_common::FileSystem& fs)
      : settings_(std::move(settings)),
        paths_(std::move(paths)),
        store_(std::move(store)),
        fs_(&fs),
        host_(&host_resources()) {}

  ManagerSettings settings_;
  DataPaths paths_;
  // Guards `store_` and `reported_damage_` (see above); behind a pointer so
  // that the manager can be moved before it is shared.
  std::unique_ptr<std::mutex> map_mutex_ = std::make_unique<std::mutex>();
  RuntimeStateStore store_;
  ImageCache image_cache_;
  vorn_common::FileSystem* fs_;
  HostResources* host_;
  ImageServices image_services_ = default_image_services();
  std::unordered_set<std::string> reported_damage_;
  // Behind a pointer for the same reason as the map's mutex.
  std::unique_ptr<ReadStates> read_states_ = std::make_unique<ReadStates>();
};

}  // namespace kavrik
