// What the fixture's builder and checker share: little-endian fields in byte
// vectors, the 16-byte table entries, and thin wrappers over the engine's
// primitives. Internal to karvel_fixtures.
#pragma once

#include "ArchiveFixture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace KarvelFixtures::Detail {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | uint64_t{Get32(p + 4)} << 32; }

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline void Append32(Bytes& out, uint32_t v) {
  out.resize(out.size() + 4);
  Put32(out.data() + out.size() - 4, v);
}
inline void Append64(Bytes& out, uint64_t v) {
  out.resize(out.size() + 8);
  Put64(out.data() + out.size() - 8, v);
}
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Number of bits needed to write the value: 0 for 0, 1 for 1, 10 for 1000.
inline uint32_t BitLength(uint64_t value) {
  uint32_t bits = 0;
  while (value) ++bits, value >>= 1;
  return bits;
}

// The 16 bytes of a hash entry and of a classic block entry.
void PutHashEntry(uint8_t* p, const HashEntry& entry);
HashEntry GetHashEntry(const uint8_t* p);
void PutBlockEntry(uint8_t* p, const BlockEntry& entry);  // low 32 bits of each number
BlockEntry GetBlockEntry(const uint8_t* p);

// One block through System_SComp::Compress with these candidates: the
// smallest coding, or the bytes themselves when nothing shrinks them.
// `wantsChecksum` receives whether the result lacks a check of its own.
Bytes CompressBlock(const uint8_t* data, size_t length, const std::vector<CompressionAlgorithm>& candidates,
                    bool* wantsChecksum = nullptr);

// Name hash of one kind, over a NUL-terminated copy of the view.
uint32_t NameHash(std::string_view name, uint32_t kind);

Digest Md5(const uint8_t* data, size_t length);

// The extended tables' data (without the envelope). The HET is built for
// `entryCount` blocks with names inserted in the order given; its hash-check
// values (one per block) go into the BET.
struct HetBuild {
  Bytes data;
  std::vector<uint64_t> hashChecks;
};
HetBuild BuildHetData(const std::vector<std::pair<std::string, uint32_t>>& names, uint32_t entryCount);
Bytes BuildBetData(const std::vector<BlockEntry>& blocks, const std::vector<uint64_t>& hashChecks,
                   uint32_t openFlags);
// Parsers fill their half of `out`; a message when the data is refused.
std::string ParseHetData(const uint8_t* data, uint64_t size, ExtendedTables& out);
std::string ParseBetData(const uint8_t* data, uint64_t size, ExtendedTables& out);

// The envelope: {magic, 1, unpacked size}, then the data, compressed when
// asked and that shrinks it, then encrypted with the table key.
Bytes WrapExtendedTable(uint32_t magic, const Bytes& data, bool compress, uint32_t key);
std::string UnwrapExtendedTable(const uint8_t* stored, uint64_t length, uint32_t magic, uint32_t key, Bytes& data);

// The names of a list-file text, split as the engine splits them: every CR
// and every LF ends a name, CR LF (and LF LF) is one line end, the byte after
// a line end always starts the next name, text after the last line end is
// no name.
std::vector<std::string> ParseListFileLines(const Bytes& text);

using ULL = unsigned long long;  // for %llu

// A message of at most 255 characters.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// The ASCII case rule of the list file's order (strcasecmp in the C locale).
int CompareNoCase(std::string_view a, std::string_view b);

}  // namespace KarvelFixtures::Detail
