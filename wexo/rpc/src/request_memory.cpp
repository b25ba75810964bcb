/*
 * Estimates what a request will hold in memory before it is parsed, shares a byte budget among the
 * lines being read, and gets freed memory handed back to the system. The charges are worked out
 * from the text and the request alone, and small ones are rounded down to nothing. LineBudget
 * counts what is let go and, past a threshold, asks its TrimSchedule, which runs one trim at once
 * and one later, never two side by side. The trim schedule's hooks are called outside its mutex,
 * because the tasks they are given lock it themselves.
 */
#include "wexo/request_memory.hpp"

#include <asio/steady_timer.hpp>

#include <malloc.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace wexo {

namespace {
// A number up to this long is held within its value's cost.
constexpr std::size_t kShortNumber = 32;
}  // namespace

std::size_t request_charge(std::string_view line) {
  std::size_t text = 0;     // bytes inside strings, quotes included
  std::size_t largest = 0;  // the longest string
  std::size_t values = 1;   // the values and members the line can make
  const std::size_t n = line.size();
  // A text copied as it is read: its own object and the slack of its
  // allocation beside its bytes, in whole pages once its block is mapped.
  const auto copied = [&](std::size_t length) {
    const std::size_t bytes = string_block_bytes(length) + 64;
    text += bytes;
    largest = std::max(largest, bytes);
  };
  for (std::size_t i = 0; i < n;) {
    const char c = line[i];
    if (c == '"') {
      const std::size_t begin = i++;
      while (i < n && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      // An escape skips two bytes, so a line that ends in a backslash can push the index past the
      // end. The clamp brings it back, and an unclosed string counts up to the end of the line.
      i = std::min(i + 1, n);
      copied(i - begin);
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '-') {
      // A number's text is copied as it is read: a long one counts as a
      // string does.
      const std::size_t begin = i;
      while (i < n && ((line[i] >= '0' && line[i] <= '9') || line[i] == '-' || line[i] == '+' || line[i] == '.' ||
                       line[i] == 'e' || line[i] == 'E')) {
        ++i;
      }
      if (i - begin > kShortNumber) copied(i - begin);
      continue;
    }
    // Each of these can bring one more value or member, so {"a":1,"b":2} counts 5: the initial
    // one, the brace, two colons and a comma.
    if (c == ',' || c == ':' || c == '[' || c == '{') ++values;
    ++i;
  }
  const std::size_t held = text + values * kValueCost;
  // An array of 1000 short numbers counts 1001 values, holds 96096 bytes and is charged 192192.
  // With no strings, 341 values give 65472 and are free, while 342 give 65664 and are charged in
  // full, not just for the excess.
  const std::size_t charge = 2 * held + largest;
  return charge <= kFreeRequestCharge ? 0 : charge;
}

std::size_t handler_charge(const JsonRpcRequest& request) {
  if (!request.params) return 0;
  // The operation word: the last of two or three parts, as the dispatcher
  // routes object operations.
  const std::string_view method = request.method;
  const auto dots = std::count(method.begin(), method.end(), '.');
  // "a.b.set" passes with two dots; "set" alone or a name with three dots is charged nothing.
  if ((dots != 1 && dots != 2) || parse_object_op(method.substr(method.rfind('.') + 1)).kind != ObjectOpKind::Set) {
    return 0;
  }
  std::size_t charge = 0;
  // "data" wins when both members are there; "obj" is looked at only without it.
  if (const auto* data = string_member(request.params, "data")) {
    charge = record_text_charge(*data);
  } else if (const auto* obj = string_member(request.params, "obj")) {
    charge = record_text_charge(*obj);
  }
  return charge <= kFreeRequestCharge ? 0 : charge;
}

void keep_freed_memory_returnable() {
  static std::once_flag once;
  std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapOwnBlockBytes)); });
}

std::uint64_t LineBudget::begin_line() {
  const std::lock_guard lock(lines_mutex_);
  const std::uint64_t line = next_line_++;
  // Numbers only grow, so the map's key order is the order of age that take_for_line relies on.
  lines_.emplace(line, 0);
  return line;
}

std::size_t LineBudget::take_for_line(std::uint64_t line, std::size_t least, std::size_t most) {
  const std::lock_guard lock(lines_mutex_);
  std::size_t older = 0;
  for (auto it = lines_.begin(); it != lines_.end() && it->first < line; ++it) older += it->second;
  return take(least, most, older);
}

void LineBudget::held_by_line(std::uint64_t line, std::size_t bytes) {
  const std::lock_guard lock(lines_mutex_);
  // Replaces the figure rather than adding to it, and ignores a line that has already ended
  // instead of bringing it back.
  if (const auto it = lines_.find(line); it != lines_.end()) it->second = bytes;
}

void LineBudget::end_line(std::uint64_t line) {
  const std::lock_guard lock(lines_mutex_);
  lines_.erase(line);
}

void LineBudget::released(std::size_t bytes, vorn_common::Runtime& runtime) {
  // fetch_add returns the count from before, hence the second addition: after 600 KiB, letting go
  // of 500 KiB makes 1100 KiB and asks for a trim.
  if (bytes == 0 || released_.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfterBytes) return;
  released_.store(0, std::memory_order_relaxed);
  trims(runtime).ask();
}

TrimSchedule& LineBudget::trims(vorn_common::Runtime& runtime) {
  // The hooks keep a reference to the runtime of the first call, which must outlive them; later
  // calls get the same schedule whatever runtime they pass. A schedule already set is kept.
  std::call_once(trims_made_, [&] {
    if (!trims_) trims_ = std::make_shared<TrimSchedule>(TrimSchedule::allocator_hooks(runtime), kTrimDelay);
  });
  return *trims_;
}

TrimSchedule::Hooks TrimSchedule::allocator_hooks(vorn_common::Runtime& runtime) {
  Hooks hooks;
  hooks.trim = [] { ::malloc_trim(0); };
  hooks.run = [&runtime](Task task) { return runtime.spawn_blocking(std::move(task)); };
  hooks.at = [&runtime](Clock::time_point when, Task task) {
    auto timer = std::make_shared<asio::steady_timer>(runtime.io(), when);
    // The handler holds the timer itself, since destroying it would cancel the wait. A cancelled
    // wait drops the task.
    timer->async_wait([timer, task = std::move(task)](std::error_code ec) {
      if (!ec) task();
    });
  };
  hooks.now = [] { return Clock::now(); };
  return hooks;
}

void TrimSchedule::ask() {
  const Clock::time_point now = hooks_.now();
  bool start = false;
  bool wait = false;
  {
    const std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Idle:
        state_ = State::Running;
        start = true;
        break;
      // A trim under way may have passed over what was just freed, so it is followed by one more;
      // further asks in the meantime add nothing.
      case State::Running: state_ = State::RunningAsked; break;
      case State::RunningAsked: break;
    }
    wait = !std::exchange(delayed_, true);
  }
  if (start && !hooks_.run([self = shared_from_this()] { self->run_trims(); })) {
    const std::lock_guard lock(mutex_);
    // The job was not accepted, so the state goes back; left at Running, no later ask could start
    // a trim.
    state_ = State::Idle;
  }
  if (wait) wait_for_delayed(now + delay_);
}

TrimSchedule::State TrimSchedule::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

bool TrimSchedule::delayed() const {
  const std::lock_guard lock(mutex_);
  return delayed_;
}

void TrimSchedule::run_trims() {
  for (;;) {
    // Trims without the lock, so asks are not held up; the lock below ends with each pass of the
    // loop.
    hooks_.trim();
    const Clock::time_point ended = hooks_.now();
    const std::lock_guard lock(mutex_);
    last_end_ = ended;
    if (state_ != State::RunningAsked) {
      state_ = State::Idle;
      return;
    }
    state_ = State::Running;
  }
}

void TrimSchedule::wait_for_delayed(Clock::time_point when) {
  hooks_.at(when, [self = shared_from_this()] { self->delayed_due(); });
}

void TrimSchedule::delayed_due() {
  const Clock::time_point now = hooks_.now();
  std::optional<Clock::time_point> later;
  {
    const std::lock_guard lock(mutex_);
    if (state_ != State::Idle) {
      // The delayed flag stays set while the wait is renewed, so asks do not start a second timer.
      later = now + delay_;  // the trim running does its work for now
    } else if (last_end_ && now - *last_end_ < delay_) {
      // With a delay of 500 ms, a trim that ended at 120 ms makes a wake-up at 500 ms too early
      // (380 ms since), so it waits until 620 ms and then runs.
      later = *last_end_ + delay_;
    } else {
      // Cleared as the trim starts, so that an ask from here on arranges a delayed trim of its
      // own.
      delayed_ = false;
      state_ = State::Running;
    }
  }
  if (later) return wait_for_delayed(*later);
  if (!hooks_.run([self = shared_from_this()] { self->run_trims(); })) {
    const std::lock_guard lock(mutex_);
    state_ = State::Idle;
  }
}

}  // namespace wexo
