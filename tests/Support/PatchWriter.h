// Patches for tests, written from the formats and never through the
// engine: bsdiff data ("BSDIFF40", uncompressed blocks, 4-byte sign-magnitude
// integers in 8-byte fields) from a source and a destination, its zero-run
// coding, and the two containers (the chunked "PTCH"/"MD5_"/"XFRM" patch and
// the legacy 24-byte header).
//
// The difference is found greedily: 16-byte windows of the source at every
// eighth position are indexed by hash; the destination is scanned for
// windows found there, each match is extended backwards and forwards (also
// across short runs of changed bytes, which become non-zero diff bytes), and
// what no match covers goes to the extra block. Good enough for patches a
// fraction of the file's size on files with local changes, which is what
// the tests and benchmarks need; it makes no claim to be minimal.
//
// Bytes are held in std::string; every number is little-endian.
#pragma once

#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// One control triple of bsdiff data.
struct BSDiffTriple {
  int64_t add;
  int64_t copy;
  int64_t seek;
};

namespace detail {

inline void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

// An integer in the 4-byte sign-magnitude form, padded to `width` bytes.
inline void PutOff(std::string& out, int64_t value, int width) {
  const uint32_t magnitude = static_cast<uint32_t>(value < 0 ? -value : value) & 0x7FFFFFFF;
  PutU32(out, magnitude | (value < 0 ? 0x80000000u : 0));
  out.append(static_cast<size_t>(width - 4), '\0');
}

inline uint64_t WindowHash(const char* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ (a >> 29);
}

}  // namespace detail

// bsdiff data from explicit triples and blocks.
inline std::string BSDiffData(const std::vector<BSDiffTriple>& triples, std::string_view diff,
                              std::string_view extra, uint32_t destSize) {
  std::string control;
  for (const BSDiffTriple& t : triples) {
    detail::PutOff(control, t.add, 4);
    detail::PutOff(control, t.copy, 4);
    detail::PutOff(control, t.seek, 4);
  }
  std::string out = "BSDIFF40";
  detail::PutOff(out, static_cast<int64_t>(control.size()), 8);
  detail::PutOff(out, static_cast<int64_t>(diff.size()), 8);
  detail::PutOff(out, destSize, 8);
  out += control;
  out += diff;
  out += extra;
  return out;
}

// bsdiff data that turns `source` into `dest`.
inline std::string BSDiffData(std::string_view source, std::string_view dest) {
  constexpr size_t kWindow = 16, kStride = 8;
  // The index: a power-of-two table of source positions + 1 (0: empty).
  size_t slots = 1024;
  while (slots < source.size() / kStride * 2) slots *= 2;
  std::vector<uint32_t> index(slots, 0);
  for (size_t p = 0; p + kWindow <= source.size(); p += kStride) {
    for (size_t s = detail::WindowHash(source.data() + p) & (slots - 1);; s = (s + 1) & (slots - 1)) {
      if (index[s] == 0) {
        index[s] = static_cast<uint32_t>(p + 1);
        break;
      }
      if (std::memcmp(source.data() + index[s] - 1, source.data() + p, kWindow) == 0) break;
    }
  }
  auto find = [&](size_t at) -> int64_t {
    for (size_t s = detail::WindowHash(dest.data() + at) & (slots - 1); index[s] != 0; s = (s + 1) & (slots - 1)) {
      if (std::memcmp(source.data() + index[s] - 1, dest.data() + at, kWindow) == 0) return index[s] - 1;
    }
    return -1;
  };

  struct Match {
    size_t newStart, oldStart, length;
  };
  std::vector<Match> matches;
  size_t covered = 0;  // the destination is matched or extra up to here
  for (size_t at = 0; at + kWindow <= dest.size();) {
    const int64_t found = find(at);
    if (found < 0) {
      ++at;
      continue;
    }
    size_t newStart = at, oldStart = static_cast<size_t>(found);
    while (newStart > covered && oldStart > 0 && dest[newStart - 1] == source[oldStart - 1]) --newStart, --oldStart;
    // Forwards, across changed bytes as long as a window after them matches.
    size_t length = at - newStart + kWindow;
    while (newStart + length < dest.size() && oldStart + length < source.size()) {
      if (dest[newStart + length] == source[oldStart + length]) {
        ++length;
        continue;
      }
      size_t gap = 1;
      while (gap <= 8 && newStart + length + gap + 8 <= dest.size() && oldStart + length + gap + 8 <= source.size() &&
             std::memcmp(dest.data() + newStart + length + gap, source.data() + oldStart + length + gap, 8) != 0)
        ++gap;
      if (gap > 8 || newStart + length + gap + 8 > dest.size() || oldStart + length + gap + 8 > source.size()) break;
      length += gap;
    }
    matches.push_back({newStart, oldStart, length});
    covered = newStart + length;
    at = covered;
  }

  std::vector<BSDiffTriple> triples;
  std::string diff, extra;
  // The first triple adds nothing: its extra runs up to the first match.
  size_t newEnd = 0, oldEnd = 0, addLength = 0;
  for (size_t i = 0; i <= matches.size(); ++i) {
    const size_t nextNew = i < matches.size() ? matches[i].newStart : dest.size();
    const size_t nextOld = i < matches.size() ? matches[i].oldStart : oldEnd;
    extra.append(dest.substr(newEnd, nextNew - newEnd));
    triples.push_back({static_cast<int64_t>(addLength), static_cast<int64_t>(nextNew - newEnd),
                       static_cast<int64_t>(nextOld) - static_cast<int64_t>(oldEnd)});
    if (i == matches.size()) break;
    const Match& m = matches[i];
    for (size_t k = 0; k < m.length; ++k) diff += static_cast<char>(dest[m.newStart + k] - source[m.oldStart + k]);
    addLength = m.length;
    newEnd = m.newStart + m.length;
    oldEnd = m.oldStart + m.length;
  }
  if (triples.front().add == 0 && triples.front().copy == 0 && triples.front().seek == 0)
    triples.erase(triples.begin());
  return BSDiffData(triples, diff, extra, static_cast<uint32_t>(dest.size()));
}

// The zero-run coding of `data`: a u32 declared length (the data's length +
// `skip`), then runs of at most 128 zero bytes (a byte n − 1) and of at most
// 128 literal bytes (0x80 | n − 1, then the bytes).
inline std::string ZeroRunCode(std::string_view data, uint32_t skip = 0) {
  std::string out;
  detail::PutU32(out, static_cast<uint32_t>(data.size()) + skip);
  for (size_t at = 0; at < data.size();) {
    size_t zeros = 0;
    while (at + zeros < data.size() && zeros < 128 && data[at + zeros] == 0) ++zeros;
    if (zeros >= 2 || (zeros == 1 && at + 1 == data.size())) {
      out += static_cast<char>(zeros - 1);
      at += zeros;
      continue;
    }
    size_t literal = 0;
    while (at + literal < data.size() && literal < 128 &&
           !(data[at + literal] == 0 && at + literal + 1 < data.size() && data[at + literal + 1] == 0))
      ++literal;
    out += static_cast<char>(0x80 | (literal - 1));
    out.append(data.substr(at, literal));
    at += literal;
  }
  return out;
}

inline Tarnwick::Util::Digest<16> MD5Of(std::string_view bytes) {
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return digest;
}

// A chunked patch: "PTCH" (size of the whole patch, the two sizes), "MD5_"
// (the two digests), `between` (chunks placed before "XFRM"), "XFRM" with
// the transform's type and data.
inline std::string ChunkedPatch(std::string_view source, std::string_view dest, const char (&type)[5],
                                std::string_view data, std::string_view between = {}) {
  std::string md5;
  md5 += "MD5_";
  detail::PutU32(md5, 40);
  const auto before = MD5Of(source), after = MD5Of(dest);
  md5.append(reinterpret_cast<const char*>(before.bytes), 16);
  md5.append(reinterpret_cast<const char*>(after.bytes), 16);
  std::string transform = "XFRM";
  detail::PutU32(transform, static_cast<uint32_t>(12 + data.size()));
  transform.append(type, 4);
  transform += data;
  std::string out = "PTCH";
  detail::PutU32(out, static_cast<uint32_t>(16 + md5.size() + between.size() + transform.size()));
  detail::PutU32(out, static_cast<uint32_t>(source.size()));
  detail::PutU32(out, static_cast<uint32_t>(dest.size()));
  return out + md5 + std::string(between) + transform;
}

// A legacy patch: the 24-byte header (size 24, version 4, the flag, the
// source's CRC-32, both sizes) and the data.
inline std::string LegacyPatch(uint8_t flag, uint32_t sourceCrc, uint32_t sourceSize, uint32_t destSize,
                               std::string_view data) {
  std::string out;
  out += static_cast<char>(24);
  out += '\0';
  out += static_cast<char>(4);
  out += static_cast<char>(flag);
  detail::PutU32(out, sourceCrc);
  detail::PutU32(out, sourceSize);
  detail::PutU32(out, destSize);
  out.append(8, '\0');
  return out + std::string(data);
}

}  // namespace TestSupport
