#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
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

constexpr std::size_t ascii_escaped_size(unsigned char c) {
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

// The same for every byte below 0x80, looked up: the scans below meet
// several MiB of them for each answer.
constexpr std::array<unsigned char, 0x80> kAsciiEscapedSize = [] {
  std::array<unsigned char, 0x80> sizes{};
  for (unsigned c = 0; c < sizes.size(); ++c) sizes[c] = static_cast<unsigned char>(ascii_escaped_size(c));
  return sizes;
}();

kavrik::Error io_error(int code) {
  return kavrik::Error(kavrik::IoError(std::error_code(code, std::system_category())));
}

// The bytes [at, end) of a file, read a buffer at a time. The scans below
// take the bytes held as a whole and decode a character of several bytes
// only where the bytes held reach the longest character's length or the
// range's end, so that it is decoded as it would be in the whole range held
// at once. A file found shorter than `end` ends the range there.
//
// A byte below 0x80 is always a character of its own: no ill-formed
// sequence takes one in (utf8::decode), so a line end can be looked for
// without decoding.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t at, std::uint64_t end) : fd_(fd), next_(at), end_(end) {}

  // The bytes held from the cursor on, refilled when fewer than the longest
  // character are held; empty at the range's end.
  [[nodiscard]] tl::expected<std::string_view, std::error_code> window() {
    if (held() < kLongestCharacter && next_ < end_) {
      if (auto filled = fill(); !filled) return tl::make_unexpected(filled.error());
    }
    return std::string_view(buffer_.get() + pos_, held());
  }
  // Whether the character at `i` of `window` may be decoded there: the bytes
  // held after it reach the longest character, or the range ends with them.
  [[nodiscard]] bool decodable(std::string_view window, std::size_t i) const {
    return window.size() - i >= kLongestCharacter || next_ >= end_;
  }
  // Moves past the first `n` bytes of the window.
  void advance(std::size_t n) { pos_ += n; }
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

// The size as answered (made valid, then escaped) of the character at `i`
// of `window`, which is not below 0x80, and its length there.
// Small enough to come back in a register: a called function's larger
// answer goes through memory, and reading it back right away stalls.
struct Wide {
  std::uint8_t length = 0;
  std::uint8_t size = 0;
  bool valid = false;
};
Wide wide_at(std::string_view window, std::size_t i) {
  const auto d = vorn_common::utf8::decode(window, i);
  return {static_cast<std::uint8_t>(d.length), static_cast<std::uint8_t>(d.valid ? d.length : kReplacement.size()),
          d.valid};
}

// Moves the cursor past the first line end; whether there was one.
tl::expected<bool, std::error_code> skip_line(Cursor& c) {
  for (;;) {
    auto w = c.window();
    if (!w) return tl::make_unexpected(w.error());
    if (w->empty()) return false;
    if (const void* lf = std::memchr(w->data(), '\n', w->size())) {
      c.advance(static_cast<std::size_t>(static_cast<const char*>(lf) - w->data()) + 1);
      return true;
    }
    c.advance(w->size());
  }
}

// Moves the cursor past characters while their sizes as answered add up to
// less than `limit` (all of them for none), and answers the sum and whether
// the last character passed was a line end. So the cursor stops at the first
// character boundary where the sum reaches `limit`, or at the range's end.
struct Passed {
  std::uint64_t size = 0;
  bool after_line_end = false;
};
tl::expected<Passed, std::error_code> pass(Cursor& c, std::optional<std::uint64_t> limit) {
  const std::uint64_t most = limit.value_or(UINT64_MAX);
  Passed passed;
  for (;;) {
    auto got = c.window();
    if (!got) return tl::make_unexpected(got.error());
    const std::string_view w = *got;
    if (w.empty()) return passed;
    std::size_t i = 0;
    while (i < w.size() && passed.size < most) {
      const auto byte = static_cast<unsigned char>(w[i]);
      if (byte < 0x80) {
        passed.size += kAsciiEscapedSize[byte];
        passed.after_line_end = byte == '\n';
        ++i;
        continue;
      }
      if (!c.decodable(w, i)) break;
      const Wide wide = wide_at(w, i);
      passed.size += wide.size;
      passed.after_line_end = false;
      i += wide.length;
    }
    c.advance(i);
    if (passed.size >= most) return passed;
  }
}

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
    auto line = skip_line(c);
    if (!line) return tl::make_unexpected(line.error());
    end = c.end();
    start = std::min(*line ? c.position() : from + 1, end);
  }
  std::uint64_t total = 0;
  {
    Cursor c(fd, start, end);
    auto all = pass(c, std::nullopt);
    if (!all) return tl::make_unexpected(all.error());
    total = all->size;
    end = c.end();
  }
  if (total <= cap) return Start{start, end};
  // The first boundary where what is left out reaches the excess fits; a
  // line start at or after it is taken where there is one.
  Cursor c(fd, start, end);
  auto dropped = pass(c, total - cap);
  if (!dropped) return tl::make_unexpected(dropped.error());
  const std::uint64_t first_fit = c.position();
  auto rest = c.window();
  if (!rest) return tl::make_unexpected(rest.error());
  if (rest->empty()) return Start{c.end(), c.end()};
  if (dropped->after_line_end) return Start{first_fit, c.end()};
  auto line = skip_line(c);
  if (!line) return tl::make_unexpected(line.error());
  if (!*line) return Start{first_fit, c.end()};
  // A line end that ends the range begins no line.
  auto after = c.window();
  if (!after) return tl::make_unexpected(after.error());
  return Start{after->empty() ? first_fit : c.position(), c.end()};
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
    bool full = false;
    while (!ended_ && !full) {
      auto got = cursor_.window();
      if (!got) return tl::make_unexpected(got.error());
      const std::string_view w = *got;
      if (w.empty()) {
        ended_ = true;
        break;
      }
      // Well-formed bytes are copied a run at a time: [run, i) of `w` is
      // answered as it stands and goes to `out` at `n` once the run ends.
      std::size_t i = 0;
      std::size_t run = 0;
      const auto flush = [&](std::size_t until) {
        std::memcpy(out + n, w.data() + run, until - run);
        n += until - run;
        run = until;
      };
      while (i < w.size()) {
        const auto byte = static_cast<unsigned char>(w[i]);
        std::size_t length = 1;
        std::size_t size = 0;  // as sent; the bytes it takes in `out` but for an escape
        std::size_t bytes = 1;
        bool valid = true;
        if (byte < 0x80) {
          size = kAsciiEscapedSize[byte];
        } else {
          if (!cursor_.decodable(w, i)) break;
          const Wide wide = wide_at(w, i);
          length = wide.length;
          size = wide.size;
          bytes = wide.size;
          valid = wide.valid;
        }
        // Nothing past the cap, whatever the file holds by now.
        if (sent_ + size > cap_) {
          ended_ = true;
          break;
        }
        if (n + (i - run) + bytes > room) {
          full = true;
          break;
        }
        sent_ += size;
        if (!valid) {
          flush(i);
          std::memcpy(out + n, kReplacement.data(), kReplacement.size());
          n += kReplacement.size();
          run = i + length;
        }
        i += length;
      }
      flush(i);
      cursor_.advance(i);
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
