// The arms of the "computeservice.<name>" methods, and the steps they share.
//
// The compute method router lists every arm in its one method table
// (router.hpp); nothing else maps names to arms. An arm:
//  1. reads its named parameters from `params` in the method's order (a
//     string is a JSON string, a u32 a JSON integer in range, a string array
//     an array of strings only); the first one absent, null or mistyped ends
//     the call with "Missing required parameter: <name>", also when no
//     handler is installed;
//  2. takes the read side of the domain's `computeservice_handler` (see
//     `with_handler`); an empty slot ends the call with "Handler not
//     initialized. Call init_handlers() first.";
//  3. runs the method; a `ServiceError` becomes its display text;
//  4. writes the value as JSON text: records and arrays as their JSON forms,
//     text results as a JSON string; a writer failure is
//     "Serialization error: <error>".
// The outcome is the result text or the error message.
//
// Arms block the calling thread for as long as the method runs (call them on
// the blocking pool). The statistics arms also come in an asynchronous form
// (`AsyncServiceArm`): on a thread of a runtime they do steps 1 and 2 and
// the store and driver reads on the calling thread, then let go of the read
// guard (the handler itself stays alive), wait for the statistics sampler
// without holding any thread and call `done` once, on an I/O thread of that
// runtime (never, if the runtime shuts down meanwhile). So does `vm_exec`:
// its guest exchange runs on a thread of the runtime's waiting pool, which
// answers when the command ends (vm_console.hpp), under the calling thread's
// current cancellation, which must stay valid until `done` has been called or
// dropped. An outcome known before the wait, and every outcome off a
// runtime's threads (where they block like the synchronous form), is handed
// to `done` before they return.
//
// `run_deferring` gives any synchronous arm that may wait for a VM (its lock
// held by a slow stop, another request, or another process at work on it;
// its guest shutting down) a form that waits without a thread. Every request
// runs on a thread of the blocking pool, which all requests share; a request
// that held its thread while it waited would, with each VM's bound of
// waiting requests (driver_calls.hpp) multiplied by the VMs, fill the pool,
// and another VM's request or a new deployment would find no thread. So the
// arm runs with its waits for a VM deferred (vorn_common/wait_deferral.hpp):
// where it would wait, the VM manager fails at once with nothing more done
// and the arm ends early (`wait_deferred()`). Its outcome is then dropped
// and the request parks on a timer of the runtime, which tries, from an I/O
// thread, whether the wait is over (that lock free, that guest's hypervisor
// ended or its time up: every 5 ms at first, every 100 ms at most; a try is
// an open and a non-blocking flock, or a poll of a process handle), holding
// no thread meanwhile. Once it is over, or the caller has gone (the calling
// thread's cancellation, which must stay valid until `done` has been called
// or dropped), the arm runs again from its start on the pool: a caller that
// went away gets the arm's answer for an abandoned wait. Its VM tickets stay
// taken from its first run to its answer (`KeptTickets`), so a parked
// request still counts toward its VM's bound. The arm must be one that may
// run again after a deferred wait; what it did before it (a log line) is
// done again on the next run. The lock may be taken again between the try
// and the run: the request then parks again. While parked (on the timer or
// in the queue for a place) the request is held by the runtime's blocking
// pool alone: a runtime that shuts down drops it there, without an answer,
// as for the other asynchronous arms, before its I/O objects go. Off a
// runtime's threads the arm runs and waits as its synchronous form.
// `deferring<A>` is that form of arm `A`.
// Such arms do the node's heavy VM work (a deletion stops a VM, takes down
// its devices and mounts and removes its directory), and a burst of them
// (the waits of many VMs' requests ending together, when their VMs' stops
// reach their limit at once) must not crowd out the requests that only read.
// So each run holds a place among the node's heavy steps (`heavy_vm_steps()`,
// see there for their number), as a `vorn_common::HeldPlace`, taken before
// it runs and given back when it ends, deferred or not. A request that finds
// none free (or others waiting for one) waits for its turn in the gate's one
// queue, parked without a thread, behind the deletions and the VM tasks that
// asked before it, whichever kind they are; at its turn it is handed the
// place and its run starts at once on a pool thread, made beyond the pool's
// bound if need be (`vorn_common::Runtime::BlockingPool::spawn_now`), so that
// no place is held by work that waits in the pool's queue behind threads that
// wait for places. A request whose wait ends on the timer queues for a place
// the same way. A run keeps its place through the waits that it does not
// give up, so that each thread made beyond the pool's bound for a handed
// place runs work that holds it: such threads never outnumber the places.
// The in-process VM tasks (creation, start, stop, restart: background.hpp)
// share these places and the queue; each waits for its turn on its own
// worker thread (`vorn_common::WorkGate::take`), so that the heavy work of
// deletions and tasks together stays within what the processors and disks
// carry.
// All arms are thread-safe.
#pragma once

#include <vorn_common/work_gate.hpp>
#include <wexo/db/store.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_compute_server::cloud {

// Result text, or the error message.
using ServiceOutcome = tl::expected<std::string, std::string>;

using ServiceDone = std::function<void(ServiceOutcome)>;

using ServiceArm = ServiceOutcome (*)(wexo::CloudDomain& domain, const nlohmann::json& params);
using AsyncServiceArm = void (*)(wexo::CloudDomain& domain, const nlohmann::json& params, ServiceDone done);

// "Handler not initialized. Call init_handlers() first."
inline constexpr std::string_view kHandlerNotInitialized = "Handler not initialized. Call init_handlers() first.";

namespace arms {

[[nodiscard]] inline tl::unexpected<std::string> fail(std::string message) {
  return tl::make_unexpected(std::move(message));
}

// Step 2 and 3: `operation(handler)` under the read guard of the handler
// slot, which is held until the operation has built its reply text.
template <class Operation>
[[nodiscard]] ServiceOutcome with_handler(wexo::CloudDomain& domain, Operation&& operation) {
  auto guard = domain.computeservice_handler.read();
  if (!guard) return fail(std::string(kHandlerNotInitialized));
  return std::forward<Operation>(operation)(*guard);
}

[[nodiscard]] ServiceOutcome node_register(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome node_status(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome list_slices(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome get_slice(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome list_vms(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome get_vm(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome vm_logs(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome vm_exec(wexo::CloudDomain& d, const nlohmann::json& params);
void vm_exec_async(wexo::CloudDomain& d, const nlohmann::json& params, ServiceDone done);
[[nodiscard]] ServiceOutcome inject_ssh_keys(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome node_stats(wexo::CloudDomain& d, const nlohmann::json& params);
void node_stats_async(wexo::CloudDomain& d, const nlohmann::json& params, ServiceDone done);
[[nodiscard]] ServiceOutcome vm_stats(wexo::CloudDomain& d, const nlohmann::json& params);
void vm_stats_async(wexo::CloudDomain& d, const nlohmann::json& params, ServiceDone done);
[[nodiscard]] ServiceOutcome get_deployment_logs(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome list_deployments(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome migrate_secret(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome get_ssh_keys(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome set_ssh_keys(wexo::CloudDomain& d, const nlohmann::json& params);
void run_deferring(ServiceArm arm, wexo::CloudDomain& d, const nlohmann::json& params, ServiceDone done);
// The node's places for heavy VM steps (see `run_deferring`): what they
// bound is work on the host's processors and disks (unpacking a root,
// building a root image, setting up and taking down devices and mounts,
// spawning processes), never a wait (for a guest, the registry, a lock, a
// job or a hypervisor getting ready), which gives its place back.
//
// Two per processor the daemon may use: a heavy step spends part of its
// time waiting on its child processes and on the disk (a record's fsync,
// an image written by mkfs.ext4 and debugfs), when a place per processor
// leaves the processors idle, while more than two only crowd them (many
// deployments at once, bench/drel). Their number bounds how many
// runs hold places at a time, and so the threads made beyond the blocking
// pool's bound for them.
inline constexpr std::size_t kHeavyStepsPerProcessor = 2;
[[nodiscard]] vorn_common::WorkGate& heavy_vm_steps();
template <ServiceArm A>
void deferring(wexo::CloudDomain& d, const nlohmann::json& params, ServiceDone done) {
  run_deferring(A, d, params, std::move(done));
}
[[nodiscard]] ServiceOutcome list_images(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome list_jobs(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome job_logs(wexo::CloudDomain& d, const nlohmann::json& params);

}  // namespace arms
}  // namespace vorn_compute_server::cloud
