// The steps after a VM came up, shared by the in-process deployment, the
// in-process power operations and the job monitor's success path, and the
// two clean-ups of the life cycle: giving back the slices of a VM whose
// creation failed, and removing a hypervisor VM whose record is gone.
//
// `after_vm_up` runs, in this order:
//  1. the overlay-address lookup, when asked for and no address is known
//     (a driver error counts as no address). The guest claims the address,
//     so a found one (and one handed in as learned) counts only when
//     `accept_ovalnet_claim` takes it; the check and the write of step 2
//     happen under `hold_ovalnet_claims`. A monitor tells of the lookup in the
//     VM log ("Detecting Ovalnet IP...", "Ovalnet IP not available yet — may
//     take a moment after boot") and names an accepted address in the daemon
//     log at once ("<who>: ovalnet_ip=<address>"); a task names it only after
//     the record was saved;
//  2. one write of the record (`write_vm`; `write_job_end` for a monitor's
//     job, which writes nothing and ends the steps with a WARN when the
//     record names another job): the state, the job id cleared when asked,
//     the hypervisor id to store, the address learned here or handed in as
//     learned; when the lookup ran or an address was handed in as learned
//     and none was accepted, the address of an earlier run is cleared (the
//     guest of this run did not name one that may stand). A record that
//     cannot be read is reported as
//     ERROR "<who>: <write.read_failure>: <error>" (a task also writes "ERROR:
//     <error>" with status "failed" to the VM log); a task stops there, a
//     monitor only when the record is gone. When the record is gone and
//     `write.gone_when` is set, the VM made for it is left running and named
//     (`remove_for_gone_record`, removal.hpp); when `write.gone_when` is set and a
//     deletion marked the record (state deleted), nothing is written and
//     the VM made for it goes.
//     A failed save after a good read is ERROR "<who>: <write.save_failure>: <e>"
//     and the steps go on;
//  3. "Ovalnet IP: <address>" when there is one and `address.log`;
//  4. for a VM whose new state is running: its host name (when `setup.host_name`
//     is set and the hypervisor id known), its SSH keys (the handed-in keys,
//     else the saved record's), and for a monitor the health check. When a
//     guest command fails and the VM turns out gone (its record gone, marked
//     by a deletion, or naming another hypervisor VM), or the daemon stops
//     its guest commands, the steps end with the routine's one INFO line:
//     nothing more runs in its guest and no line is written. A VM found gone
//     once its guest steps are over ends them with INFO "<who>: VM <sid> is
//     gone; its set-up ends here". A request that ends the run cancels these
//     steps (`cancel_guest_setup`); they are known to it from before the
//     write of step 2 until they end;
//  5. INFO "<who>: <done.info>" (when not empty), then `done.line` with
//     status "completed".
// The SSH-key lines: "Injected <n> SSH key(s)" (a monitor adds " into
// /root/.ssh/authorized_keys"), "Failed to inject <n> SSH key(s): <why>",
// "Refused <n> SSH key(s) that are not single lines"; a monitor also writes
// "Injecting <n> SSH key(s)...", "Cannot inject SSH keys — no hypervisor
// container" and "No SSH keys configured — add keys in Settings to enable
// SSH access".
//
// Thread-safety: every function may be called from any thread at once; all
// block on the store, the driver and the guest commands.
#pragma once

#include "records.hpp"

#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/model.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud::lifecycle_detail {

// Who runs the steps: an in-process task, or a job monitor, whose VM log
// tells more (see above).
enum class Teller { Task, Monitor };

// Step 2: the one write of the record.
struct RecordWrite {
  VmState state = VmState::Running;
  // A line for the VM's log, stored in the write of `state` (alone when
  // that write does not happen).
  std::optional<std::string> up_line{};
  bool clear_job = false;
  // A monitor's job: the write happens only while the record still names
  // it; otherwise a WARN says so and the steps end there.
  std::optional<std::int64_t> job_id{};
  // The state that the request of these steps stored: the write happens
  // only while the record still holds it (a newer request or a deletion
  // owns the record otherwise: INFO "<who>: VM <sid> is <State> now; its
  // outcome is not stored", and the steps end there). None for a
  // deployment; even then a deletion's mark (state deleted) is never
  // overwritten.
  std::optional<VmState> expect{};
  // The number of the request of these steps: with `expect`, the write also
  // happens over a later request of the same kind, which these steps answer
  // (`StateRule`, records.hpp); never over one of another kind.
  std::optional<std::uint64_t> request{};
  std::optional<std::string> hid{};  // the hypervisor id to store
  std::string read_failure{};
  std::string save_failure{};
  std::optional<std::string> gone_when{};  // "during creation", ...: remove the VM of a record marked deleted
};

// Steps 1 and 3: the overlay address.
struct AddressSteps {
  std::optional<std::string> known{};    // known before, not stored
  std::optional<std::string> learned{};  // known before, stored
  bool ask = false;                      // look it up when none is known
  bool log = false;                      // "Ovalnet IP: <address>"
};

// Step 4: what a running VM's guest is given.
struct GuestSetup {
  std::optional<std::string> host_name{};
  const std::vector<std::string>* keys = nullptr;  // none: the saved record's
};

// Step 5.
struct DoneLines {
  std::string info{};  // the daemon log's, when not empty
  std::string line{};  // the VM log's
};

// Every member of these parts has a default (an empty `{}` one too, which
// tells the compiler that leaving it out is meant), so that a caller names
// only what it sets.
struct PostStart {
  wexo::CloudDomain& store;
  const HypervisorDriver& driver;
  const GuestSettings& guest;
  Teller teller = Teller::Task;
  std::string who{};  // daemon-log prefix: "deploy_vm background", "start_vm monitor", ...
  std::string sid{};
  std::optional<std::string> hid{};  // the hypervisor VM, when known
  RecordWrite write{};
  AddressSteps address{};
  GuestSetup setup{};
  DoneLines done{};
  // The in-process creation of the VM, ended in step 2's write (under the
  // record lock, once the record with its hypervisor id is saved): from then
  // on the record is the VM's, and what the creation's remaining steps (its
  // guest's set-up) wait for holds up no request of it.
  CreationInFlight* creation = nullptr;
};

void after_vm_up(const PostStart& step);

// Ends the guest set-up (step 4 above) of VM `sid` that is in flight, if
// any: for a request whose state is stored (a stop, a restart, a deletion,
// named by `by`), which ends the run the set-up was for and so does not
// wait for it. A power request calls it once its task is queued, so that
// the set-up's end leads straight to that task (no settling between). When there was one, it writes "Guest set-up
// cancelled: <by> ends this run" to the VM's log at once; the guest command running is killed, and the steps end with
// INFO "<who>: guest set-up of VM <sid> cancelled: <by> ends its run", writing nothing more to the VM's log. A set-up
// that begins after this call is not touched. Takes the VM's record lock when it writes: the caller holds none.
void cancel_guest_setup(wexo::CloudDomain& store, std::string_view sid, std::string_view by);

// The overlay address that the guest of VM `sid` claims, in its canonical
// form, when the daemon may store and use it: an IP address another host can
// reach the guest at (vorn_common::is_usable_peer_address: not loopback in
// any spelling, unspecified, multicast, link-local, site-local, IPv4-mapped,
// nor in a special-purpose range no host may hold), that is none of the
// node's own (an address of one of its interfaces, or the daemon's
// OVALNET_IP) and carries none of them (6to4, NAT64, ...:
// vorn_common::embedded_ipv4_addresses), and that no other VM record of
// this node holds. None otherwise, with WARN "<who>: VM <sid> claims overlay
// address <claim, debug-quoted>, which is not a usable address; not
// stored", "<who>: VM <sid> claims overlay address <address>, which is an
// address of this node; not stored" (with "which carries <IPv4 address>, an
// address of this node" for a form that carries one, and with "which cannot
// be told apart from this node's addresses" when the interfaces cannot be
// read), or
// "<who>: VM <sid> claims overlay address <address>, which VM <other sid>
// holds; not stored". Reads every VM record (a record that cannot be read
// holds nothing). The caller holds `hold_ovalnet_claims` from this check
// until the address is saved, so that two claims of one address at the same
// instant cannot both pass.
[[nodiscard]] std::optional<std::string> accept_ovalnet_claim(const wexo::CloudDomain& store, std::string_view sid,
                                                              std::string_view claimed, std::string_view who);

// The node's one lock of overlay-address claims: held from
// `accept_ovalnet_claim` until the accepted address is saved. Takes no other
// lock; the caller may write records while holding it.
[[nodiscard]] std::unique_lock<std::mutex> hold_ovalnet_claims();

// Sets free every slice of `slice_ids` that is still bound to VM `sid`, each
// read right before its release: a slice taken by another deployment
// meanwhile is left alone. INFO "<who>: slice <id> rolled back to Free" for
// each; a save that fails is ignored.
void release_slices(wexo::CloudDomain& store, const std::string& sid, const std::vector<std::string>& slice_ids,
                    std::string_view who);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
