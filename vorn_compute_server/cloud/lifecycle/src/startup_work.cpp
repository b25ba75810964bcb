#include "startup_work.hpp"

#include "records.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

// How often a VM whose lock another holder has is tried again.
constexpr std::chrono::milliseconds kBusyRetryPause{200};

// The longest pause before a VM whose jobs could not be told is looked at
// again.
constexpr std::chrono::milliseconds kMostAskAgainPause{30'000};

}  // namespace

StartupWork::StartupWork(std::string sid, bool marks, std::function<bool()> work, std::chrono::milliseconds pause)
    : sid_(std::move(sid)), marks_(marks), work_(std::move(work)), pause_(pause), first_pause_(pause) {
  if (marks_) mark_being_settled(sid_);
}

void StartupWork::queue() {
  spawn_vm_task(sid_, "", [self = shared_from_this()] { self->run(); });
}

void StartupWork::run() {
  auto* runtime = vorn_common::Runtime::current();
  bool deferred = false;
  bool again = false;
  try {
    if (runtime == nullptr) {
      again = work_();
    } else {
      deferral_.clear();
      {
        vorn_common::WaitDeferral::Scope deferring(deferral_);
        again = work_();
      }
      deferred = deferral_.deferred();
    }
  } catch (...) {
    done();
    throw;
  }
  if (again && !deferred) {
    ask_again();
    return;
  }
  if (!deferred) {
    done();
    return;
  }
  if (!warned_) {
    warned_ = true;
    // Only a lock is another holder's; any other wait given up is the
    // settling's own (a guest told to stop, say).
    if (deferral_.lock_file()) {
      vlog::warn(kRpcLogTarget, "Reconcile: VM {} is held by another process; it is settled once that is done", sid_);
    } else {
      vlog::info(kRpcLogTarget, "Reconcile: VM {} waits for work under way on it; it is settled once that is done",
                 sid_);
    }
  }
  if (marks_) mark_settling_held(sid_, true);
  waiting_.emplace();
  if (!timer_) timer_.emplace(runtime->io());
  park();
}

void StartupWork::park() {
  timer_->expires_after(kBusyRetryPause);
  timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (!self->deferral_.wait_over_now()) {
      self->park();
      return;
    }
    if (self->marks_) mark_settling_held(self->sid_, false);
    self->queue();
    self->waiting_.reset();
  });
}

void StartupWork::ask_again() {
  if (marks_) mark_settling_held(sid_, true);
  const auto pause = pause_;
  pause_ = std::min(
      {std::chrono::duration_cast<std::chrono::milliseconds>(pause_ * 3 / 2), first_pause_ * 15, kMostAskAgainPause});
  auto again = [self = shared_from_this()] {
    if (self->marks_) mark_settling_held(self->sid_, false);
    self->queue();
  };
  // No background ticket meanwhile: the wait may last as long as the
  // process manager does not answer.
  if (auto* runtime = vorn_common::Runtime::current()) {
    if (!timer_) timer_.emplace(runtime->io());
    timer_->expires_after(pause);
    timer_->async_wait([again](const asio::error_code& ec) {
      if (ec) return;
      again();
    });
    return;
  }
  std::thread([pause, again] {
    std::this_thread::sleep_for(pause);
    again();
  }).detach();
}

void StartupWork::done() {
  if (marks_) mark_settled(sid_);
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
