// One VM's start-up work (reconcile.hpp), run in the VM's own queue
// (`spawn_vm_task`), so that no request's task of that VM runs beside it.
//
// On a runtime its waits for the VM are deferred
// (vorn_common/wait_deferral.hpp): a VM whose lock another holder has
// (another process at work on it) is tried again once that lock is free,
// holding no thread meanwhile, with WARN "Reconcile: VM <sid> is held by
// another process; it is settled once that is done" the first time. So it
// delays no other VM and no request. With `marks`, the VM counts as being
// settled (records.hpp) until its work has run, and as held while it waits
// for the other holder; it counts as a background task while it waits too.
//
// Thread-safety: `queue` once per object; the work then runs on the VM's
// worker, one run at a time.
#pragma once

#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/wait_deferral.hpp>

#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn_compute_server::cloud::lifecycle_detail {

class StartupWork : public std::enable_shared_from_this<StartupWork> {
 public:
  StartupWork(std::string sid, bool marks, std::function<void()> work);

  // Queues the work in the VM's queue.
  void queue();

 private:
  void run();
  void park();
  void done();

  std::string sid_;
  bool marks_;
  std::function<void()> work_;
  vorn_common::WaitDeferral deferral_;
  std::optional<asio::steady_timer> timer_;
  std::optional<BackgroundTaskTicket> waiting_;
  bool warned_ = false;
};

}  // namespace vorn_compute_server::cloud::lifecycle_detail
