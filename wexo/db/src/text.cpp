/*
 * Leaves trimming to the shared UTF-8 helper, so Unicode white space counts.
 */
#include "wexo/db/text.hpp"

#include <vorn_common/utf8.hpp>

namespace wexo::db {

std::string_view trim_whitespace(std::string_view text) noexcept { return vorn_common::utf8::trim_white_space(text); }

}  // namespace wexo::db
