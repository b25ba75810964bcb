#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"

#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace {

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;

// The answer as it was made before it was read a piece at a time: the last
// `cap` + 1 bytes held whole, then cut. Kept as the reference the source's
// answers must equal byte for byte.
namespace whole {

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

tl::expected<std::string, kavrik::Error> tail_read_whole(const std::filesystem::path& path, std::size_t cap) {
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

}  // namespace whole

// A link in the console's place is never followed: the host file it names
// is not answered.
TEST(ConsoleTail, ALinkInTheConsolesPlaceIsRefused) {
  vorn_test_support::TempDir dir("console_link");
  std::ofstream(dir.path() / "host-secret") << "host secret\n";
  fs::create_symlink(dir.path() / "host-secret", dir.path() / "console.log");
  auto got = cloud::read_console_tail(dir.path() / "console.log", 1024);
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().display(), "IO error: Too many levels of symbolic links");
}

// Bytes that grow once escaped (NUL: six bytes each, ill-formed UTF-8: three)
// are cut so that the answer as sent stays within the cap, from a line start
// where one fits and from a character otherwise.
TEST(ConsoleTail, TheAnswerFitsTheCapOnceEscaped) {
  vorn_test_support::TempDir dir("console_escaped");
  const fs::path file = dir.path() / "console.log";
  struct Case {
    const char* name;
    std::string content;
    std::size_t left_out;
    std::string tail;
  };
  constexpr std::size_t kCap = 1024;
  const std::string nuls(kCap / 6, '\0');
  std::string replaced;
  for (std::size_t i = 0; i < kCap / 3; ++i) replaced += "\xEF\xBF\xBD";
  const Case cases[] = {
      {"NUL bytes only", std::string(4 * kCap, '\0'), 4 * kCap - kCap / 6, nuls},
      {"NUL bytes under the cap", std::string(kCap / 2, '\0'), kCap / 2 - kCap / 6, nuls},
      {"bytes that are not UTF-8", std::string(kCap, '\xff'), kCap - kCap / 3, replaced},
      {"a NUL line, then a short one", std::string(kCap / 2, '\0') + "\nlast\n", kCap / 2 + 1, "last\n"},
      {"quotation marks", std::string(kCap, '"'), kCap / 2, std::string(kCap / 2, '"')},
      // The file's last line end begins no line: the cut stays at a character.
      {"a NUL line that ends the file", "x\n" + std::string(kCap - 1, '\0') + "\n", kCap + 1 - (kCap - 2) / 6,
       std::string((kCap - 2) / 6, '\0') + "\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto got = cloud::read_console_tail(file, kCap);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, "[... " + std::to_string(c.left_out) + " bytes of earlier console output left out ...]\n" + c.tail)
        << c.name;
    EXPECT_LE(cloud::json_escaped_size(c.tail), kCap) << c.name;
  }
}

// Consoles of bytes drawn from a few alphabets (many lines, no line end,
// NUL bytes, characters of several bytes and ill-formed ones), of sizes
// around the read buffer's and the cap's: the answer read a piece at a time,
// in pieces as small as a reader may ask for too, is the one the whole tail
// held at once gave, and each piece is well-formed on its own.
TEST(ConsoleTail, ReadAPieceAtATimeTheAnswerIsTheOneHeldWholeGave) {
  vorn_test_support::TempDir dir("console_pieces");
  const fs::path file = dir.path() / "console.log";
  struct Alphabet {
    const char* name;
    std::vector<std::string> units;
  };
  const Alphabet alphabets[] = {
      {"lines", {"a", "b", "c", "d", "\n", "\xC3\xA9", "\""}},
      {"no line end", {"a", "\xE2\x82\xAC", "\xF0\x9F\x99\x82", "\t", "\\"}},
      {"NUL and ill-formed", {std::string(1, '\0'), "\xFF", "\x80", "\xE2\x82", "\xF0\x9F", "x", "\n"}},
      {"long lines", {std::string(300, 'a'), "\xC3\xA9", "\xC3", "\n"}},
  };
  const std::size_t sizes[] = {0, 1, 700, 16383, 16384, 16389, 40000, 70000};
  const std::size_t caps[] = {0, 5, 1024, 16384, 50000};
  std::mt19937 random(46);
  int compared = 0;
  for (const auto& alphabet : alphabets) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.units.size() - 1);
    for (const std::size_t size : sizes) {
      std::string content;
      while (content.size() < size) content += alphabet.units[pick(random)];
      content.resize(size);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
      for (const std::size_t cap : caps) {
        const std::string what =
            std::string(alphabet.name) + ", " + std::to_string(size) + " bytes, cap " + std::to_string(cap);
        auto expected = whole::tail_read_whole(file, cap);
        ASSERT_TRUE(expected) << what;
        auto got = cloud::read_console_tail(file, cap);
        ASSERT_TRUE(got) << what;
        EXPECT_TRUE(*got == *expected) << what << ": " << got->size() << " bytes, not " << expected->size();
        auto source = cloud::open_console_tail(file, cap);
        ASSERT_TRUE(source) << what;
        std::string pieces;
        std::string piece(vorn_common::TextSource::kMinRoom, '\0');
        for (;;) {
          auto n = (*source)->read(piece.data(), piece.size());
          ASSERT_TRUE(n) << what;
          if (*n == 0) break;
          const std::string_view part(piece.data(), *n);
          ASSERT_TRUE(vorn_common::utf8::is_valid(part)) << what;
          pieces += part;
        }
        EXPECT_TRUE(pieces == *expected) << what;
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 4 * 8 * 5);
}

}  // namespace
