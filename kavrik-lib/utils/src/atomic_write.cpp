#include "kavrik/utils/atomic_write.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>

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
  // else stands at its path is refused at once: a link is not followed, and
  // a FIFO is opened without waiting for a writer that may never come.
  const int fd = fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return tl::make_unexpected(IoError::last_os_error());
  const auto close_fd = [&fs, fd] { (void)fs.close(fd); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto error = IoError::last_os_error();
    close_fd();
    return tl::make_unexpected(std::move(error));
  }
  if (!S_ISREG(st.st_mode)) {
    close_fd();
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(IoError(std::make_error_code(std::errc::is_a_directory)));
    return tl::make_unexpected(IoError(std::make_error_code(std::errc::invalid_argument),
                                       "not a regular file: " + vorn_common::utf8::make_valid(path.native())));
  }
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = fs.read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = IoError::last_os_error();
      close_fd();
      return tl::make_unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close_fd();
  if (!vorn_common::utf8::is_valid(text)) {
    return tl::make_unexpected(
        IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace kavrik
