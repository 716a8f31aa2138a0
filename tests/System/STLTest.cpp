/*
 * Fixes how the comparison and hash function objects and the KeyString_ type treat text: by
 * content and not by address, with or without case, and with defined answers for null. Comparison
 * and hash must agree, since hashed containers need keys that compare equal to hash equal. The key
 * string tests begin with borrowed text, go on to a shared counted copy, and end with both as
 * container keys.
 */
#include "Tarnwick/STL.h"

#include "Tarnwick/Util/Hash.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace STL = Tarnwick::STL;

TEST(STLFunctionObjects, OrderCStringsWithNullsFirst) {
  // For two nulls, or the same text twice, neither side is less, so an ordered container treats
  // them as one key and the order stays strict.
  const STL::LessFn<const char*> less;
  const char* same = "same";
  EXPECT_TRUE(less(nullptr, "a"));
  EXPECT_FALSE(less("a", nullptr));
  EXPECT_FALSE(less(nullptr, nullptr));
  EXPECT_FALSE(less(same, same));
  EXPECT_TRUE(less("a", "b"));
  EXPECT_TRUE(less("B", "a"));  // by byte value

  const STL::CaseInsensitiveLessFn<const char*> lessI;
  EXPECT_FALSE(lessI("B", "a"));
  EXPECT_FALSE(lessI("abc", "ABC"));
  EXPECT_FALSE(lessI("ABC", "abc"));
  EXPECT_TRUE(lessI(nullptr, ""));

  char writableA[] = "x";
  char writableB[] = "y";
  EXPECT_TRUE(STL::LessFn<char*>()(writableA, writableB));
  EXPECT_TRUE(STL::EqualFn<char*>()(writableA, writableA));

  // Two nulls are not equal here although LessFn ranks neither first, so a hashed container using
  // EqualFn would not find a null key again.
  EXPECT_FALSE(STL::EqualFn<const char*>()(nullptr, nullptr));
  EXPECT_FALSE(STL::CaseInsensitiveEqualFn<const char*>()("a", nullptr));
  EXPECT_TRUE(STL::CaseInsensitiveEqualFn<const char*>()("MiXed", "mixED"));
}

TEST(STLFunctionObjects, KeyContainersByTextNotByPointer) {
  // Two arrays with the same text at different addresses: ordered by pointer they would make two
  // entries, ordered by text the second assignment overwrites the first.
  char first[] = "key";
  char second[] = "key";
  std::map<const char*, int, STL::LessFn<const char*>> byText;
  byText[first] = 1;
  byText[second] = 2;
  EXPECT_EQ(byText.size(), 1u);
  EXPECT_EQ(byText["key"], 2);

  std::set<std::string, STL::CaseInsensitive<std::string>> folded = {"Abc", "aBC", "b", "B"};
  EXPECT_EQ(folded.size(), 2u);
  std::set<Tarnwick::string, STL::LessFn<Tarnwick::string>> exact = {"Abc", "aBC", "b", "B"};
  EXPECT_EQ(exact.size(), 4u);
  EXPECT_TRUE(STL::CaseInsensitiveEqualFn<Tarnwick::string>()("Path", "PATH"));
  EXPECT_FALSE(STL::EqualFn<std::string>()("Path", "PATH"));
}

TEST(STLKeyString, BorrowsWithoutCopying) {
  const char* text = "borrowed";
  const auto key = STL::KeyString_<false>::CreateNoCopy(text);
  // For char pointers this compares addresses, which proves that nothing was copied; the key is
  // therefore valid only as long as the text it borrows.
  EXPECT_EQ(key.c_str(), text);
  EXPECT_EQ(key.length(), 8u);
  const std::string owner = "from a string";
  const auto fromString = STL::KeyString_<false>::CreateNoCopy(owner);
  EXPECT_EQ(fromString.c_str(), owner.c_str());

  const STL::KeyString_<false> empty;
  EXPECT_STREQ(empty.c_str(), "");
  const STL::KeyString_<false> null(static_cast<const char*>(nullptr));
  EXPECT_EQ(null.length(), 0u);
  EXPECT_FALSE(null == null);  // equality is false for null texts
  EXPECT_TRUE(null < empty);
}

TEST(STLKeyString, SharesOneCountedCopy) {
  std::string source = "persistent";
  const auto owner = STL::KeyString_<false>::CreatePersistent(source);
  source.assign("overwritten");
  EXPECT_STREQ(owner.c_str(), "persistent");

  // Every count change is checked; ASan reports the double free or the leak
  // of a count that went wrong.
  using Key = STL::KeyString_<false>;
  // The block starts with a count of 1, and a takes that share over. Then b, c and d raise it to
  // 4; d and c each give up their share on assignment, leaving 2, and the end of the inner scope
  // drops b, leaving 1.
  auto* counted = Key::PersistentString::Create("counted");
  ASSERT_NE(counted, nullptr);
  {
    const Key a(counted);  // taken over: the count stays 1
    EXPECT_EQ(counted->Count(), 1u);
    EXPECT_EQ(a.c_str(), counted->Text());
    {
      const Key b(a);
      EXPECT_EQ(counted->Count(), 2u);
      Key c;
      c = b;
      EXPECT_EQ(counted->Count(), 3u);
      Key d;
      d.Copy(c);
      Key& alias = d;
      d = alias;  // itself: unchanged
      EXPECT_EQ(counted->Count(), 4u);
      d = owner;  // drops its share of counted
      EXPECT_EQ(counted->Count(), 3u);
      c = Key::CreateNoCopy("plain");  // drops its share, borrows
      EXPECT_EQ(counted->Count(), 2u);
      EXPECT_STREQ(c.c_str(), "plain");
    }
    EXPECT_EQ(counted->Count(), 1u);
  }
  // The last key freed the block; nothing more to release.
}

TEST(STLKeyString, CaseRuleOfTheKind) {
  using Folded = STL::KeyString_<true>;
  using Exact = STL::KeyString_<false>;
  EXPECT_TRUE(Folded::CreateNoCopy("Setup.APP") == Folded::CreateNoCopy("setup.app"));
  EXPECT_FALSE(Exact::CreateNoCopy("Setup.APP") == Exact::CreateNoCopy("setup.app"));
  EXPECT_TRUE(Exact::CreateNoCopy("B") < Exact::CreateNoCopy("a"));
  EXPECT_FALSE(Folded::CreateNoCopy("B") < Folded::CreateNoCopy("a"));

  std::map<Folded, int> games;
  games[Folded::CreatePersistent("Emberfall")] = 7;
  games[Folded::CreatePersistent("EMBERFALL")] = 8;
  EXPECT_EQ(games.size(), 1u);
  EXPECT_EQ(games.at(Folded::CreateNoCopy("emberfall")), 8);
}

TEST(STLHashFunctions, HashTextAsTheComparisonsSeeIt) {
  EXPECT_EQ(STL::HashFn<const char*>()("abc"), Tarnwick::Util::Hash32("abc"));
  EXPECT_EQ(STL::HashFn<const char*>()(nullptr), 2166136261u);  // the empty text
  EXPECT_EQ(STL::HashFn<std::string>()("abc"), Tarnwick::Util::Hash32("abc"));
  EXPECT_EQ(STL::HashFn<Tarnwick::string>()("abc"), Tarnwick::Util::Hash32("abc"));
  char writable[] = "abc";
  EXPECT_EQ(STL::HashFn<char*>()(writable), Tarnwick::Util::Hash32("abc"));
  EXPECT_EQ(STL::CaseInsensitiveHashFn<std::string>()("abc"), Tarnwick::Util::Hash32("ABC"));
  EXPECT_EQ(STL::CaseInsensitiveHashFn<const char*>()("Data/File"),
            STL::CaseInsensitiveHashFn<const char*>()("DATA/file"));
  // Equal under EqualFn (text up to the NUL) means equal hashes.
  EXPECT_EQ(STL::HashFn<std::string>()(std::string("a\0b", 3)), STL::HashFn<std::string>()("a"));
  // Only the low 32 bits are kept: 0x123456789 loses its leading 1. Numbers that differ above them
  // share a hash and are told apart by the equality test.
  EXPECT_EQ(STL::HashFn<long long>()(0x123456789LL), 0x23456789u);
  EXPECT_EQ(STL::HashFn<long long>()(-1LL), 0xFFFFFFFFu);

  // Hash and equality both have to ignore case; with an exact hash the two Agent spellings could
  // land in different buckets and both be kept.
  std::unordered_set<std::string, STL::CaseInsensitiveHashFn<std::string>, STL::CaseInsensitiveEqualFn<std::string>>
      names = {"Agent.app", "AGENT.APP", "Setup.app"};
  EXPECT_EQ(names.size(), 2u);
}

TEST(STLHashFunctions, KeyStringsHashByTheirKind) {
  using Folded = STL::KeyString_<true>;
  using Exact = STL::KeyString_<false>;
  EXPECT_EQ(Folded::HashFn()(Folded::CreateNoCopy("abc")), Tarnwick::Util::Hash32I("abc"));
  EXPECT_EQ(Exact::HashFn()(Exact::CreateNoCopy("abc")), Tarnwick::Util::Hash32("abc"));

  // No equality is named, so the map uses operator== of the key, which for this kind ignores case
  // just as its HashFn does.
  std::unordered_map<Folded, int, Folded::HashFn> policies;
  policies[Folded::CreatePersistent("Region.EU")] = 1;
  policies[Folded::CreatePersistent("region.eu")] = 2;
  policies[Folded::CreatePersistent("region.us")] = 3;
  EXPECT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies.at(Folded::CreateNoCopy("REGION.EU")), 2);
}
