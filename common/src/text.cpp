/*
 * Trims and splits text without copying it: results are views into the caller's characters, which
 * must outlive them. The splitters differ in how they treat empty pieces. Lines and NUL pieces end
 * at a terminator, so a final one adds no empty piece; split_at separates, so it does; split_words
 * drops empties altogether.
 */
#include "vorn_common/text.hpp"

namespace vorn_common::text {
namespace {

// Pieces that each end at `terminator`; the last one may lack it.
std::vector<std::string_view> split_terminated(std::string_view text, char terminator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const auto end = text.find(terminator);
    pieces.push_back(text.substr(0, end));
    // No terminator is left, so the piece just pushed was the rest of the text. "a\n" gives one
    // piece, "a\n\nb" gives "a", "" and "b".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

}  // namespace

std::string_view trim_start(std::string_view text, std::string_view set) noexcept {
  const auto first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trim_end(std::string_view text, std::string_view set) noexcept {
  const auto last = text.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view trim_ascii(std::string_view text) noexcept {
  return trim_end(trim_start(text, kAsciiWhiteSpace), kAsciiWhiteSpace);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  auto lines = split_terminated(text, '\n');
  for (auto& line : lines) {
    // One '\r' at most is dropped, also from a last line without '\n': "\r\r\n" gives the line
    // "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return lines;
}

std::vector<std::string_view> split_nul(std::string_view text) { return split_terminated(text, '\0'); }

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // Runs once more after a trailing separator, so n separators give n + 1 pieces: "a," gives "a"
  // and "", and empty text gives one empty piece.
  for (;;) {
    const auto end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  for (;;) {
    text = trim_start(text, kAsciiWhiteSpace);
    if (text.empty()) return words;
    const auto end = text.find_first_of(kAsciiWhiteSpace);
    words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return words;
    text.remove_prefix(end);
  }
}

}  // namespace vorn_common::text
