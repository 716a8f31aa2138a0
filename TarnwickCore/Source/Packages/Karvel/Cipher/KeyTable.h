// The constants of the archive cipher and name hash: the 5 × 256-word key
// table, the two hash seeds, the key-schedule addend and the two table keys.
//
// Every reader and writer of archives must use exactly these values (the
// hashes locate entries, the keys hide tables), so they live here once and
// are computed at compile time from one fixed seed rather than spelled out.
//
// Generator: word i = Mix(kSeed + i × kStep). The step is odd, so distinct
// indices give distinct inputs modulo 2^32, and Mix is a bijection (xor-shifts
// and odd multiplications are each invertible), so all 1285 values are
// distinct by construction. Mix diffuses every input bit over the word, which
// keeps the hash rows independent of one another.
//
// Changing anything here changes the archive format.
#pragma once

#include <array>
#include <cstdint>

namespace System_KVLEncrypt {

namespace KeyGenerator {

inline constexpr uint32_t kSeed = 0x4B52564Cu;  // "KRVL"
inline constexpr uint32_t kStep = 0x9E3779B9u;  // 2^32 / golden ratio, odd

constexpr uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

constexpr uint32_t Word(uint32_t index) { return Mix(kSeed + index * kStep); }

}  // namespace KeyGenerator

inline constexpr int kKeyRows = 5;  // rows 0-3: the hash kinds; row 4: the cipher's key stream
inline constexpr int kKeyColumns = 256;
inline constexpr int kCipherRow = 4;

using KeyTableRows = std::array<std::array<uint32_t, kKeyColumns>, kKeyRows>;

constexpr KeyTableRows MakeKeyTable() {
  KeyTableRows table{};
  for (int row = 0; row < kKeyRows; ++row)
    for (int column = 0; column < kKeyColumns; ++column)
      table[row][column] = KeyGenerator::Word(static_cast<uint32_t>(row * kKeyColumns + column));
  return table;
}

inline constexpr KeyTableRows kKeyTable = MakeKeyTable();

// The scalar constants follow the table in the generator's sequence.
inline constexpr uint32_t kHashSeed1 = KeyGenerator::Word(1280);
inline constexpr uint32_t kHashSeed2 = KeyGenerator::Word(1281);  // also the cipher's first stream value
inline constexpr uint32_t kKeyScheduleAddend = KeyGenerator::Word(1282);
inline constexpr uint32_t kHashTableKey = KeyGenerator::Word(1283);   // classic and extended hash tables
inline constexpr uint32_t kBlockTableKey = KeyGenerator::Word(1284);  // classic and extended block tables

}  // namespace System_KVLEncrypt
