#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"
#include "Tarnwick/Util/Map.h"

namespace Util = Tarnwick::Util;

TEST(Buffer, MovesBetweenInlineStorageAndTheHeap) {
  Util::Buffer<4, uint8_t> buffer(2);
  uint8_t* const inlineStorage = buffer.Data();
  EXPECT_EQ(buffer.Count(), 2u);
  EXPECT_GE(inlineStorage, reinterpret_cast<uint8_t*>(&buffer));
  EXPECT_LT(inlineStorage, reinterpret_cast<uint8_t*>(&buffer + 1));
  buffer[0] = 'a';
  buffer[1] = 'b';

  ASSERT_TRUE(buffer.Resize(10));  // 2 -> 10: to a heap array of ten
  EXPECT_EQ(buffer.Count(), 10u);
  EXPECT_NE(buffer.Data(), inlineStorage);
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[1], 'b');
  for (uint32_t i = 2; i < 10; ++i) buffer[i] = static_cast<uint8_t>('a' + i);

  ASSERT_TRUE(buffer.Resize(12));  // a size change above N reallocates, keeping everything
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), "abcdefghij");

  ASSERT_TRUE(buffer.Resize(3));  // back inline with the first three
  EXPECT_EQ(buffer.Data(), inlineStorage);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abc");

  ASSERT_TRUE(buffer.Resize(3));  // no change
  EXPECT_EQ(buffer.Data(), inlineStorage);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abc");

  Util::Buffer<4, uint8_t> large(100);
  EXPECT_EQ(large.Count(), 100u);
  EXPECT_NE(large.Data(), nullptr);
}

TEST(Buffer, WithoutInlineStorageEverythingIsOnTheHeap) {
  static_assert(sizeof(Util::Buffer<0, uint8_t>) == sizeof(void*) * 2);
  Util::Buffer<0, uint8_t> buffer(5);
  ASSERT_NE(buffer.Data(), nullptr);
  std::memcpy(buffer.Data(), "hello", 5);
  ASSERT_TRUE(buffer.Resize(0));  // 5 -> 0 frees the array
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Count(), 0u);
  ASSERT_TRUE(buffer.Resize(5));  // 0 -> 5 allocates five
  EXPECT_NE(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Count(), 5u);

  Util::Buffer<0, uint8_t> empty;
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.begin(), empty.end());
}

TEST(Buffer, KeepsElementsOfWiderTypes) {
  Util::Buffer<300, uint16_t> units(300);
  for (uint32_t i = 0; i < 300; ++i) units[i] = static_cast<uint16_t>(i * 3);
  ASSERT_TRUE(units.Resize(301));
  ASSERT_TRUE(units.Resize(200));
  for (uint32_t i = 0; i < 200; ++i) ASSERT_EQ(units[i], i * 3);
}

namespace {

using Key = Util::MapString<unsigned long long>;
using SignatureMap = Util::Map<Key, Util::Digest<16>, 0, 8>;

Util::Digest<16> DigestOf(const std::string& text) { return Util::Hash128(text.c_str()); }

using IntMap = Util::Map<uint64_t, int, 0, 8>;

// The slot where a key's probe starts in a map of `capacity` slots.
uint32_t StartSlot(uint64_t key, int32_t capacity) {
  IntMap empty;
  EXPECT_TRUE(empty.Resize(capacity));
  IntMap::Slot* slot;
  EXPECT_FALSE(empty.FindSlot(key, slot));
  return static_cast<uint32_t>(slot - empty.Slots());
}

// Distinct keys whose probes start at the given slot of an 8-slot map.
std::vector<uint64_t> KeysStartingAt(uint32_t slot, int count) {
  std::vector<uint64_t> keys;
  for (uint64_t key = 1; static_cast<int>(keys.size()) < count; ++key) {
    if (StartSlot(key, 8) == slot) keys.push_back(key);
  }
  return keys;
}

}  // namespace

TEST(MapString, KeysOfTexts) {
  const Key a("data/file.blp"), b("data/file.blp"), c("data/file.blq");
  EXPECT_EQ(a, b);
  EXPECT_NE(a.Bits(), c.Bits());
  EXPECT_EQ(a.Bits() & 63, 63u);
  EXPECT_EQ(Key(static_cast<const char*>(nullptr)).Bits(), Key("").Bits());
  // Empty text: the seeds come back unchanged, (1 << 32) | (2 | 63).
  EXPECT_EQ(Key("").Bits(), (1ull << 32) | 63u);

  uint32_t primary = 2, secondary = 1;
  Util::hashlittle2("data/file.blp", 13, &primary, &secondary);
  EXPECT_EQ(a.Bits(), (uint64_t{secondary} << 32) | (primary | 63u));
}

TEST(Map, GrowsAtThreeQuartersFromEightSlots) {
  SignatureMap map;
  EXPECT_EQ(map.Capacity(), 0);
  SignatureMap::Slot dummy;
  SignatureMap::Slot* slot = &dummy;
  EXPECT_FALSE(map.FindSlot(Key("x"), slot));
  EXPECT_EQ(slot, nullptr);

  for (int i = 1; i <= 6; ++i) {
    map[Key(std::to_string(i).c_str())] = DigestOf(std::to_string(i));
    EXPECT_EQ(map.Capacity(), 8) << i;
    EXPECT_EQ(map.Count(), i);
  }
  // The 7th insertion finds count 6 >= 6 and grows to 16 first.
  map[Key("7")] = DigestOf("7");
  EXPECT_EQ(map.Capacity(), 16);
  EXPECT_EQ(map.Count(), 7);
  for (int i = 1; i <= 7; ++i) {
    SignatureMap::Slot* found;
    ASSERT_TRUE(map.FindSlot(Key(std::to_string(i).c_str()), found)) << i;
    EXPECT_EQ(found->value, DigestOf(std::to_string(i)));
  }

  // Indexing an existing key adds nothing.
  map[Key("3")] = DigestOf("three");
  EXPECT_EQ(map.Count(), 7);
  EXPECT_EQ(*map.Find(Key("3")), DigestOf("three"));
  EXPECT_EQ(map.Find(Key("missing")), nullptr);
}

TEST(Map, ShrinksBelowThreeEighthsButNeverBelowEight) {
  SignatureMap map;
  for (int i = 0; i < 7; ++i) map[Key(std::to_string(i).c_str())] = DigestOf(std::to_string(i));
  ASSERT_EQ(map.Capacity(), 16);
  Util::Digest<16> out;
  EXPECT_TRUE(map.Remove(Key("0"), out));
  EXPECT_EQ(out, DigestOf("0"));
  EXPECT_EQ(map.Capacity(), 16);  // count 6 is not below 6
  EXPECT_TRUE(map.Remove(Key("1"), out));
  EXPECT_EQ(map.Capacity(), 8);  // count 5 < 6
  for (int i = 2; i < 7; ++i) {
    EXPECT_TRUE(map.Remove(Key(std::to_string(i).c_str()), out)) << i;
    EXPECT_EQ(out, DigestOf(std::to_string(i)));
    EXPECT_EQ(map.Capacity(), 8);
  }
  EXPECT_EQ(map.Count(), 0);
  EXPECT_FALSE(map.Remove(Key("2"), out));

  map.Empty();
  EXPECT_EQ(map.Capacity(), 0);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_FALSE(map.Remove(Key("2"), out));
}

// Keys that collide on their start slot form one run; removing any of them
// must leave the others reachable (the hole is filled, no tombstones).
TEST(Map, RemovalRepairsTheProbeChain) {
  for (int removed = 0; removed < 4; ++removed) {
    IntMap map;
    // In 8 slots every key starting at slot 6 runs 6, 7, 0, 1 (wrapping).
    const std::vector<uint64_t> keys = KeysStartingAt(6, 4);
    for (size_t i = 0; i < keys.size(); ++i) map[keys[i]] = static_cast<int>(i);
    const uint64_t bystander = KeysStartingAt(2, 1)[0];  // in slot 2, right after the run
    map[bystander] = 100;
    ASSERT_EQ(map.Capacity(), 8);
    int out = -1;
    ASSERT_TRUE(map.Remove(keys[static_cast<size_t>(removed)], out));
    EXPECT_EQ(out, removed);
    for (size_t i = 0; i < keys.size(); ++i) {
      IntMap::Slot* slot;
      if (static_cast<int>(i) == removed) {
        EXPECT_FALSE(map.FindSlot(keys[i], slot));
      } else {
        ASSERT_TRUE(map.FindSlot(keys[i], slot)) << "removed " << removed << ", lost " << i;
        EXPECT_EQ(slot->value, static_cast<int>(i));
      }
    }
    EXPECT_EQ(*map.Find(bystander), 100);
  }

  // Two keys in neighbouring slots, the first removed: the second moves into
  // the hole.
  IntMap map;
  const std::vector<uint64_t> pair = KeysStartingAt(7, 2);
  map[pair[0]] = 1;
  map[pair[1]] = 2;
  IntMap::Slot* slot;
  ASSERT_TRUE(map.FindSlot(pair[1], slot));
  EXPECT_EQ(slot - map.Slots(), 0);  // wrapped round from slot 7
  int out;
  ASSERT_TRUE(map.Remove(pair[0], out));
  ASSERT_TRUE(map.FindSlot(pair[1], slot));
  EXPECT_EQ(slot - map.Slots(), 7);
  EXPECT_EQ(slot->value, 2);
  EXPECT_EQ(map.Slots()[0].key, 0u);
}

// A long random sequence of insertions and removals against std::map.
TEST(Map, AgreesWithAReferenceUnderChurn) {
  Util::Map<Key, uint32_t> map;
  std::map<uint64_t, uint32_t> reference;
  std::mt19937 rng(5);
  for (int step = 0; step < 60000; ++step) {
    const std::string name = "Data/File" + std::to_string(rng() % 3000) + ".dat";
    const Key key(name.c_str());
    if (rng() % 3 == 0) {
      uint32_t out = 0;
      const bool had = reference.erase(key.Bits()) == 1;
      ASSERT_EQ(map.Remove(key, out), had) << step;
    } else {
      const uint32_t value = rng();
      map[key] = value;
      reference[key.Bits()] = value;
    }
    ASSERT_EQ(map.Count(), static_cast<int32_t>(reference.size()));
    const int32_t capacity = map.Capacity();
    ASSERT_TRUE(capacity == 0 || map.Count() < capacity * 3 / 4 + 1);
  }
  for (const auto& [bits, value] : reference) {
    const uint32_t* found = map.Find(Key::FromBits(bits));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, value);
  }
}

// MapString keys all have their six low bits set; the probe start must still
// spread them, or every lookup would walk a long run.
TEST(Map, TextKeysSpreadOverTheSlots) {
  Util::Map<Key, int> map;
  for (int i = 0; i < 1000; ++i) map[Key(("data\\maps\\tile_" + std::to_string(i) + ".adt").c_str())] = i;
  ASSERT_EQ(map.Capacity(), 2048);
  const Util::Map<Key, int>::Slot* slots = map.Slots();
  int64_t displacement = 0;
  for (int32_t i = 0; i < map.Capacity(); ++i) {
    if (slots[i].key.Bits() == 0) continue;
    const uint32_t start = StartSlot(slots[i].key.Bits(), map.Capacity());
    displacement += (static_cast<uint32_t>(i) - start) & 2047u;
  }
  EXPECT_LT(displacement, 2 * 1000);  // under two steps per key on average
}
