#include "kavrik/utils/atomic_write.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/utf8.hpp>

#include <string>
#include <utility>

namespace kavrik {

tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              vorn_common::FileSystem& fs) {
  auto r = vorn_common::write_file_atomic_with(target, bytes,
                                               vorn_common::AtomicWriteOptions{0600, vorn_common::TempName::Short}, fs);
  if (!r) return tl::make_unexpected(IoError(r.error().code, std::move(r.error().message)));
  return {};
}

tl::expected<std::string, IoError> read_text_file(const std::filesystem::path& path, vorn_common::FileSystem& fs) {
  // A file the library keeps is a regular file it replaced whole. Whatever
  // else stands at its path is refused at once.
  auto read = vorn_common::read_regular_file(path, fs);
  if (!read) return tl::make_unexpected(IoError(read.error().code, std::move(read.error().message)));
  std::string text = std::move(*read);
  if (!vorn_common::utf8::is_valid(text)) {
    return tl::make_unexpected(
        IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace kavrik
