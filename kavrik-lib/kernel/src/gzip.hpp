// One gzip member decoded in memory (header, deflate data and trailer with
// its CRC checked); bytes after the member are ignored. Absent when the data
// is not a complete, valid member.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrik::detail {

[[nodiscard]] std::optional<std::string> gunzip_member(std::string_view data);

}  // namespace kavrik::detail
