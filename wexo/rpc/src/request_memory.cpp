#include "request_memory.hpp"

#include <malloc.h>

#include <algorithm>

namespace wexo {

std::size_t request_charge(std::string_view line) {
  std::size_t text = 0;     // bytes inside strings, quotes included
  std::size_t largest = 0;  // the longest string
  std::size_t values = 1;   // the values and members the line can make
  const std::size_t n = line.size();
  for (std::size_t i = 0; i < n;) {
    const char c = line[i];
    if (c == '"') {
      const std::size_t begin = i++;
      while (i < n && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, n);
      // A string's own object and the slack of its allocation beside its bytes.
      const std::size_t bytes = i - begin + 64;
      text += bytes;
      largest = std::max(largest, bytes);
      continue;
    }
    if (c == ',' || c == ':' || c == '[' || c == '{') ++values;
    ++i;
  }
  const std::size_t held = text + values * kValueCost;
  const std::size_t charge = 2 * held + largest;
  return charge <= kFreeRequestCharge ? 0 : charge;
}

std::uint64_t LineBudget::begin_line() {
  const std::lock_guard lock(lines_mutex_);
  const std::uint64_t line = next_line_++;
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
  if (const auto it = lines_.find(line); it != lines_.end()) it->second = bytes;
}

void LineBudget::end_line(std::uint64_t line) {
  const std::lock_guard lock(lines_mutex_);
  lines_.erase(line);
}

void LineBudget::trim_soon(vorn_common::Runtime& runtime) {
  if (trim_pending_.exchange(true)) return;
  runtime.spawn_blocking([self = shared_from_this()] {
    self->trim_pending_ = false;  // a release after this point asks again
    ::malloc_trim(0);
  });
}

}  // namespace wexo
