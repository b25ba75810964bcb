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

#include <asio/io_context.hpp>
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
// timer of the runtime while it waits for a lock, and its turn in the queue
// of the node's places for heavy steps.
//
// While it waits for a place it holds no asio object (its timer is made
// for each wait on it), so that it may die on whatever thread hands its
// place on.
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
        io_(runtime.io()),
        pool_(runtime.blocking_pool()),
        cancel_(cancel) {}

  // On the calling thread (of the pool): the first run, here, when a place
  // is free and nobody waits for one; else its turn in the queue.
  void start() { runs_from_pool_thread(); }

 private:
  // Runs on this thread (of the pool) while a place is there for it at
  // once; otherwise ends parked (on the timer, or in the queue for a place).
  void runs_from_pool_thread() {
    for (;;) {
      if (!deferral_.holds()) {
        auto place = queue_for_place();
        if (!place) return;
        deferral_.hold(heavy_vm_steps(), std::move(*place));
      }
      if (!run()) return;
    }
  }

  // A place at once, or none, the request then queued for one: at its turn
  // the place is handed to it and its run starts at once on a pool thread,
  // ahead of any queue, so that no place waits on work that cannot run.
  // Queued, it is held by the runtime's pool (parked), not by the gate,
  // which outlives every runtime: when the runtime stops, the request dies
  // with the pool's other work, and its place goes to the next waiter.
  std::optional<vorn_common::WorkGate::Place> queue_for_place() {
    const std::uint64_t parked = pool_.park([self = shared_from_this()] { self->runs_from_pool_thread(); });
    if (parked == 0) return std::nullopt;  // the runtime stops: dropped
    auto place = heavy_vm_steps().take_or_queue(
        [weak = weak_from_this(), pool = pool_, parked](vorn_common::WorkGate::Place handed) {
          auto self = weak.lock();
          if (!self) return;  // dropped with its runtime
          self->deferral_.hold(heavy_vm_steps(), std::move(handed));
          if (!pool.resume(parked)) self->deferral_.let_go();
        });
    if (place) (void)pool_.unpark(parked);
    return place;
  }

  // One run of the arm on the calling thread (of the pool), holding its
  // place. Whether it is to run again at once: it gave its place up and
  // waits for one again. Otherwise it answered, or parked on the timer.
  bool run() {
    deferral_.clear();
    deferral_.keep_place_through_waits(after_place_wait_);
    ServiceOutcome outcome;
    {
      vorn_common::WaitDeferral::Scope deferring(deferral_);
      KeptTickets::Scope keeping(tickets_);
      vorn_common::CancelToken::Scope request(cancel_);
      outcome = arm_(*handler_->store, params_);
    }
    deferral_.let_go();
    if (deferral_.deferred()) {
      after_place_wait_ = deferral_.place_waited_for() != nullptr;
      if (after_place_wait_) return true;
      pause_ = kFirstPause;
      park();
      return false;
    }
    // The tickets come back before the answer, so that the caller's next
    // request finds them.
    tickets_.release();
    ServiceDone done = std::move(done_);
    done(std::move(outcome));
    return false;
  }

  // Waits on an I/O thread, a try at a time, until the lock is free or the
  // caller has gone; then waits for its turn for a place. Called on a pool
  // thread, while the runtime lives.
  void park() {
    if (!timer_) timer_.emplace(io_);
    timer_->expires_after(pause_);
    timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      const bool gone = self->cancel_ != nullptr && self->cancel_->cancelled();
      if (!gone && !self->deferral_.wait_over_now()) {
        self->pause_ = std::min(self->pause_ * 2, kMostPause);
        self->park();
        return;
      }
      // Gone before the request waits in the gate's queue (see above).
      self->timer_.reset();
      auto place = self->queue_for_place();
      if (!place) return;
      self->deferral_.hold(heavy_vm_steps(), std::move(*place));
      (void)self->pool_.spawn_now([self] { self->runs_from_pool_thread(); });
    });
  }

  ServiceArm arm_;
  std::shared_ptr<ComputeServiceHandler> handler_;  // keeps the store alive too
  json params_;
  ServiceDone done_;
  asio::io_context& io_;
  vorn_common::Runtime::BlockingPool pool_;
  const vorn_common::CancelToken* cancel_;
  vorn_common::WaitDeferral deferral_;
  KeptTickets tickets_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::milliseconds pause_ = kFirstPause;
  bool after_place_wait_ = false;  // the last run gave its place up for a wait and found none after it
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
