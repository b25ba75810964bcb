/*
 * Cuts text into trimmed pieces, lines or words without copying: the views returned point into the
 * caller's text, which must outlive them. Only join builds a new string. Trimming and word
 * splitting share one set of white space.
 */
#include "text.hpp"

namespace kavrik::start_detail {

namespace {
constexpr std::string_view kSpace = " \t\r\n\v\f";
}  // namespace

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // The `<=` lets a text that ends in a line feed yield a last empty line: "a\r\nb\n" gives "a",
  // "b" and "".
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto start = line.find_first_not_of(kSpace, pos);
    // Only white space is left, so trailing blanks add no empty word.
    if (start == std::string_view::npos) break;
    auto end = line.find_first_of(kSpace, start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace kavrik::start_detail
