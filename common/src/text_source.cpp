/*
 * Delivers text in pieces and lets code deep in a call hand its caller a source instead of a
 * finished string. A Scope makes a slot current for its thread, code below it finds the slot
 * through current() and offers a source, and the slot's owner takes it.
 */
#include "vorn_common/text_source.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorn_common {
namespace {

thread_local StreamedResult* current_slot = nullptr;

}  // namespace

tl::expected<std::string, std::error_code> read_all(TextSource& source) {
  std::string out;
  std::array<char, 16384> piece{};
  for (;;) {
    auto n = source.read(piece.data(), piece.size());
    if (!n) return tl::make_unexpected(n.error());
    if (*n == 0) return out;
    out.append(piece.data(), *n);
  }
}

tl::expected<std::size_t, std::error_code> StringSource::read(char* out, std::size_t room) {
  // `room` must fit a whole character: otherwise the step back could reach `at_` and return 0,
  // which read_all takes for the end.
  std::size_t end = std::min(text_.size(), at_ + room);
  // Back to the start of a character that would be cut.
  if (end < text_.size()) {
    while (end > at_ && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) --end;
  }
  const std::size_t n = end - at_;
  std::memcpy(out, text_.data() + at_, n);
  at_ = end;
  return n;
}

void StreamedResult::offer(std::unique_ptr<TextSource> source) {
  // Declared before the lock, so it is destroyed after the unlock: a replaced source's destructor
  // runs without the mutex held.
  std::unique_ptr<TextSource> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::exchange(source_, std::move(source));
}

std::unique_ptr<TextSource> StreamedResult::take() {
  std::lock_guard lock(mutex_);
  return std::move(source_);
}

StreamedResult::Scope::Scope(StreamedResult* slot) : previous_(current_slot) { current_slot = slot; }

StreamedResult::Scope::~Scope() { current_slot = previous_; }

StreamedResult* StreamedResult::current() noexcept { return current_slot; }

}  // namespace vorn_common
