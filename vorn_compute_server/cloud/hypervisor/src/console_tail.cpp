#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

namespace vorn_compute_server::cloud {
namespace {

constexpr std::size_t kBufferBytes = 16384;
// The most bytes one character takes.
constexpr std::size_t kLongestCharacter = 4;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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

// One character of the file as it is answered: its length in the file and
// its size once made valid (an ill-formed sequence is U+FFFD, three bytes)
// and escaped.
struct Unit {
  std::size_t length = 0;
  std::size_t size = 0;
  bool valid = true;
  bool line_end = false;
};

Unit unit_at(std::string_view raw) {
  const auto c = static_cast<unsigned char>(raw[0]);
  if (c < 0x80) return {1, ascii_escaped_size(c), true, c == '\n'};
  const auto d = vorn_common::utf8::decode(raw, 0);
  return {d.length, d.valid ? d.length : kReplacement.size(), d.valid, false};
}

kavrik::Error io_error(int code) {
  return kavrik::Error(kavrik::IoError(std::error_code(code, std::system_category())));
}

// The characters of the bytes [at, end) of a file, read a buffer at a time.
// A character is decoded as it would be in the whole range held at once: the
// buffer holds at least the longest character unless the range ends sooner.
// A file found shorter than `end` ends the range there.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t at, std::uint64_t end) : fd_(fd), next_(at), end_(end) {}

  // The character at the cursor; none at the range's end.
  [[nodiscard]] tl::expected<std::optional<Unit>, std::error_code> peek() {
    if (held() < kLongestCharacter && next_ < end_) {
      if (auto filled = fill(); !filled) return tl::make_unexpected(filled.error());
    }
    if (held() == 0) return std::optional<Unit>{};
    return unit_at(std::string_view(buffer_.get() + pos_, held()));
  }
  // Moves past `unit`, the one `peek` answered.
  void skip(const Unit& unit) { pos_ += unit.length; }
  // The bytes of the character at the cursor.
  [[nodiscard]] const char* data() const { return buffer_.get() + pos_; }
  [[nodiscard]] std::uint64_t position() const { return next_ - held(); }
  [[nodiscard]] std::uint64_t end() const { return end_; }

 private:
  [[nodiscard]] std::size_t held() const { return len_ - pos_; }

  tl::expected<void, std::error_code> fill() {
    std::memmove(buffer_.get(), buffer_.get() + pos_, held());
    len_ = held();
    pos_ = 0;
    while (len_ < kLongestCharacter && next_ < end_) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes - len_, end_ - next_));
      const ssize_t n = ::pread(fd_, buffer_.get() + len_, want, static_cast<off_t>(next_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tl::make_unexpected(std::error_code(errno, std::system_category()));
      if (n == 0) {
        end_ = next_;  // cut short meanwhile
        break;
      }
      len_ += static_cast<std::size_t>(n);
      next_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  int fd_;
  std::uint64_t next_;  // the file offset after the bytes held
  std::uint64_t end_;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferBytes);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Where the answer of a file of `size` bytes begins: after the first line
// end of the last `cap` + 1 bytes (the one byte before them tells whether
// they begin at a line), then as late as the rest takes at most `cap` bytes
// as answered, at a line start where there is one, else at the first
// character boundary that fits. Also the end the range was found to have.
struct Start {
  std::uint64_t at = 0;
  std::uint64_t end = 0;
};

tl::expected<Start, std::error_code> find_start(int fd, std::uint64_t size, std::size_t cap) {
  const std::uint64_t from = size > cap ? size - cap - 1 : 0;
  std::uint64_t start = from;
  std::uint64_t end = size;
  if (size > cap) {
    // From the first line that begins inside the window; a window without a
    // line end is kept as it is, but for the byte before it.
    Cursor c(fd, from, end);
    std::optional<std::uint64_t> line_start;
    for (;;) {
      auto u = c.peek();
      if (!u) return tl::make_unexpected(u.error());
      if (!*u) break;
      c.skip(**u);
      if ((*u)->line_end) {
        line_start = c.position();
        break;
      }
    }
    end = c.end();
    start = std::min(line_start.value_or(from + 1), end);
  }
  std::uint64_t total = 0;
  {
    Cursor c(fd, start, end);
    for (;;) {
      auto u = c.peek();
      if (!u) return tl::make_unexpected(u.error());
      if (!*u) break;
      total += (*u)->size;
      c.skip(**u);
    }
    end = c.end();
  }
  if (total <= cap) return Start{start, end};
  const std::uint64_t excess = total - cap;
  std::uint64_t dropped = 0;
  bool after_line_end = false;
  std::optional<std::uint64_t> first_fit;
  Cursor c(fd, start, end);
  for (;;) {
    auto u = c.peek();
    if (!u) return tl::make_unexpected(u.error());
    if (!*u) break;
    if (dropped >= excess) {
      if (after_line_end) return Start{c.position(), end};
      if (!first_fit) first_fit = c.position();
    }
    dropped += (*u)->size;
    after_line_end = (*u)->line_end;
    c.skip(**u);
  }
  return Start{first_fit.value_or(c.end()), c.end()};
}

// The answer from the file: the marker line when the file's beginning is
// left out, then the characters from the start found, made valid, as long as
// they fit the cap as sent.
class ConsoleTailSource : public vorn_common::TextSource {
 public:
  ConsoleTailSource(vorn_common::UniqueFd fd, Start start, std::size_t cap)
      : fd_(std::move(fd)), cursor_(fd_.get(), start.at, start.end), left_out_(start.at), cap_(cap) {}

  tl::expected<std::size_t, std::error_code> read(char* out, std::size_t room) override {
    if (!marked_) {
      marked_ = true;
      if (left_out_ > 0) {
        const std::string marker =
            "[... " + std::to_string(left_out_) + " bytes of earlier console output left out ...]\n";
        std::memcpy(out, marker.data(), marker.size());
        return marker.size();
      }
    }
    std::size_t n = 0;
    while (!ended_) {
      auto u = cursor_.peek();
      if (!u) return tl::make_unexpected(u.error());
      // Nothing past the cap, whatever the file holds by now.
      if (!*u || sent_ + (*u)->size > cap_) {
        ended_ = true;
        break;
      }
      const Unit& unit = **u;
      const std::size_t bytes = unit.valid ? unit.length : kReplacement.size();
      if (n + bytes > room) break;
      if (unit.valid) {
        std::memcpy(out + n, cursor_.data(), unit.length);
      } else {
        std::memcpy(out + n, kReplacement.data(), kReplacement.size());
      }
      n += bytes;
      sent_ += unit.size;
      cursor_.skip(unit);
    }
    return n;
  }

 private:
  vorn_common::UniqueFd fd_;
  Cursor cursor_;
  std::uint64_t left_out_;
  std::size_t cap_;
  std::uint64_t sent_ = 0;  // as escaped
  bool marked_ = false;
  bool ended_ = false;
};

}  // namespace

std::size_t json_escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += ascii_escaped_size(static_cast<unsigned char>(c));
  return n;
}

tl::expected<std::unique_ptr<vorn_common::TextSource>, kavrik::Error> open_console_tail(
    const std::filesystem::path& path, std::size_t cap) {
  // Never through a link, so that only the console itself is answered; a
  // FIFO in the file's place cannot hold the call.
  auto opened = vorn_common::open_regular_file(path);
  if (!opened) {
    if (opened.error().code == std::errc::no_such_file_or_directory) {
      return std::make_unique<vorn_common::StringSource>(std::string());
    }
    return tl::make_unexpected(io_error(opened.error().code.value()));
  }
  vorn_common::UniqueFd fd(opened->fd);
  auto start = find_start(fd.get(), opened->size, cap);
  if (!start) return tl::make_unexpected(io_error(start.error().value()));
  return std::make_unique<ConsoleTailSource>(std::move(fd), *start, cap);
}

tl::expected<std::string, kavrik::Error> read_console_tail(const std::filesystem::path& path, std::size_t cap) {
  auto source = open_console_tail(path, cap);
  if (!source) return tl::make_unexpected(std::move(source.error()));
  auto text = vorn_common::read_all(**source);
  if (!text) return tl::make_unexpected(io_error(text.error().value()));
  return std::move(*text);
}

}  // namespace vorn_compute_server::cloud
