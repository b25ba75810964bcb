// The process's asynchronous runtime: one `asio::io_context` run by a fixed
// set of I/O threads (one per CPU by default) for sockets, timers and
// signals, and a separate blocking pool for everything that may block
// (request dispatch, store access, driver calls, child processes).
//
// I/O threads must never block: handlers that would block hand their work to
// `spawn_blocking`, or to `run_blocking`, which brings the result back to an
// I/O completion handler.
//
// The blocking pool starts no thread up front. Each submission goes to an
// idle pool thread or, when none is idle, waits in a FIFO queue, with a new
// thread started for it while the pool has fewer than `max_blocking_threads`
// (512 by default). A burst's threads are made one after another by the new
// threads themselves, so the thread handing work over (an I/O thread) makes
// at most one, and short work is often done before the next is made. Work
// that must not wait (`BlockingPool::spawn_now`) never queues: it goes to an
// idle thread or to a thread made for it, beyond the bound when need be;
// such a thread retires after its work while the pool is beyond its bound.
// So the pool has at most `max_blocking_threads` threads plus as many as
// `spawn_now` work runs at once, which its callers bound (a place each, see
// work_gate.hpp). A pool thread that finds no work for `blocking_keep_alive`
// retires; once idle for 200 ms it keeps none of the stack pages its work
// touched (not at every pause, which under a stream of short work would cost
// more than the work).
//
// Work that waits on an outside party for as long as that party makes it (a
// guest command, up to its time limit) goes to `spawn_waiting` instead: a
// second pool, used by nothing else, that grows without a bound of its own
// (its callers bound what they hand it, e.g. so many per VM) and retires its
// idle threads alike. So such work never takes the threads that every
// request needs, however much of it waits. Its threads have small stacks
// (256 KiB), so that making hundreds at once stays cheap, and run 10 steps
// nicer than the runtime's maker, so that what their outside parties send
// them is handled after every request's own work; its bursts are made as
// the blocking pool's. Stopping drops what waits for a thread in any
// pool. Threads are named "io", "pool" and "guest-wait".
//
// Building fails only when the operating system refuses to start the I/O
// threads. The constructor treats that as fatal, as the daemon must: it
// writes "Failed building the Runtime: <system error>" to standard error and
// ends the process with status 101. `build` reports the same text instead.
//
// Shutdown (`stop` or the destructor): the io_context is stopped and its
// threads joined (pending handlers are dropped, never run); queued blocking
// work that has not started is dropped; blocking work already running is
// waited for, and every pool thread is joined, so none is left running (not
// even the destructors of its per-thread state) once it returns; the same
// holds for the waiting pool. Call it from a thread that belongs to neither
// part.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include "vorn_common/unique_task.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn_common {

struct RuntimeOptions {
  // 0 means one per CPU available to the process.
  std::size_t io_threads = 0;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
  struct Pool;

 public:
  // Fatal on failure (see above).
  explicit Runtime(std::size_t io_threads = std::thread::hardware_concurrency());
  explicit Runtime(const RuntimeOptions& options);

  // Error text: "Failed building the Runtime: <system error>".
  [[nodiscard]] static tl::expected<std::unique_ptr<Runtime>, std::string> build(const RuntimeOptions& options = {});

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() noexcept { return io_; }
  [[nodiscard]] std::size_t io_thread_count() const noexcept { return io_threads_.size(); }

  // Runs `work` on a pool thread. After shutdown has begun the work is
  // dropped and false returned. If no pool thread exists and none can be
  // started, the work runs on the calling thread rather than never.
  bool spawn_blocking(UniqueTask work);

  // The blocking pool, through a handle that stays safe to use once the
  // runtime is gone (it then drops what it is handed).
  class BlockingPool {
   public:
    // Runs `work` on a pool thread at once, whatever else is handed over
    // meanwhile: on an idle thread, or on a thread made for it (beyond
    // `max_blocking_threads` when the pool has none left; it retires after
    // the work while the pool is beyond its bound). For work that holds what
    // threads of the pool may be waiting for (a place of a bounded kind of
    // work): queued behind them, it would never run. Its callers bound how
    // much of it runs at once (so many places). When no thread can be made,
    // `work` runs on the calling thread. False, with `work` dropped, once
    // the runtime stops. It throws nothing (the handlers of a place call it,
    // work_gate.hpp).
    bool spawn_now(UniqueTask work) const noexcept;

    // Keeps `work` without a thread until `resume` runs it (as `spawn_now`)
    // or `unpark` hands it back, or the runtime stops and drops it with its
    // queued work (so what it holds dies while the runtime's I/O objects
    // still exist). Its id; 0 when the runtime stops already (it is then
    // dropped at once).
    [[nodiscard]] std::uint64_t park(UniqueTask work) const;
    // The work parked as `id`, no longer parked; empty when there is none
    // (resumed, handed back or dropped).
    [[nodiscard]] UniqueTask unpark(std::uint64_t id) const noexcept;
    // Runs the work parked as `id` at once; false when there is none or the
    // runtime stops.
    bool resume(std::uint64_t id) const noexcept;

   private:
    friend class Runtime;
    explicit BlockingPool(std::shared_ptr<Pool> pool) noexcept : pool_(std::move(pool)) {}
    std::shared_ptr<Pool> pool_;
  };
  [[nodiscard]] BlockingPool blocking_pool() const { return BlockingPool(pool_); }

  // Runs `work` on a thread of the waiting pool (see above); otherwise as
  // `spawn_blocking`.
  // `ahead` (for work of a party that has none running yet, so that one
  // party's burst holds up no other party's first piece): the work goes to
  // threads of its own, with the waiting pool's small stacks but at the
  // blocking pool's niceness, made at once and kept for reuse alike; it
  // never waits behind a burst nor runs among a burst's threads.
  bool spawn_waiting(UniqueTask work, bool ahead = false);

  // Runs `fn()` on a pool thread and then `on_done(result)` (or `on_done()`
  // when `fn` returns void) through `executor` (by default the io_context).
  template <class Fn, class Done>
  void run_blocking(Fn fn, Done on_done) {
    run_blocking(io_.get_executor(), std::move(fn), std::move(on_done));
  }
  template <class Executor, class Fn, class Done>
  void run_blocking(const Executor& executor, Fn fn, Done on_done) {
    spawn_blocking([executor, fn = std::move(fn), on_done = std::move(on_done)]() mutable {
      using R = std::invoke_result_t<Fn&>;
      if constexpr (std::is_void_v<R>) {
        fn();
        asio::post(executor, std::move(on_done));
      } else {
        asio::post(executor, [on_done = std::move(on_done), r = fn()]() mutable { on_done(std::move(r)); });
      }
    });
  }

  // Threads of the pool right now (started and not retired), for tests and
  // diagnostics.
  [[nodiscard]] std::size_t blocking_thread_count() const;

  // The runtime whose I/O or pool thread calls this; nullptr elsewhere.
  [[nodiscard]] static Runtime* current() noexcept;

  // Idempotent; see the header comment.
  void stop();

 private:
  struct NoFatal {};
  Runtime(const RuntimeOptions& options, NoFatal, std::optional<std::string>& error);
  std::optional<std::string> start(const RuntimeOptions& options);

  // The pools outlive the I/O context: what is still queued on it when the
  // runtime goes is destroyed with it, and may hand work to a pool as it
  // goes (which a stopped pool refuses).
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool> waiting_;
  std::shared_ptr<Pool> prompt_;  // waiting work sent ahead
  std::mutex stop_mutex_;
  bool stopped_ = false;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> io_threads_;
};

}  // namespace vorn_common
