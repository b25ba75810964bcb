/*
 * Checks the bounds scan and the admission step that guard the reading of client-supplied JSON and
 * TOML. The scan is driven by a table of texts sitting on either side of small limits. Admission
 * is driven through two thread-local scopes, one installing a memory allowance and the other a
 * cancel token, because it takes neither as an argument. A counting allowance records what was
 * charged, and a socket pair plays the caller that hangs up.
 */
#include "vorn_common/client_text.hpp"

#include "vorn_common/cancel.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace {

namespace client_text = vorn_common::client_text;
using client_text::Syntax;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}
// "a.a.(...).a", `parts` parts.
std::string dotted(std::size_t parts, std::string_view part = "a") {
  // The first part is already in place, so the loop adds the remaining parts - 1, each with its
  // point: 3 gives "a.a.a", and 0 gives "a" just as 1 does.
  std::string out(part);
  for (std::size_t i = 1; i < parts; ++i) (out += '.') += part;
  return out;
}

// Each shape is scanned against small bounds (depth and parts 8, items 64)
// so that a table row shows where the limit falls; the refusal names the
// limit and the place.
TEST(ClientTextScan, BoundsEveryShapeOfBothSyntaxes) {
  const client_text::Bounds bounds{8, 8, 64};
  // The rows follow the scanner's counting. JSON starts at one item and adds one per opening
  // bracket, comma or colon: the wide row reaches 1 + 1 + 64 = 66 and is refused, while the row
  // within has 1 + 1 + 31 objects + 30 commas = 63. In TOML the first bracket after "a=" lands at
  // depth 2 and each further one adds 1, so seven make exactly 8. Nine parts are refused at their
  // eighth point, which is column 16.
  struct Case {
    const char* what;
    Syntax syntax;
    std::string text;
    const char* refusal;  // null: admitted
  } cases[] = {
      {"json: as deep as the limit", Syntax::Json, repeat("[", 8) + repeat("]", 8), nullptr},
      {"json: deeper", Syntax::Json, repeat("[", 9) + repeat("]", 9),
       "nested deeper than the limit of 8 levels at line 1 column 9"},
      {"json: objects count as arrays do", Syntax::Json, repeat("{\"a\":", 9) + "0" + repeat("}", 9),
       "nested deeper than the limit of 8 levels"},
      {"json: brackets inside strings", Syntax::Json, "[\"[[[[[[[[[[\\\"[[[[[[\"]", nullptr},
      {"json: wide", Syntax::Json, "[" + repeat("0,", 64) + "0]", "more values, members and keys than the limit of 64"},
      {"json: wide but within", Syntax::Json, "[" + repeat("{},", 30) + "{}]", nullptr},
      {"json: non-ASCII text", Syntax::Json, "[\"" + repeat("\xC3\xA9", 1000) + "\"]", nullptr},
      {"toml: a key of as many parts as the limit", Syntax::Toml, dotted(8) + "=0\n", nullptr},
      {"toml: a key of more", Syntax::Toml, dotted(9) + "=0\n",
       "a dotted key or table header of more parts than the limit of 8 at line 1 column 16"},
      {"toml: a header of more", Syntax::Toml, "x=1\n[" + dotted(9) + "]\n",
       "more parts than the limit of 8 at line 2"},
      {"toml: an array-of-tables header", Syntax::Toml, "[[" + dotted(9) + "]]\n", "more parts than the limit of 8"},
      {"toml: quoted parts, blanks around the points", Syntax::Toml, repeat("\"\xC3\xA9\" . ", 8) + "'b' = 1\n",
       "more parts than the limit of 8"},
      {"toml: a header's parts and a key's add up", Syntax::Toml, "[" + dotted(5) + "]\n" + dotted(4) + "=1\n",
       "nested deeper than the limit of 8 levels at line 2"},
      {"toml: headers do not add up", Syntax::Toml, "[" + dotted(5) + "]\n[" + dotted(5) + "]\n" + dotted(3) + "=1\n",
       nullptr},
      {"toml: inline tables below a key", Syntax::Toml, "a.b=" + repeat("{c=", 6) + "1" + repeat("}", 6) + "\n",
       "nested deeper than the limit of 8 levels"},
      {"toml: nested arrays", Syntax::Toml, "a=" + repeat("[", 9) + repeat("]", 9) + "\n", "nested deeper"},
      {"toml: arrays as deep as the limit", Syntax::Toml, "a=" + repeat("[", 7) + repeat("]", 7) + "\n", nullptr},
      {"toml: points in strings and comments", Syntax::Toml,
       "a=\"" + dotted(20) + "\"\nb='" + dotted(20) + "'\n# " + dotted(20) + "\nc=\"\"\"\n[" + dotted(20) +
           "]\n\\\"\"\"\"\"\"\nd='''" + dotted(20) + "'''\n",
       nullptr},
      {"toml: a multi-line string ending in quotes", Syntax::Toml, "a=\"\"\"x\"\"\"\"\"\n" + dotted(9) + "=1\n",
       "more parts than the limit of 8 at line 2"},
      {"toml: wide", Syntax::Toml, "a=[" + repeat("1,", 70) + "]\n", "more values, members and keys than the limit"},
      {"toml: a multi-line array is no header", Syntax::Toml, "a=[\n[\n[1]]]\n", nullptr},
  };
  for (const auto& c : cases) {
    const auto shape = client_text::scan(c.syntax, c.text, bounds);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(shape) << c.what << ": " << shape.error();
    } else {
      // Must be an ASSERT: the next line reads the error, which exists only when the scan refused.
      ASSERT_FALSE(shape) << c.what;
      // A substring match lets a row give just the part of the message that matters to it, with or
      // without the position.
      EXPECT_NE(shape.error().find(c.refusal), std::string::npos) << c.what << ": " << shape.error();
    }
  }
}

// Grants requests until its budget runs out; a refused one changes neither the remainder nor the
// total.
class CountingAllowance final : public client_text::Allowance {
 public:
  explicit CountingAllowance(std::size_t left) : left_(left) {}
  bool take(std::size_t bytes) override {
    if (bytes > left_) return false;
    left_ -= bytes;
    taken_ += bytes;
    return true;
  }
  std::size_t taken_ = 0;

 private:
  std::size_t left_;
};

// The door charges the request's allowance what the read holds, refuses what
// does not fit, and refuses everything once the caller has hung up.
TEST(ClientTextAdmit, ChargesTheRequestAndStopsForAGoneCaller) {
  const client_text::Reader reader{"list", Syntax::Json, client_text::Bounds{}, 100};
  // No strings appear in it, so the charge depends on the item count alone: 100002 items at a cost
  // of 100 make 10000200 bytes, far above the 64 KiB that is read free.
  const std::string large = "[" + repeat("0,", 100000) + "0]";  // 100001 items and one for the text

  ASSERT_TRUE(client_text::admit(reader, large)) << "outside any request nothing is charged";
  {
    CountingAllowance allowance(std::size_t{1} << 30);
    const client_text::Allowance::Scope scope(&allowance);
    ASSERT_TRUE(client_text::admit(reader, large));
    EXPECT_EQ(allowance.taken_, 100 * 100002u);
    // Two items cost 200 bytes, under the free limit, so the allowance is not even asked.
    ASSERT_TRUE(client_text::admit(reader, "[0]"));
    EXPECT_EQ(allowance.taken_, 100 * 100002u) << "a small read is free";
    ASSERT_TRUE(client_text::admit(reader, large, client_text::Charge::Prepaid));
    EXPECT_EQ(allowance.taken_, 100 * 100002u) << "a prepaid read is not charged again";
  }
  {
    // Less than the large text's charge, so take fails and admission turns that into the busy
    // message.
    CountingAllowance allowance(1000);
    const client_text::Allowance::Scope scope(&allowance);
    const auto refused = client_text::admit(reader, large);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("server is busy: reading the list of"), std::string::npos) << refused.error();
  }

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The token watches one end of the pair; closing the other end below is what makes it report
  // cancelled.
  const auto token = vorn_common::CancelToken::child(nullptr, fds[0]);
  const vorn_common::CancelToken::Scope scope(token.get());
  EXPECT_TRUE(client_text::admit(reader, "[0]"));
  ::close(fds[1]);
  EXPECT_TRUE(client_text::caller_gone());
  // The caller is checked before the text is scanned, so even a read that would be free is
  // refused.
  const auto refused = client_text::admit(reader, "[0]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), client_text::kCallerGone);
  // Detaches the descriptor before it is closed, so the token no longer polls a number that is not
  // its own.
  token->forget_connection();
  ::close(fds[0]);
}

}  // namespace
