/*
 * Creates uniquely named temporary files and directories and deletes them when their TempPath goes
 * out of scope. An object owns its path until it is moved from, released or removed; an empty path
 * means that it owns nothing.
 */
#include "vorn_common/temp_path.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace vorn_common {
namespace {

std::string name_template(const std::filesystem::path& parent, std::string_view prefix) {
  return (parent / (std::string(prefix) + "XXXXXX")).string();
}

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

tl::expected<TempPath, std::error_code> TempPath::make_dir(const std::filesystem::path& parent,
                                                           std::string_view prefix) {
  std::string name = name_template(parent, prefix);
  // mkdtemp replaces the X characters in place, so `name` holds the real path afterwards.
  if (::mkdtemp(name.data()) == nullptr) return tl::make_unexpected(last_error());
  return TempPath(std::move(name));
}

tl::expected<TempPath, std::error_code> TempPath::make_file(const std::filesystem::path& parent,
                                                            std::string_view prefix, UniqueFd* opened) {
  std::string name = name_template(parent, prefix);
  // Unless the caller passes `opened`, the descriptor closes on return and only the file remains.
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return tl::make_unexpected(last_error());
  if (opened != nullptr) *opened = std::move(fd);
  return TempPath(std::move(name));
}

TempPath::TempPath(TempPath&& o) noexcept : path_(o.release()) {}

TempPath& TempPath::operator=(TempPath&& o) noexcept {
  // Without this check a self-move would delete the object's own files.
  if (this != &o) {
    (void)remove();
    path_ = o.release();
  }
  return *this;
}

TempPath::~TempPath() { (void)remove(); }

std::filesystem::path TempPath::release() noexcept { return std::exchange(path_, {}); }

tl::expected<void, RemoveTreeError> TempPath::remove() {
  if (path_.empty()) return {};
  // The path is given up before the removal, so after a failure the destructor does not try again.
  return remove_tree_one_fs(release());
}

std::filesystem::path temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  std::error_code ec;
  std::filesystem::path p(dir);
  // A relative TMPDIR is resolved against the current directory: "t" in /w gives /w/t.
  return p.is_absolute() ? p : std::filesystem::absolute(p, ec);
}

}  // namespace vorn_common
