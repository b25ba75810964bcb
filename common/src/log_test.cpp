#include "vorn_common/log.hpp"
#include "vorn_common/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace vlog = vorn_common::log;

TEST(Log, DirectiveParsing) {
  EXPECT_EQ(vlog::parse_directives("")->size(), 0u);
  auto d = vlog::parse_directives("warn,vorn_compute_server::heartbeat_sender=debug");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[1].target, "vorn_compute_server::heartbeat_sender");
  EXPECT_EQ((*d)[1].level, vlog::Level::Debug);
  EXPECT_FALSE(vlog::parse_directives("info,a=loud"));
  EXPECT_FALSE(vlog::parse_directives("a b=info"));
}

TEST(Log, MostSpecificDirectiveDecides) {
  vlog::init(*vlog::parse_directives("warn,wexo::rpc=debug"), false);
  EXPECT_TRUE(vlog::enabled("wexo::rpc", vlog::Level::Debug));
  EXPECT_TRUE(vlog::enabled("wexo::rpc::unix_server", vlog::Level::Debug));
  EXPECT_FALSE(vlog::enabled("wexo::rpcx", vlog::Level::Info));
  EXPECT_FALSE(vlog::enabled("other", vlog::Level::Info));
  EXPECT_TRUE(vlog::enabled("other", vlog::Level::Warn));
  vlog::init({}, false);
  EXPECT_FALSE(vlog::enabled("other", vlog::Level::Error));
  vlog::init(*vlog::parse_directives("info"), false);
}

TEST(Log, LineFormat) {
  auto line = vlog::format_line("vorn_compute_server", vlog::Level::Warn, "hello", false);
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vorn_compute_server: hello)")))
      << line;
}

TEST(Log, CaptureSeesFilteredLines) {
  std::vector<std::string> seen;
  vlog::init(*vlog::parse_directives("info"), false);
  vlog::set_capture([&](vlog::Level, std::string_view target, std::string_view msg) {
    seen.push_back(std::string(target) + ": " + std::string(msg));
  });
  vlog::info("t", "a {}", 1);
  vlog::debug("t", "hidden");
  vlog::set_capture({});
  EXPECT_EQ(seen, std::vector<std::string>{"t: a 1"});
}

// A value a client chose must not be able to start a line of its own or send
// a terminal control sequence: every control character is written escaped.
TEST(Log, ControlCharactersAreEscapedInTheLine) {
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"deploy_vm: name=web image=ubuntu:24.04", "deploy_vm: name=web image=ubuntu:24.04"},
      {"path C:\\tmp\\n and \"quotes\"", "path C:\\tmp\\n and \"quotes\""},  // no control: unchanged
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"image=img\n2026-01-01T00:00:00.000000Z  INFO vorn_compute_server: FORGED",
       "image=img\\n2026-01-01T00:00:00.000000Z  INFO vorn_compute_server: FORGED"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"c1 \xc2\x80 \xc2\x85 \xc2\x9b[31m \xc2\x9f", "c1 \\u{80} \\u{85} \\u{9b}[31m \\u{9f}"},
      {"not c1 \xc2\xa0 \xc2\xbf", "not c1 \xc2\xa0 \xc2\xbf"},      // U+00A0, U+00BF are printable
      {"invalid \xff\xc2 \x9b \xc2", "invalid \xff\xc2 \x9b \xc2"},  // not UTF-8 controls: kept as they are
      {"\n", "\\n"},
      {"", ""},
  };
  const std::regex prefix(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO t::m: )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    const auto line = vlog::format_line("t::m", vlog::Level::Info, c.message, false);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, prefix, std::regex_constants::match_continuous)) << line;
    EXPECT_EQ(line.substr(static_cast<std::size_t>(m.length())), c.written);
    EXPECT_EQ(vlog::escape_controls(c.message), c.written);
  }
  // The target is escaped as well; the colour codes of the line itself are not.
  const auto coloured = vlog::format_line("t\nx", vlog::Level::Error, "m\x1b", true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m \x1b[2mt\\nx:\x1b[0m m\\x1b"), std::string::npos) << coloured;
}

// Text is scanned eight bytes at a time: a control must be found wherever it
// sits, and bytes next to the control ranges must never be taken for one.
TEST(Log, ControlsAreFoundAtEveryPosition) {
  const std::pair<std::string, std::string> controls[] = {
      {std::string(1, '\0'), "\\x00"}, {"\n", "\\n"}, {"\x1f", "\\x1f"}, {"\x7f", "\\x7f"}, {"\xc2\x9f", "\\u{9f}"}};
  const std::string neighbours[] = {" ", "~", "\x80", "\xc1", "\xc3", "\xff", "\xc2\xa0"};
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      const std::string before(at, 'a');
      const std::string after(length - at - 1, 'b');
      for (const auto& [raw, escaped] : controls) {
        EXPECT_EQ(vlog::escape_controls(before + raw + after), before + escaped + after) << length << " " << at;
      }
      for (const auto& plain : neighbours) {
        EXPECT_EQ(vlog::escape_controls(before + plain + after), before + plain + after) << length << " " << at;
      }
    }
  }
}

// A guest's bytes: besides the controls, ill-formed UTF-8 is escaped byte by
// byte, and a cut never splits a character or an escape.
TEST(Log, UntrustedTextIsEscapedWholeAndCutAtAUnit) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string written;
    bool cut;
  };
  const Case cases[] = {
      {"plain text", 100, "plain text", false},
      {"\x1b]0;title\x07 \x1b[31mred", 100, "\\x1b]0;title\\x07 \\x1b[31mred", false},
      {std::string("nul\0", 4), 100, "nul\\x00", false},
      {"c1 \xc2\x9b kept \xc3\xa9", 100, "c1 \\u{9b} kept \xc3\xa9", false},
      {"invalid \xff\xc2 \x9b \xe2\x82", 100, "invalid \\xff\\xc2 \\x9b \\xe2\\x82", false},
      {"\xed\xa0\x80 surrogate", 100, "\\xed\\xa0\\x80 surrogate", false},
      {"abcdef", 4, "abcd", true},
      {"ab\x1b", 5, "ab", true},          // the escape \x1b would not fit whole
      {"ab\xe2\x80\x94", 4, "ab", true},  // nor the three-byte character
      {"ab\xe2\x80\x94", 5, "ab\xe2\x80\x94", false},
      {"", 0, "", false},
  };
  for (const auto& c : cases) {
    const auto e = vlog::escape_untrusted(c.text, c.max);
    EXPECT_EQ(e.text, c.written) << c.written;
    EXPECT_EQ(e.cut, c.cut) << c.written;
    EXPECT_TRUE(vorn_common::utf8::is_valid(e.text)) << c.written;
  }
}

TEST(Log, EveryEventIsOneLineOnStandardOutput) {
  vlog::init(*vlog::parse_directives("info"), false);
  ::testing::internal::CaptureStdout();
  vlog::info("t", "image={}", "img\n2026-01-01T00:00:00.000000Z  INFO vorn_compute_server: FORGED\r\x1b[2K");
  vlog::warn("t\n", "second");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO t: image=img\\n2026-01-01T00:00:00.000000Z  INFO vorn_compute_server: FORGED\\r\\x1b[2K\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN t\\n: second\n"), std::string::npos) << out;

  std::vector<std::string> seen;
  vlog::set_capture([&](vlog::Level, std::string_view, std::string_view msg) { seen.emplace_back(msg); });
  vlog::info("t", "a\nb");
  vlog::set_capture({});
  EXPECT_EQ(seen, std::vector<std::string>{"a\\nb"});
}

// Fields follow the message in their order and take the same escaping, so a
// planted value cannot start a line of its own either.
TEST(Log, EventWithFields) {
  std::vector<std::string> seen;
  vlog::init(*vlog::parse_directives("info"), false);
  vlog::set_capture([&](vlog::Level, std::string_view, std::string_view msg) { seen.emplace_back(msg); });
  vlog::event("t", vlog::Level::Warn, "Failed to prepare mount", {{"vm_id", "ab12"}, {"pid", 42}, {"error", "x\ny"}});
  vlog::event("t", vlog::Level::Debug, "hidden", {{"pid", 1}});
  vlog::set_capture({});
  EXPECT_EQ(seen, std::vector<std::string>{"Failed to prepare mount vm_id=ab12 pid=42 error=x\\ny"});
  EXPECT_EQ(vlog::with_fields("m", {}), "m");
}
