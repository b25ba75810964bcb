// What the requests and replies of a server cost in memory, and the budgets
// that bound it.
//
// A request costs its line while it is read, then its parse: the values the
// reader makes (an nlohmann tree takes several times the bytes of a dense
// line: 16 bytes a value, map nodes, vectors that double as they grow) and
// the copy its answer makes of what it echoes (the id, a method name).
// `request_charge` bounds that from the line alone, in one scan and without
// making anything, so that the charge is taken before the memory is: the
// values' bytes, the largest string once more (a string being read may be
// copied once as it grows), `kValueCost` for every value and member the line
// can make, and all that twice over for the copy. The charge is held until
// the request's reply has been made, or, when its reply is refused for
// the reply budget, until the connection is gone (the short error that
// replaces it still echoes the id).
//
// A reply is charged what its text holds: `response_to_line` makes it at its
// exact size, which `response_line_size` gives before it is made. A
// service's answer is never made into a tree on its way: the line is written
// from its text (`service_result`).
//
// `LineBudget` is the byte budget both are charged to (one for lines and
// requests, one for replies held for their callers); after large lines and
// replies it hands freed memory back to the system (glibc keeps freed blocks
// in its arenas, so without a trim a burst of large requests would stay
// resident for good): once what was let go since the last trim reaches
// `kTrimAfterBytes`, whether in one large piece or many middling ones, the
// allocator is trimmed at once and again `kTrimDelay` later (a request's
// charge is let go as its reply is made, a moment before the request and its
// parse are freed: the trim at once misses the last requests of a burst).
// Trims are coalesced: one of each is pending at a time.
//
// The allocator is set so that what requests free can go back at all
// (`keep_freed_memory_returnable`). It keeps its fast bins: a trim merges
// what they hold, in every arena, before it hands pages back (a freed tree
// of many small values goes back with the next trim), and without them
// every small block freed is merged at once, which made reading the stored
// records of a listing several percent slower. Its mmap threshold stays
// where it is: glibc raises it to the largest mapped block freed (up to
// 32 MiB), after which large lines and replies come from the pool threads'
// arenas, each keeping its own freed large blocks for the next request on
// that thread; a daemon that had served large requests then held several
// times what a fresh one did under the same load. A block beyond the
// threshold is mapped on its own and unmapped as it is freed.
//
// Thread-safety: `request_charge` is pure; `LineBudget` is thread-safe.
#pragma once

#include <vorn_common/byte_budget.hpp>
#include <vorn_common/runtime.hpp>

#include "wexo/wire.hpp"

#include <algorithm>
#include <string>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

// What the handler of `request` holds beyond what its line's charge
// (`line_charge`) counts: for an object's `set`, its record text's parse
// (`record_text_charge`), and, when the text comes inside params that are
// not a text of their own, a second parse of the params (their text is
// handed to the handler, which reads it again); 0 for every other request,
// and for a cheap one (`kFreeRequestCharge`).
[[nodiscard]] std::size_t handler_charge(const JsonRpcRequest& request, std::size_t line_charge);

// Sets the process's allocator so that what requests free can be handed
// back (a fixed mmap threshold of `kMapOwnBlockBytes`). Once per process;
// any thread.
void keep_freed_memory_returnable();

class LineBudget : public vorn_common::ByteBudget, public std::enable_shared_from_this<LineBudget> {
 public:
  using ByteBudget::ByteBudget;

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
  void trim_soon(vorn_common::Runtime& runtime);

  std::atomic<std::size_t> released_{0};  // since the last trim was asked for
  std::atomic<bool> trim_pending_{false};
  std::atomic<bool> trim_later_{false};
  std::mutex lines_mutex_;
  std::map<std::uint64_t, std::size_t> lines_;  // oldest first
  std::uint64_t next_line_ = 1;
};

}  // namespace wexo
