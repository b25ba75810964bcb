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
// A work that could not tell what acts on the VM (the process manager did
// not answer) returns true: it runs again after a pause that starts at
// `pause` and grows by half each time, up to 15 times `pause` and never
// more than 30 s, the VM counting as being
// settled and held meanwhile (its power requests and deletions are refused
// "VM is being settled"), holding no thread.
//
// Thread-safety: `queue` once per object; the work then runs on the VM's
// worker, one run at a time.
#pragma once

#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/wait_deferral.hpp>

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn_compute_server::cloud::lifecycle_detail {

class StartupWork : public std::enable_shared_from_this<StartupWork> {
 public:
  StartupWork(std::string sid, bool marks, std::function<bool()> work,
              std::chrono::milliseconds pause = std::chrono::milliseconds(1000));

  // Queues the work in the VM's queue.
  void queue();

 private:
  void run();
  void park();
  void done();
  void ask_again();

  std::string sid_;
  bool marks_;
  std::function<bool()> work_;
  std::chrono::milliseconds pause_;
  std::chrono::milliseconds first_pause_;
  vorn_common::WaitDeferral deferral_;
  std::optional<asio::steady_timer> timer_;
  std::optional<BackgroundTaskTicket> waiting_;
  bool warned_ = false;
};

}  // namespace vorn_compute_server::cloud::lifecycle_detail
