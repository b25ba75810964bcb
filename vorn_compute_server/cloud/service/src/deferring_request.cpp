// `run_deferring` and the node's places for heavy VM steps (dispatch.hpp).
#include "vorn_compute_server/cloud/service/dispatch.hpp"
#include "vorn_compute_server/cloud/service/driver_calls.hpp"
#include "vorn_compute_server/cloud/service/handler.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/processors.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_common/wait_deferral.hpp>
#include <vorn_common/work_gate.hpp>
#include <wexo/db/store.hpp>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vorn_compute_server::cloud::arms {
namespace {

using nlohmann::json;

// One request whose waits for a VM are deferred: its runs, its parking on a
// timer of the runtime while it waits for a lock or its guest, and its turn
// in the queue of the node's places for heavy steps.
//
// Whenever it is not running on a thread, it is held by the runtime's
// blocking pool, parked, and by nothing else: its place's handler and its
// timer's handler hold it weakly. When the runtime stops, the pool drops it
// with its other work, before the runtime's I/O objects go (its timer
// included) and while its caller's connection is still there to be dropped.
class DeferringRequest : public std::enable_shared_from_this<DeferringRequest> {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kMostPause{100};

  DeferringRequest(ServiceArm arm, std::shared_ptr<ComputeServiceHandler> handler, json params, ServiceDone done,
                   vorn_common::Runtime& runtime, const vorn_common::CancelToken* cancel)
      : arm_(arm),
        handler_(std::move(handler)),
        params_(std::move(params)),
        done_(std::move(done)),
        timer_(runtime.io()),
        pool_(runtime.blocking_pool()),
        cancel_(cancel) {}

  // On the calling thread (of the pool): the first run, here, when a place
  // is free and nobody waits for one; else its turn in the queue.
  void start() {
    if (take_place_or_queue()) run();
  }

 private:
  // A place at once (true), or none, the request then queued for one: at
  // its turn the place is handed to it and its run starts at once on a pool
  // thread, ahead of any queue, so that no place waits on work that cannot
  // run. Queued, it is held by the runtime's pool (parked), not by the gate,
  // which outlives every runtime.
  bool take_place_or_queue() {
    const std::uint64_t parked = pool_.park([self = shared_from_this()] { self->run(); });
    if (parked == 0) return false;  // the runtime stops: dropped
    auto place = heavy_vm_steps().take_or_queue(
        [weak = weak_from_this(), pool = pool_, parked](vorn_common::WorkGate::Place handed) noexcept {
          auto self = weak.lock();
          if (!self) return;  // dropped with its runtime: the place goes on
          self->place_.emplace(std::move(handed));
          // The run takes the place; a runtime that stops drops both.
          if (!pool.resume(parked)) self->place_.reset();
        });
    if (!place) return false;
    (void)pool_.unpark(parked);
    place_.emplace(std::move(*place));
    return true;
  }

  // One run of the arm on the calling thread (of the pool), holding the
  // place it was handed, which goes back when it ends. Then it answers, or,
  // when the run gave a wait up, parks on the timer.
  void run() {
    deferral_.clear();
    ServiceOutcome outcome;
    {
      vorn_common::HeldPlace held(heavy_vm_steps(), std::move(*place_));
      place_.reset();
      vorn_common::WaitDeferral::Scope deferring(deferral_);
      KeptTickets::Scope keeping(tickets_);
      vorn_common::CancelToken::Scope request(cancel_);
      outcome = arm_(*handler_->store, params_);
    }
    if (deferral_.deferred()) {
      pause_ = kFirstPause;
      park();
      return;
    }
    // The tickets come back before the answer, so that the caller's next
    // request finds them.
    tickets_.release();
    ServiceDone done = std::move(done_);
    done(std::move(outcome));
  }

  // Parks in the pool and waits on the timer, a try at a time, until the
  // wait given up is over or the caller has gone; then waits for its turn
  // for a place. Called on a pool thread, or on an I/O thread from the
  // timer, while the runtime lives.
  void park() {
    const std::uint64_t parked = pool_.park([self = shared_from_this()] {});
    if (parked == 0) return;  // the runtime stops: dropped
    timer_.expires_after(pause_);
    timer_.async_wait([weak = weak_from_this(), pool = pool_, parked](const asio::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // Held here from now on: a runtime that stops meanwhile finds nothing
      // of it parked.
      if (!pool.unpark(parked)) return;
      const bool gone = self->cancel_ != nullptr && self->cancel_->cancelled();
      if (!gone && !self->deferral_.wait_over_now()) {
        self->pause_ = std::min(self->pause_ * 2, kMostPause);
        self->park();
        return;
      }
      if (self->take_place_or_queue()) {
        (void)self->pool_.spawn_now([self] { self->run(); });
      }
    });
  }

  ServiceArm arm_;
  std::shared_ptr<ComputeServiceHandler> handler_;  // keeps the store alive too
  json params_;
  ServiceDone done_;
  asio::steady_timer timer_;
  vorn_common::Runtime::BlockingPool pool_;
  const vorn_common::CancelToken* cancel_;
  vorn_common::WaitDeferral deferral_;
  KeptTickets tickets_;
  std::optional<vorn_common::WorkGate::Place> place_;  // handed, for the next run
  std::chrono::milliseconds pause_ = kFirstPause;
};

// The handler for work that outlives the slot's read guard; null when the
// slot is empty.
std::shared_ptr<ComputeServiceHandler> request_handler(wexo::CloudDomain& d) {
  auto guard = d.computeservice_handler.read();
  return guard ? guard.shared() : nullptr;
}

}  // namespace

void run_deferring(ServiceArm arm, wexo::CloudDomain& d, const json& params, ServiceDone done) {
  auto* runtime = vorn_common::Runtime::current();
  auto handler = runtime != nullptr ? request_handler(d) : nullptr;
  // Off a runtime, or without a handler (which the arm reports), it waits
  // like the synchronous form.
  if (!handler) return done(arm(d, params));
  std::make_shared<DeferringRequest>(arm, std::move(handler), params, std::move(done), *runtime,
                                     vorn_common::CancelToken::current())
      ->start();
}

vorn_common::WorkGate& heavy_vm_steps() {
  static vorn_common::WorkGate gate(kHeavyStepsPerProcessor *
                                    std::max<std::size_t>(1, vorn_common::usable_processors()));
  return gate;
}

}  // namespace vorn_compute_server::cloud::arms
