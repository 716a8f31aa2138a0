// Reading response heads line by line, and header numbers.
#include "Packages/URL/ResponseHead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds the lines; the number of lines that completed a head.
int FeedAll(System_URL::ResponseHead& head, std::initializer_list<std::string> lines) {
  int completed = 0;
  for (const std::string& line : lines) completed += head.Feed(line.data(), line.size());
  return completed;
}

}  // namespace

TEST(ResponseHead, InterimAnswersAndTrailersDoNotCount) {
  System_URL::ResponseHead head;
  EXPECT_EQ(FeedAll(head, {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length:  12 \r\n",
                           "X-Folded: one\r\n", "\t two\r\n", "no colon here\r\n", "\r\n", "Trailer: late\r\n"}),
            1);
  EXPECT_TRUE(head.Complete());
  EXPECT_EQ(head.Status(), 200);
  ASSERT_NE(head.Find("content-length"), nullptr);
  EXPECT_EQ(*head.Find("content-length"), "12");
  EXPECT_EQ(*head.Find("X-Folded"), "one two");
  EXPECT_EQ(head.Find("Trailer"), nullptr);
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
  EXPECT_EQ(head.Status(), -1);
}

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
