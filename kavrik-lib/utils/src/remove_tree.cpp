/*
 * Hands the removal to the common library and turns a failure into an IoError that keeps the code
 * and names the path where it occurred.
 */
#include "kavrik/utils/remove_tree.hpp"

#include <vorn_common/remove_tree.hpp>

#include <cstring>
#include <string>

namespace kavrik {

tl::expected<void, IoError> remove_tree_one_fs(const std::filesystem::path& path) {
  auto removed = vorn_common::remove_tree_one_fs(path);
  if (removed) return {};
  const auto& e = removed.error();
  return tl::make_unexpected(
      IoError(e.code, std::string(std::strerror(e.code.value())) + " at path \"" + e.path.string() + "\""));
}

}  // namespace kavrik
