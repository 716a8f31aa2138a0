/*
 * Checks a bit field kept in a byte array: where each bit lies, testing and counting runs of bits,
 * mapping bit ranges to bytes, and who releases the buffer. The fields are built in three ways:
 * with a buffer of their own, as a copy of given bytes, or directly over the caller's bytes with
 * an optional release function. The last tests share a global log and the class-wide default
 * release function, so both have to be reset or restored around their use.
 */
#include "Tarnwick/Util/BitField.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Tarnwick/Memory.h"

using Tarnwick::Util::BitField;

// Bit i lies in byte i / 8 under the mask 1 << (i % 8): bit 8 is 0x01 of byte 1, and bits 0, 3 and
// 7 give 0x01 + 0x08 + 0x80 = 0x89.
TEST(BitField, LayoutIsLeastSignificantBitFirst) {
  BitField field(9);
  EXPECT_EQ(field.BitCount(), 9);
  EXPECT_EQ(field.ByteCount(), 2);
  EXPECT_EQ(field.Bits()[0], 0);
  EXPECT_EQ(field.Bits()[1], 0);

  field.Set(8);
  EXPECT_EQ(field.Bits()[0], 0x00);
  EXPECT_EQ(field.Bits()[1], 0x01);
  field.Set(0);
  field.Set(7);
  field.Set(3);
  EXPECT_EQ(field.Bits()[0], 0x89);
  EXPECT_TRUE(field.IsSet(3));
  EXPECT_FALSE(field.IsSet(4));
  field.Clear(7);
  EXPECT_EQ(field.Bits()[0], 0x09);
  EXPECT_EQ(field.GetCountOfBitsSet(), 3u);
  field.ClearAll();
  EXPECT_EQ(field.GetCountOfBitsSet(), 0u);

  // The byte count rounds up, so 9 bits take (9 + 7) / 8 = 2 bytes. A negative size is treated as
  // 0.
  for (int bits : {0, 1, 7, 8, 9, 16, 17}) EXPECT_EQ(BitField(bits).ByteCount(), (bits + 7) / 8) << bits;
  EXPECT_EQ(BitField(-5).BitCount(), 0);
  EXPECT_EQ(BitField(-5).ByteCount(), 0);
}

// The index is inclusive and -1 asks about no bits, which is true. For last = 70 the first eight
// bytes must be full and byte 8 needs bits 0 to 6, the mask 0x7F; 0x3F lacks bit 6. The 0xEF row
// hides its gap in an earlier byte, at bit 28.
TEST(BitField, IsAllSetTestsThroughTheLastIndex) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t last;
    bool expected;
  };
  const std::vector<uint8_t> eightFull = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto with = [&](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {{0x00, 0x00}, -1, true},
      {{0xFF, 0x00}, 7, true},
      {{0xFF, 0x00}, 8, false},
      {{0xFF, 0x01}, 8, true},
      {{0xFF, 0xFE}, 8, false},
      {{0x7F, 0xFF}, 7, false},
      {{0x01, 0x00}, 0, true},
      {{0xFE, 0xFF}, 0, false},
      {with(eightFull, {0x7F}), 70, true},
      {with(eightFull, {0x3F}), 70, false},
      {with(eightFull, {0x00}), 63, true},
      {with({0xFF, 0xFF, 0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF}), 70, false},
      {with(eightFull, {0xFF, 0xFF}), 79, true},
      {with(eightFull, {0xFF, 0xFF, 0xFF}), 86, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    // This constructor works on the given bytes without copying them. The null release function
    // leaves them to the vector, which must outlive the field.
    BitField field(bytes.data(), static_cast<int32_t>(bytes.size() * 8), nullptr, nullptr);
    EXPECT_EQ(field.IsAllSet(c.last), c.expected) << "last " << c.last << " over " << bytes.size() << " bytes";
  }
  // A last index beyond the field is not all set.
  std::vector<uint8_t> full(2, 0xFF);
  // Bit 12 is set in the buffer but lies outside the 12-bit field, so the field's size decides and
  // not the memory.
  BitField field(full.data(), 12, nullptr, nullptr);
  EXPECT_TRUE(field.IsAllSet(11));
  EXPECT_FALSE(field.IsAllSet(12));
}

TEST(BitField, CopyingConstructorAndCountOfBitsBeyondTheCount) {
  const uint8_t source[3] = {0x0F, 0xF0, 0xFF};
  // 17 bits need three bytes, and all three are copied whole. The count is then 4 + 4 + 8 = 16,
  // although only 9 of the set bits lie inside the field.
  BitField field(source, 17);
  EXPECT_EQ(field.ByteCount(), 3);
  EXPECT_NE(field.Bits(), source);
  EXPECT_EQ(0, std::memcmp(field.Bits(), source, 3));
  // Bits 17..23 of the last byte are outside the field yet counted.
  EXPECT_EQ(field.GetCountOfBitsSet(), 16u);

  // 0xA5 has four bits set. 37 bytes are no multiple of 4 or 8, so a count made in words has a
  // tail left to handle.
  std::vector<uint8_t> many(37, 0xA5);
  BitField wide(many.data(), 37 * 8);
  EXPECT_EQ(wide.GetCountOfBitsSet(), 37u * 4);
}

// Bits 10 to 25 touch bytes 1 to 3, so the offset is 1 and the count 3. Both results are in bytes,
// and the last bit is included: 0 to 0 still gives one byte.
TEST(BitField, PtrGivesTheBytesOfABitRange) {
  BitField field(64);
  int64_t offset = -1;
  int32_t count = -1;
  EXPECT_EQ(field.Ptr(10, 25, offset, count), field.Bits() + 1);
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(field.Ptr(0, 0, offset, count), field.Bits());
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(field.Ptr(8, 63, offset, count), field.Bits() + 1);
  EXPECT_EQ(count, 7);
}

namespace {
struct ReleaseLog {
  int calls = 0;
  void* last = nullptr;
};
// Global because Record is passed as a plain function pointer and can carry no state of its own.
ReleaseLog g_log;
void Record(void* argument) {
  ++g_log.calls;
  g_log.last = argument;
}
}  // namespace

TEST(BitField, ReleaseFunctionsRunOnceWithTheirArgument) {
  uint8_t borrowed[4] = {};
  int token = 0;
  g_log = {};
  {
    BitField field(borrowed, 32, &token, Record);
    field.Set(31);
    EXPECT_EQ(field.Bits(), borrowed);
  }
  EXPECT_EQ(g_log.calls, 1);
  // The function receives the argument given at construction, not the buffer.
  EXPECT_EQ(g_log.last, &token);
  EXPECT_EQ(borrowed[3], 0x80);  // the buffer itself stays the caller's

  // Without a release function nothing is released.
  { BitField field(borrowed, 32, &token, nullptr); }
  EXPECT_EQ(g_log.calls, 1);

  // Fields with their own buffer take the default in force when made.
  EXPECT_EQ(BitField::defaultDeleteFunction, static_cast<BitField::ReleaseFunction>(Tarnwick::Memory::Free));
  const BitField::ReleaseFunction saved = BitField::defaultDeleteFunction;
  // Record only logs and frees nothing, so the field's buffer outlives it and has to be freed by
  // hand at the end.
  BitField::defaultDeleteFunction = Record;
  void* ownBuffer = nullptr;
  {
    BitField own(20);
    ownBuffer = own.Bits();
    EXPECT_EQ(own.ReleaseArgument(), ownBuffer);
    BitField::defaultDeleteFunction = saved;  // a later change does not affect a made field
  }
  // The log was not reset in between: one call from the borrowed buffer and one from this field.
  EXPECT_EQ(g_log.calls, 2);
  EXPECT_EQ(g_log.last, ownBuffer);
  Tarnwick::Memory::Free(ownBuffer);
}
