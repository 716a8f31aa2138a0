// Reading response heads line by line, and header numbers.
#include "Packages/URL/ResponseHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds the lines; the number of lines that completed a head.
int FeedAll(System_URL::ResponseHead& head, std::initializer_list<std::string> lines) {
  int completed = 0;
  // Feed's result is summed as a number, so a line that completes a head adds one. The lines are
  // passed with their CR LF.
  for (const std::string& line : lines) completed += head.Feed(line.data(), line.size());
  return completed;
}

}  // namespace

// Two blank lines are fed but only one completion is expected: the one ending the 100 head does
// not count, the one ending the 200 head does.
TEST(ResponseHead, InterimAnswersAndTrailersDoNotCount) {
  System_URL::ResponseHead head;
  EXPECT_EQ(FeedAll(head, {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length:  12 \r\n",
                           "X-Folded: one\r\n", "\t two\r\n", "no colon here\r\n", "\r\n", "Trailer: late\r\n"}),
            1);
  EXPECT_TRUE(head.Complete());
  EXPECT_EQ(head.Status(), 200);
  ASSERT_NE(head.Find("content-length"), nullptr);
  // The blanks on both sides of "  12 " are gone, and the lookup ignores case.
  EXPECT_EQ(*head.Find("content-length"), "12");
  // The line starting with a tab continues the previous header; its leading whitespace becomes a
  // single space.
  EXPECT_EQ(*head.Find("X-Folded"), "one two");
  EXPECT_EQ(head.Find("Trailer"), nullptr);
  // Content-Length and X-Folded only: the folded line joins its header, while the line without a
  // colon and the trailer are dropped.
  EXPECT_EQ(head.HeaderLines().size(), 2u);
}

TEST(ResponseHead, EachStatusLineStartsAFreshHead) {
  System_URL::ResponseHead head;
  EXPECT_EQ(FeedAll(head, {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n"}), 1);
  EXPECT_EQ(head.Status(), 302);
  EXPECT_EQ(FeedAll(head, {"HTTP/2 404\r\n", "\r\n"}), 1);
  EXPECT_EQ(head.Status(), 404);
  EXPECT_EQ(head.Find("Location"), nullptr);
  // A status line without a three-digit code never completes.
  EXPECT_EQ(FeedAll(head, {"HTTP/1.1 OK\r\n", "\r\n"}), 0);
  // The 404 of the previous head must not linger after an unreadable status line.
  EXPECT_EQ(head.Status(), -1);
}

// Leading blanks and a sign are accepted, reading stops at the first other character, text without
// digits gives 0, and values out of range clamp to the nearest int64_t limit.
TEST(ResponseHead, NumbersReadLikeThePlatformsIntegerReading) {
  const std::pair<const char*, int64_t> cases[] = {
      {"42", 42},
      {"  7 bytes", 7},
      {"+5", 5},
      {"-5", -5},
      {"", 0},
      {"abc", 0},
      {"5000000000", 5'000'000'000},
      {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(System_URL::ParseInteger(text), value) << text;
}

// A range is accepted only if first <= last < length: with length 10 the last valid position is 9,
// so "5-10/10" fails. A "*" length reads as -1. The nineteen-digit positions are refused although
// they would fit an int64_t.
TEST(ResponseHead, ContentRangesNameTheirBytes) {
  struct Case {
    const char* text;
    bool parsed;
    int64_t first, last, length;
  };
  const Case cases[] = {
      {"bytes 100-199/100000", true, 100, 199, 100000},
      {"BYTES 0-0/1", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, -1},
      {"bytes  5-9/10", true, 5, 9, 10},
      {"bytes 0-4294967296/5000000000", true, 0, 4294967296, 5000000000},
      {"bytes 9-5/10", false, -1, -1, -1},
      {"bytes 5-10/10", false, -1, -1, -1},
      {"bytes */10", false, -1, -1, -1},
      {"bytes 5-9", false, -1, -1, -1},
      {"bytes 5-9/10 extra", false, -1, -1, -1},
      {"bytes -5-9/10", false, -1, -1, -1},
      {"items 5-9/10", false, -1, -1, -1},
      {"bytes 1234567890123456789-1234567890123456790/*", false, -1, -1, -1},
      {"", false, -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Starting from 0 shows that a refused text also writes its outputs: all three must become -1.
    int64_t first = 0, last = 0, length = 0;
    EXPECT_EQ(System_URL::ParseContentRange(c.text, first, last, length), c.parsed) << c.text;
    EXPECT_EQ(first, c.first) << c.text;
    EXPECT_EQ(last, c.last) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}
