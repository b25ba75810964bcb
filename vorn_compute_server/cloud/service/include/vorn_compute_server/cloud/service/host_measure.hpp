// The host measurements behind node registration, as pure functions over the
// texts the host gives (/proc/meminfo, the output of `df -BG --output=size /`,
// /etc/hostname or `hostname`), and the division of the host into slices.
//
// Error texts are the registration's own (the caller wraps them as
// `Internal`). Pure functions; thread-safe.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

// Total memory in whole GB (kB >> 20) from the first line that begins with
// "MemTotal:". A missing number counts as 0, a number that does not parse
// as 0. No such line: "Could not read MemTotal from /proc/meminfo".
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_meminfo_total_gb(std::string_view meminfo);

// Disk size in GB from df's output: the second line, trimmed, every trailing
// 'G' removed, parsed as an unsigned decimal (0 when it does not parse).
// No second line: "Could not detect disk size from df".
[[nodiscard]] tl::expected<std::uint64_t, std::string> parse_df_size_gb(std::string_view df_stdout);

// The trimmed host name, or nothing when the text is blank.
[[nodiscard]] std::optional<std::string> usable_hostname(std::string_view text);

struct SliceLayout {
  std::uint32_t slice_count = 0;
  std::uint64_t disk_per_slice_gb = 0;  // the whole disk when there is no slice
};

// available = total memory - reserve (0 when the reserve is larger);
// slice_count = available / slice size; disk per slice = disk / slice_count.
// A slice size of 0 cannot divide the host and is refused with a message
// naming its setting.
[[nodiscard]] tl::expected<SliceLayout, std::string> compute_slice_layout(std::uint32_t total_memory_gb,
                                                                          std::uint64_t total_disk_gb,
                                                                          std::uint32_t reserved_memory_gb,
                                                                          std::uint32_t slice_size_gb);

// The message for a slice size of 0.
inline constexpr std::string_view kZeroSliceSizeMessage =
    "VORN_COMPUTE_SLICE_SIZE_GB is 0; the slice size must be at least 1 GB";

}  // namespace vorn_compute_server::cloud
