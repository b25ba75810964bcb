/*
 * Checks that StringSource cuts its text only between characters, and that StreamedResult slots
 * nest by scope and give up an offered source once.
 */
#include "vorn_common/text_source.hpp"

#include "vorn_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using vorn_common::StreamedResult;
using vorn_common::StringSource;
using vorn_common::TextSource;

// Pieces of a held text end on whole characters, whatever the room, and
// together are the text.
TEST(StringSource, PiecesEndOnWholeCharacters) {
  std::string text;
  // One, two, three and four byte characters in turn, 10 bytes a round and 3000 in all, so the
  // small rooms need many reads.
  for (int i = 0; i < 300; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x99\x82";
  // Four neighbouring sizes move the cut to different places within the 10-byte pattern; 4096
  // holds the whole text in one read.
  for (const std::size_t room : {TextSource::kMinRoom, TextSource::kMinRoom + 1, TextSource::kMinRoom + 2,
                                 TextSource::kMinRoom + 3, std::size_t{4096}}) {
    StringSource source(text);
    std::string out(room, '\0');
    std::string whole;
    for (;;) {
      auto n = source.read(out.data(), out.size());
      ASSERT_TRUE(n);
      // Zero bytes means the end, not an empty piece.
      if (*n == 0) break;
      const std::string_view piece(out.data(), *n);
      EXPECT_TRUE(vorn_common::utf8::is_valid(piece)) << room;
      whole += piece;
    }
    EXPECT_EQ(whole, text) << room;
  }
}

// A thread's slot is the innermost scope's; an offer is taken once.
TEST(StreamedResult, TheCurrentSlotIsTheInnermostScopes) {
  EXPECT_EQ(StreamedResult::current(), nullptr);
  StreamedResult outer;
  StreamedResult inner;
  {
    const StreamedResult::Scope a(&outer);
    {
      const StreamedResult::Scope b(&inner);
      EXPECT_EQ(StreamedResult::current(), &inner);
      // Offered through current(), as code that doesn't know the slot would do it; it must land in
      // `inner` and leave `outer` empty.
      StreamedResult::current()->offer(std::make_unique<StringSource>("text"));
    }
    EXPECT_EQ(StreamedResult::current(), &outer);
  }
  EXPECT_EQ(StreamedResult::current(), nullptr);
  EXPECT_EQ(outer.take(), nullptr);
  // The offer outlives the scope, which only switches the thread's pointer and leaves the slot's
  // content alone.
  auto taken = inner.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(vorn_common::read_all(*taken).value(), "text");
  EXPECT_EQ(inner.take(), nullptr);
}

}  // namespace
