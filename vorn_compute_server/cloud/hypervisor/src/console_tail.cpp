#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"

#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

namespace vorn_compute_server::cloud {
namespace {

std::size_t ascii_escaped_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

// One character of `raw` at `at` as it is answered: its length in `raw` and
// its size once made valid (an ill-formed sequence is U+FFFD, three bytes)
// and escaped.
struct Unit {
  std::size_t length;
  std::size_t size;
};

Unit unit_at(std::string_view raw, std::size_t at) {
  const auto c = static_cast<unsigned char>(raw[at]);
  if (c < 0x80) return {1, ascii_escaped_size(c)};
  const auto d = vorn_common::utf8::decode(raw, at);
  return {d.length, d.valid ? d.length : 3};
}

// The first place at or after `start` from which the rest of `raw` takes at
// most `cap` bytes as answered: a line start where there is one, else the
// first character boundary that fits.
std::size_t fitting_start(std::string_view raw, std::size_t start, std::size_t cap) {
  std::size_t total = 0;
  for (std::size_t i = start; i < raw.size();) {
    const Unit u = unit_at(raw, i);
    total += u.size;
    i += u.length;
  }
  if (total <= cap) return start;
  const std::size_t excess = total - cap;
  std::size_t dropped = 0;
  std::optional<std::size_t> first_fit;
  for (std::size_t i = start; i < raw.size();) {
    if (dropped >= excess) {
      if (raw[i - 1] == '\n') return i;
      if (!first_fit) first_fit = i;
    }
    const Unit u = unit_at(raw, i);
    dropped += u.size;
    i += u.length;
  }
  return first_fit.value_or(raw.size());
}

kavrik::Error io_error(int code) {
  return kavrik::Error(kavrik::IoError(std::error_code(code, std::system_category())));
}

}  // namespace

std::size_t json_escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += ascii_escaped_size(static_cast<unsigned char>(c));
  return n;
}

tl::expected<std::string, kavrik::Error> read_console_tail(const std::filesystem::path& path, std::size_t cap) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the call;
  // never through a link, so that only the console itself is answered.
  vorn_common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return tl::make_unexpected(io_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // One byte before the window tells whether it begins at a line.
  const std::uint64_t from = size > cap ? size - cap - 1 : 0;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(io_error(errno));
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  std::size_t start = 0;
  if (size > cap) {
    // From the first line that begins inside the window; a window without a
    // line end is kept as it is, but for the byte before it.
    const std::size_t line_end = bytes.find('\n');
    start = std::min(line_end == std::string::npos ? 1 : line_end + 1, bytes.size());
  }
  start = fitting_start(bytes, start, cap);
  if (from + start == 0) return vorn_common::utf8::make_valid(bytes);
  std::string out = "[... " + std::to_string(from + start) + " bytes of earlier console output left out ...]\n";
  out.append(bytes, start);
  return vorn_common::utf8::make_valid(out);
}

}  // namespace vorn_compute_server::cloud
