// Deterministic inputs for the archive engine's coder tests, benchmarks and
// fuzz seeds.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace KarvelTest {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Text-like data: words from a small vocabulary, so every general-purpose
// coder shrinks it while it still has some variety.
inline Bytes TextBytes(size_t n, uint32_t seed = 2) {
  static const char* const kWords[] = {"archive ", "sector ", "table ", "block ",   "hash ",  "Data\\",
                                       "file.",    "dat ",    "zero ",  "stream\n", "copy ",  "window "};
  std::mt19937 rng(seed);
  std::string text;
  while (text.size() < n) text += kWords[rng() % std::size(kWords)];
  return Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Mostly zeros with short non-zero islands: what the zero-run coding is for.
inline Bytes SparseBytes(size_t n, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  Bytes out(n, 0);
  for (size_t i = 0; i < n; i += 64 + rng() % 200)
    for (size_t k = 0; k < 1 + rng() % 6 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(1 + rng() % 255);
  return out;
}

// Fixed-size records of text fields padded with zeros, like the entries of
// an archive's tables: every coder, the zero-run coding included, shrinks it.
inline Bytes RecordBytes(size_t n, uint32_t seed = 4) {
  std::mt19937 rng(seed);
  const Bytes words = TextBytes(4096, seed);
  Bytes out;
  while (out.size() < n) {
    const size_t used = 4 + rng() % 20;
    const size_t from = rng() % (words.size() - used);
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(from),
               words.begin() + static_cast<std::ptrdiff_t>(from + used));
    out.insert(out.end(), 32 - used, 0);
  }
  out.resize(n);
  return out;
}

}  // namespace KarvelTest
