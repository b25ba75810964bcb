/*
 * Turns the raw text of /proc/meminfo, df and a host name source into numbers and names, then
 * divides memory and disk into equal slices. The functions do no I/O and share no state, so
 * callers read the sources first and pass the text in. A missing line is an error, while a line
 * that is there but holds no usable number counts as 0 GB.
 */
#include "vorn_compute_server/cloud/service/host_measure.hpp"

#include <vorn_common/text.hpp>

#include <cctype>
#include <charconv>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using vorn_common::text::split_lines;
using vorn_common::text::trim_ascii;

// Unsigned decimal with an optional leading '+', nothing else; overflow fails.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first non-digit, so the end pointer must be compared too: "1.5T" yields 1
  // with text left over and is refused.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

tl::expected<std::uint64_t, std::string> parse_meminfo_total_gb(std::string_view meminfo) {
  for (std::string_view line : split_lines(meminfo)) {
    if (line.substr(0, 9) != "MemTotal:") continue;
    // Second whitespace-separated item.
    const auto items = vorn_common::text::split_words(line);
    std::uint64_t kb = items.size() >= 2 ? parse_u64(items[1]).value_or(0) : 0;
    // The value is in KiB and 2^20 KiB make one GiB; the shift rounds down, so 16357860 becomes
    // 15.
    return kb >> 20;
  }
  return tl::make_unexpected(std::string("Could not read MemTotal from /proc/meminfo"));
}

tl::expected<std::uint64_t, std::string> parse_df_size_gb(std::string_view df_stdout) {
  auto lines = split_lines(df_stdout);
  if (lines.size() < 2) return tl::make_unexpected(std::string("Could not detect disk size from df"));
  std::string_view size = trim_ascii(lines[1]);
  while (!size.empty() && size.back() == 'G') size.remove_suffix(1);
  return parse_u64(size).value_or(0);
}

std::optional<std::string> usable_hostname(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

tl::expected<SliceLayout, std::string> compute_slice_layout(std::uint32_t total_memory_gb, std::uint64_t total_disk_gb,
                                                            std::uint32_t reserved_memory_gb,
                                                            std::uint32_t slice_size_gb) {
  if (slice_size_gb == 0) return tl::make_unexpected(std::string(kZeroSliceSizeMessage));
  // The subtraction is unsigned, so a reserve at or above the total is turned into 0 instead of
  // wrapping to a huge amount.
  std::uint32_t available = total_memory_gb > reserved_memory_gb ? total_memory_gb - reserved_memory_gb : 0;
  SliceLayout layout;
  layout.slice_count = available / slice_size_gb;
  // With 15 GB, 1 reserved and slices of 4, 14 / 4 gives 3 slices, and 100 GB of disk gives 33
  // each. With no slices the whole disk is reported, which also avoids dividing by zero.
  layout.disk_per_slice_gb = layout.slice_count == 0 ? total_disk_gb : total_disk_gb / layout.slice_count;
  return layout;
}

}  // namespace vorn_compute_server::cloud
