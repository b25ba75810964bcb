// What the requests and replies of a server cost in memory, and the budgets
// that bound it.
//
// Every charge is found from the text alone, in one scan and without making
// anything, so that it is taken before the memory it stands for is made, and
// it is held until that memory is gone. What each one models:
//
// - The line (`LineBudget::charge` of the buffer's capacity): the buffer a
//   request line is read into. The connection makes each buffer at exactly
//   the capacity it charged (a fresh string, never one grown in place) and
//   holds the old one and the new one, each charged, while it copies.
// - The request (`request_charge`): the parse of the line (an nlohmann tree
//   takes several times the bytes of a dense line: 16 bytes a value, map
//   nodes, vectors that double as they grow) and the copy its answer makes
//   of what it echoes (the id, a method name): the strings' bytes with
//   their objects' slack, the largest string once more (a string being read
//   may be copied once as it grows), `kValueCost` for every value and
//   member the line can make, and all that twice over for the copy. It is
//   held until the reply has been made, or, when the reply is refused for
//   the reply budget, until the connection is gone (the short error that
//   replaces it still echoes the id). A request charged at most
//   `kFreeRequestCharge` is not charged.
// - The handler's copies (`handler_charge`): what the handler holds of a
//   request beyond its parse. For an object's `set`, its record text's
//   charge; when that text comes inside params that are not a text of their
//   own, the params are handed to the handler as text and read again as an
//   argument text (below).
// - The record text (`record_text_charge`, wexo/wire.hpp): the copies the
//   argument makes on its way to the TOML reader, the text it reads, and a
//   node for every value, key and table with its container's growth.
// - The key list of `set_ssh_keys` and an object operation's argument text:
//   the tree their reader makes, for every value, member and key and for
//   each string's copies, taken from the same budget before the reader runs
//   and held with the request's charge.
// - The reply (`LineBudget::charge` of `response_line_size`): the reply line,
//   which `response_to_line` makes at exactly that size. A service's answer
//   is never made into a tree on its way: the line is written from its text
//   (`service_result`).
// - Whole pages: the daemon's allocator (`keep_freed_memory_returnable`)
//   maps every block beyond `kMapOwnBlockBytes` on its own, in whole pages.
//   The line and reply charges count every buffer in pages, the request
//   charge counts each string that large in pages
//   (`string_block_bytes`); the rounding of a large container is within its
//   values' `kValueCost`, and that of a record text within its copies.
//
// Each is measured against the peak of the code it stands for, under the
// daemon's allocator, in one table
// (vorn_compute_server/cloud/rpc/src/charges_test.cpp).
//
// `LineBudget` is the byte budget they are charged to (one for lines and
// requests, one for replies held for their callers); after large lines and
// replies it hands freed memory back to the system (glibc keeps freed blocks
// in its arenas, so without a trim a burst of large requests would stay
// resident for good): once what was let go since the last trim was asked
// for reaches `kTrimAfterBytes`, whether in one large piece or many middling
// ones (only what was charged counts: a streamed reply's buffer, a piece of
// its text that the next reply takes again, does not), the allocator is
// trimmed at once and again once the trims have stopped for `kTrimDelay` (a
// request's charge is let go as its reply is made, a moment before the
// request and its parse are freed: the trim at once misses the last requests
// of a burst). `TrimSchedule` keeps them from overlapping or piling up.
//
// The allocator is set so that what requests free can go back at all
// (`keep_freed_memory_returnable`). It keeps its fast bins: a trim merges
// what they hold, in every arena, before it hands pages back (a freed tree
// of many small values goes back with the next trim), and without them
// every small block freed is merged at once, which made reading the stored
// records of a listing several percent slower. Its mmap threshold stays
// where it is: glibc raises it to
// the largest mapped block freed (up to 32 MiB), after which large lines and
// replies come from the pool threads' arenas, each keeping its own freed
// large blocks for the next request on that thread; a daemon that had served
// large requests then held several times what a fresh one did under the same
// load. A block beyond the threshold is mapped on its own and unmapped as it
// is freed. Code that measures a charge sets the allocator so first: under
// glibc's own settings the same blocks are not rounded to pages.
//
// Thread-safety: the charges are pure; `LineBudget` and `TrimSchedule` are
// thread-safe.
#pragma once

#include <vorn_common/byte_budget.hpp>
#include <vorn_common/runtime.hpp>

#include "wexo/wire.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wexo {

// Lines and replies up to one read chunk are not charged: every connection
// has its chunk anyway, and so a small request is never refused.
inline constexpr std::size_t kReadChunk = 8192;
// What one value or member of a parsed request may hold beside its text,
// the growth of the container it is in included.
inline constexpr std::size_t kValueCost = 96;
// Letting go of this much, over one or many pieces, is worth a trim of the
// allocator's arenas.
inline constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kTrimDelay{500};
// Blocks beyond this are mapped on their own (glibc's default threshold,
// kept from rising).
inline constexpr std::size_t kMapOwnBlockBytes = 128 * 1024;
// A request whose charge is at most this is not charged: a cheap request is
// never refused. (Every connection may hold one: see the README's bound.)
inline constexpr std::size_t kFreeRequestCharge = 64 * 1024;

// The bytes a request read from `line` may hold until its reply is made:
// 0 for a cheap one (`kFreeRequestCharge`).
[[nodiscard]] std::size_t request_charge(std::string_view line);

// The allocator's granularity for large blocks, and what a string's block
// holds beside its capacity (its terminating zero and the block's header).
inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::size_t kBlockOverhead = 1 + 16;

// What a string of `capacity` bytes takes from the allocator: a block beyond
// the mmap threshold is mapped on its own, in whole pages (its terminating
// zero and header included); below it, its capacity (the few bytes beside
// are counted as slack by whoever charges it).
constexpr std::size_t string_block_bytes(std::size_t capacity) {
  const std::size_t block = capacity + kBlockOverhead;
  return block < kMapOwnBlockBytes ? capacity : (block + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// What the handler of `request` holds beyond what its line's charge counts:
// for an object's `set`, its record text's parse (`record_text_charge`); 0
// for every other request, and for a cheap one (`kFreeRequestCharge`). When
// the text comes inside params that are not a text of their own, the
// handler reads those params again as an argument text, which the door for
// client text charges as it reads it.
[[nodiscard]] std::size_t handler_charge(const JsonRpcRequest& request);

// Sets the process's allocator so that what requests free can be handed
// back (a fixed mmap threshold of `kMapOwnBlockBytes`). Once per process;
// any thread.
void keep_freed_memory_returnable();

// When the allocator's free memory is handed back to the system. A trim
// walks every free block of every arena (milliseconds, tens of them on a
// fragmented heap), so trims never overlap and never queue up: at most one
// runs, and while it runs at most one more is asked for, which runs as it
// ends (for what was freed while the first one ran). Each ask also wants a
// trim `delay` later, for what the requests being answered free only after
// the trim at once; that one is put off while a trim ended less than `delay`
// ago (under a steady load the trims at once already do its work) and runs
// once the trims have stopped for `delay`.
//
// The trim itself, the thread it runs on, the timer and the clock are the
// caller's (`Hooks`), so that the schedule can be driven without them.
// Thread-safe; its hooks are called without its lock held.
class TrimSchedule : public std::enable_shared_from_this<TrimSchedule> {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  struct Hooks {
    Task trim;
    // Runs a task on a thread that may block; false when it will not run.
    std::function<bool(Task)> run;
    // Runs a task at a moment of `now`'s clock (or drops it when it cannot).
    std::function<void(Clock::time_point, Task)> at;
    std::function<Clock::time_point()> now;
  };
  enum class State {
    Idle,         // no trim runs
    Running,      // one trim runs
    RunningAsked  // one trim runs and one more follows it
  };

  // The allocator's trim on `runtime`'s pool and timers.
  [[nodiscard]] static Hooks allocator_hooks(vorn_common::Runtime& runtime);

  TrimSchedule(Hooks hooks, std::chrono::milliseconds delay) : hooks_(std::move(hooks)), delay_(delay) {}

  // Enough was let go to be worth a trim.
  void ask();

  [[nodiscard]] State state() const;
  // Whether a delayed trim is waiting for its moment.
  [[nodiscard]] bool delayed() const;

 private:
  void run_trims();
  void wait_for_delayed(Clock::time_point when);
  void delayed_due();

  const Hooks hooks_;
  const std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  State state_ = State::Idle;
  bool delayed_ = false;
  std::optional<Clock::time_point> last_end_;  // of the last trim
};

class LineBudget : public vorn_common::ByteBudget, public std::enable_shared_from_this<LineBudget> {
 public:
  // Trims the allocator (`TrimSchedule::allocator_hooks`) of the runtime its
  // releases name.
  explicit LineBudget(std::size_t total) : ByteBudget(total) {}
  // Trims by `trims` instead.
  LineBudget(std::size_t total, TrimSchedule::Hooks trims)
      : ByteBudget(total), trims_(std::make_shared<TrimSchedule>(std::move(trims), kTrimDelay)) {}

  // What a line buffer or a held reply of `capacity` bytes is charged: what
  // the allocator holds for it, its terminating zero and its block's header
  // included. A block that large may be mapped on its own, and a mapping is
  // whole pages.
  static constexpr std::size_t charge(std::size_t capacity) {
    if (capacity <= kReadChunk) return 0;
    return (capacity + kBlockOverhead + kPageBytes - 1) / kPageBytes * kPageBytes;
  }
  // What a buffer of `text`'s capacity that was charged `charged` lets go
  // when it is freed.
  static std::size_t held(std::size_t charged, const std::string& text) {
    return std::max(charged, charge(text.capacity()));
  }
  // The largest capacity whose charge is at most `charged`.
  static constexpr std::size_t capacity_for(std::size_t charged) {
    const std::size_t pages = charged / kPageBytes * kPageBytes;
    return pages > kBlockOverhead ? pages - kBlockOverhead : 0;
  }

  // What a line, request or reply held has been let go (given back to its
  // budget, or never charged to one); a trim follows once enough has been.
  void released(std::size_t bytes, vorn_common::Runtime& runtime);

  // Lines being read take in the order they began to need the budget: a
  // line takes only what leaves the lines older than it room to double once
  // more, so that under pressure the oldest lines grow to their end and are
  // read while newer ones are refused, rather than all growing together until
  // each is refused (156 uploads of 8 MiB would otherwise never see one read).
  // A line's request is charged in its line's place.
  [[nodiscard]] std::uint64_t begin_line();
  [[nodiscard]] std::size_t take_for_line(std::uint64_t line, std::size_t least, std::size_t most);
  // What `line` holds now (its buffer's charge).
  void held_by_line(std::uint64_t line, std::size_t bytes);
  void end_line(std::uint64_t line);

 private:
  TrimSchedule& trims(vorn_common::Runtime& runtime);

  std::atomic<std::size_t> released_{0};  // since the last trim was asked for
  std::once_flag trims_made_;
  std::shared_ptr<TrimSchedule> trims_;
  std::mutex lines_mutex_;
  std::map<std::uint64_t, std::size_t> lines_;  // oldest first
  std::uint64_t next_line_ = 1;
};

}  // namespace wexo
