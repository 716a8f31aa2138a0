/*
 * Checks how a JSON object held in memory is parsed, read by type, changed and written back as
 * text. Tests mostly start from a raw literal passed to Parsed, act through getters or setters,
 * then compare Keys() and the output of FormatOutputString. Output variables are often preloaded
 * with a marker such as 77 or "kept", so a refused read can be seen to leave them alone.
 * FormatOutputString appends to its argument, so a string used twice has to be cleared in between.
 */
#include "Agent/ParsedData.h"

#include "Support/Parsed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Agent::ParsedData;

using TestSupport::Parsed;

// The result refers into data, so the tests pass a named object that outlives every use of it.
const Agent::JsonValue& Object(const ParsedData& data) { return data.Object(); }

}  // namespace

TEST(ParsedData, ParsesOneObjectAndIndexesItsKeysInDocumentOrder) {
  // The repeated "alpha" separates listing from lookup: Keys() and the written text keep both
  // members, while a read by name gives 2 and not 3.
  ParsedData data = Parsed(R"({"zeta": 1, "alpha": 2, "mid": {"x": 1}, "alpha": 3})");
  EXPECT_EQ(data.Keys(), (std::vector<std::string>{"zeta", "alpha", "mid", "alpha"}));
  int value = 0;
  ASSERT_TRUE(ParsedData::GetNumeric(Object(data), "alpha", value));
  EXPECT_EQ(value, 2) << "the first member of a name wins";

  std::string out;
  data.FormatOutputString(out);
  EXPECT_EQ(out, R"({"zeta":1,"alpha":2,"mid":{"x":1},"alpha":3})");
}

TEST(ParsedData, RefusesTextThatIsNotOneObject) {
  // Besides wrong top-level types, the list covers trailing content, a missing value, a trailing
  // comma, single quotes, a bare NaN, and 1e400, which is too large for a double.
  const char* const texts[] = {
      "", "{", "[]", "\"text\"", "42", "null", "{} {}", "{\"a\": }", "{\"a\": 1,}", "{'a': 1}", "{\"a\": NaN}",
      "{\"a\": 1e400}",
  };
  for (const char* text : texts) {
    ParsedData data;
    // A member set beforehand shows that a failed parse empties the object and does not leave the
    // old contents behind.
    data.SetBoolean("kept", true);
    EXPECT_FALSE(data.Parse(text)) << text;
    EXPECT_TRUE(data.Keys().empty()) << text;
    EXPECT_EQ(Object(data).MemberCount(), 0u) << text;
  }
  EXPECT_TRUE(ParsedData().Parse(" \n{}\t "));
}

TEST(ParsedData, NestingIsBoundedSoNoTextCanExhaustTheStack) {
  // The outer object counts as one level, so only depth - 1 arrays are added: nested(3) gives
  // {"a":[[]]}. The depth must be at least 1, as a negative count would turn into a huge string
  // length.
  const auto nested = [](int depth) {
    return std::string("{\"a\":") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ParsedData().Parse(nested(Agent::kMaxJsonDepth)));
  EXPECT_FALSE(ParsedData().Parse(nested(Agent::kMaxJsonDepth + 1)));
  // This text is malformed anyway because nothing is closed; the point is that Parse returns false
  // on a million open brackets without running out of stack.
  EXPECT_FALSE(ParsedData().Parse("{\"a\":" + std::string(1'000'000, '[')));
}

TEST(ParsedData, ScalarGettersAcceptOnlyTheirOwnType) {
  ParsedData data = Parsed(R"({"n": 3.9, "neg": -3.9, "str": "5", "b": true, "one": 1, "nul": null,
                               "big": 3000000000, "huge": 1e30, "tiny": -1, "max": 2147483647,
                               "ll": -9223372036854775808, "u64": 18446744073709551615})");
  const Agent::JsonValue& o = Object(data);

  // Fractions are cut toward zero, so 3.9 reads as 3 and -3.9 as -3. The largest int, 2147483647,
  // is still accepted, while 3000000000 is refused and not wrapped. Each refused read must leave
  // the 77 in place.
  struct IntCase {
    const char* name;
    bool read;
    int value;
  } const ints[] = {
      {"n", true, 3}, {"neg", true, -3}, {"str", false, 77}, {"b", false, 77}, {"nul", false, 77},
      {"missing", false, 77}, {"big", false, 77}, {"max", true, 2147483647}, {"huge", false, 77},
  };
  for (const IntCase& c : ints) {
    int value = 77;
    EXPECT_EQ(ParsedData::GetNumeric(o, c.name, value), c.read) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }

  unsigned int u = 7;
  EXPECT_TRUE(ParsedData::GetNumeric(o, "big", u));
  EXPECT_EQ(u, 3000000000u);
  u = 7;
  EXPECT_FALSE(ParsedData::GetNumeric(o, "tiny", u)) << "-1 is outside the unsigned range";
  EXPECT_EQ(u, 7u);
  EXPECT_FALSE(data.GetUInt32("huge", u));

  long long ll = 0;
  // The value is exactly the smallest long long, so the lower bound has to be inclusive. The
  // unsigned maximum in "u64" lies above the upper bound and must leave the 5 set below.
  EXPECT_TRUE(ParsedData::GetNumeric(o, "ll", ll));
  EXPECT_EQ(ll, std::numeric_limits<long long>::min());
  ll = 5;
  EXPECT_FALSE(ParsedData::GetNumeric(o, "u64", ll));
  EXPECT_FALSE(ParsedData::GetNumeric(o, "huge", ll));
  EXPECT_EQ(ll, 5);

  float f = 0;
  EXPECT_TRUE(ParsedData::GetNumeric(o, "n", f));
  EXPECT_FLOAT_EQ(f, 3.9f);
  f = 2;
  // 1e300 fits a double, so the text parses; only the narrowing to float, whose limit is about
  // 3.4e38, fails.
  ParsedData far = Parsed(R"({"f": 1e300})");
  EXPECT_FALSE(ParsedData::GetNumeric(Object(far), "f", f)) << "beyond the float range";
  EXPECT_EQ(f, 2);

  bool flag = false;
  EXPECT_FALSE(data.GetBoolean("one", flag)) << "a number is not a boolean";
  EXPECT_TRUE(data.GetBoolean("b", flag));
  EXPECT_TRUE(flag);

  std::string text = "kept";
  EXPECT_FALSE(data.GetString("n", text));
  EXPECT_FALSE(data.GetString("nul", text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(data.GetString("str", text));
  EXPECT_EQ(text, "5");

  double d = 0;
  EXPECT_TRUE(data.GetDouble("one", d));
  EXPECT_EQ(d, 1.0);
  EXPECT_FALSE(data.GetDouble("str", d));
}

TEST(ParsedData, StringsKeepEveryByte) {
  // In a raw literal the escapes reach the JSON parser undecoded. They become eight bytes: a, NUL,
  // b, quote, backslash, newline and the two UTF-8 bytes of é. The expected string needs its
  // explicit length, since construction from a plain pointer would stop at the NUL.
  ParsedData data = Parsed(R"({"s": "a\u0000b\"\\\n\u00e9"})");
  std::string value;
  ASSERT_TRUE(data.GetString("s", value));
  EXPECT_EQ(value, std::string("a\0b\"\\\n\xc3\xa9", 8));
}

TEST(ParsedData, ListGettersTakeTheMatchingElements) {
  ParsedData data = Parsed(R"({"mixed": [1, "x", 2], "none": ["x"], "empty": [], "text": "1,2",
                               "strings": ["a", 3, "b", null], "flags": [true, 0, false]})");
  const Agent::JsonValue& o = Object(data);
  // Each list starts as {9}, which separates the outcomes. An array replaces the contents even
  // when nothing in it matches, so "none" returns false with an empty list, yet an empty array
  // counts as read. A member that is missing or no array leaves the 9.
  struct Case {
    const char* name;
    bool read;
    std::vector<float> list;
  } const cases[] = {
      {"mixed", true, {1, 2}}, {"none", false, {}}, {"empty", true, {}}, {"text", false, {9}}, {"absent", false, {9}},
  };
  for (const Case& c : cases) {
    std::vector<float> list{9};
    EXPECT_EQ(ParsedData::GetNumericList(o, c.name, list), c.read) << c.name;
    EXPECT_EQ(list, c.list) << c.name;
  }

  std::vector<std::string> strings;
  EXPECT_TRUE(ParsedData::GetTrivialList(o, "strings", strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"a", "b"}));
  std::vector<bool> flags;
  // The 0 between the booleans is skipped, not converted to false.
  EXPECT_TRUE(ParsedData::GetTrivialList(o, "flags", flags));
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  std::vector<long long> numbers{4};
  EXPECT_TRUE(ParsedData::GetNumericList(o, "strings", numbers));
  EXPECT_EQ(numbers, (std::vector<long long>{3}));
}

TEST(ParsedData, LinksAreTheStringLinkOfAnObjectMember) {
  // Apart from "ef", the members fail in different ways: a string instead of an object, a link
  // that is a number, and an object without a link.
  ParsedData data = Parsed(R"({"ef": {"link": "/game/ef"}, "str": "/game/x", "num": {"link": 5}, "no": {}})");
  std::string link = "kept";
  EXPECT_TRUE(data.GetLink("ef", link));
  EXPECT_EQ(link, "/game/ef");
  link = "kept";
  for (const char* name : {"str", "num", "no", "absent"}) {
    EXPECT_FALSE(data.GetLink(name, link)) << name;
    EXPECT_EQ(link, "kept") << name;
  }
}

TEST(ParsedData, SettersReplaceTheFirstMemberInPlaceOrAppend) {
  // Setting "flag" changes the first member from a string to a boolean at its old position, and
  // the second one keeps its 2. New names go to the end in the order they were set.
  ParsedData data = Parsed(R"({"a": 1, "flag": "x", "flag": 2})");
  data.SetBoolean("flag", true);
  data.SetString("new", "value");
  data.SetUInt32("count", 4294967295u);
  data.SetDouble("ratio", 0.5);
  data.SetBoolean("flag", false);
  EXPECT_EQ(data.Keys(), (std::vector<std::string>{"a", "flag", "flag", "new", "count", "ratio"}))
      << "a name already listed is not listed again";
  std::string out;
  data.FormatOutputString(out);
  EXPECT_EQ(out, R"({"a":1,"flag":false,"flag":2,"new":"value","count":4294967295,"ratio":0.5})");

  ParsedData fresh;
  fresh.SetBoolean("opt_in_feedback", true);
  fresh.SetBoolean("opt_in_feedback", true);
  EXPECT_EQ(fresh.Keys(), std::vector<std::string>{"opt_in_feedback"});
  std::string written = "prefix:";
  fresh.FormatOutputString(written);
  EXPECT_EQ(written, R"(prefix:{"opt_in_feedback":true})") << "the text is appended";
}

TEST(ParsedData, FormatsAnEmptyObjectAndEscapesWhatItWrites) {
  std::string out;
  ParsedData().FormatOutputString(out);
  EXPECT_EQ(out, "{}");

  ParsedData data;
  // The text holds both a backslash followed by n and a real newline, which must come out as \\n
  // and \n to stay distinct when read back.
  data.SetString("k\"ey", std::string("q\"b\\n\n\x01", 7));
  // JSON has no NaN and Parse refuses one, so it is written as null to keep the output parseable.
  data.SetDouble("nan", std::nan(""));
  out.clear();
  data.FormatOutputString(out);
  EXPECT_EQ(out, R"({"k\"ey":"q\"b\\n\n\u0001","nan":null})");
  ParsedData back;
  ASSERT_TRUE(back.Parse(out));
  std::string value;
  ASSERT_TRUE(back.GetString("k\"ey", value));
  EXPECT_EQ(value, std::string("q\"b\\n\n\x01", 7));
}

TEST(ParsedData, CopiesAreIndependentAndResetEmpties) {
  ParsedData data = Parsed(R"({"a": {"b": [1, 2]}})");
  // The copy is taken before data is changed and reset; if the two shared nested values, the later
  // checks on copy would fail.
  ParsedData copy = data;
  data.SetBoolean("c", true);
  data.Reset();
  EXPECT_TRUE(data.Keys().empty());
  std::string out;
  copy.FormatOutputString(out);
  EXPECT_EQ(out, R"({"a":{"b":[1,2]}})");
  EXPECT_EQ(copy.Keys(), std::vector<std::string>{"a"});
  data = copy;
  out.clear();
  data.FormatOutputString(out);
  EXPECT_EQ(out, R"({"a":{"b":[1,2]}})");
}

TEST(ParsedData, UpdateFieldReportsOnlyARealChange) {
  std::vector<double> kept{1, 2};
  EXPECT_FALSE(Agent::UpdateField(kept, std::vector<double>{1, 2}));
  EXPECT_TRUE(Agent::UpdateField(kept, std::vector<double>{1, 2, 3}));
  EXPECT_EQ(kept, (std::vector<double>{1, 2, 3}));
  // Change is decided by comparing values, so a list holding NaN reports a change even when given
  // the same contents again.
  std::vector<double> withNan{std::nan("")};
  EXPECT_TRUE(Agent::UpdateField(withNan, std::vector<double>{std::nan("")})) << "NaN is never equal";

  std::string text = "a";
  EXPECT_FALSE(Agent::UpdateField(text, std::string("a")));
  EXPECT_TRUE(Agent::UpdateField(text, std::string("A")));
  std::map<std::string, std::string> map{{"a", "1"}};
  EXPECT_FALSE(Agent::UpdateField(map, std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(Agent::UpdateField(map, std::map<std::string, std::string>{{"a", "2"}}));
  std::vector<long long> sizes{1};
  // Replacing a filled list with an empty one counts as a change and must be stored.
  EXPECT_TRUE(Agent::UpdateField(sizes, std::vector<long long>{}));
  EXPECT_TRUE(sizes.empty());
}
