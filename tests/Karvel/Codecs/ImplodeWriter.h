// A test-only implode encoder, written from the format's published code
// tables independently of the engine's decoder, so that a slip in either set
// of tables shows up as a failed round trip. The engine itself never writes
// this format.
#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace KarvelTest {

class ImplodeWriter {
 public:
  struct Code {
    uint32_t value = 0;
    int bits = 0;
  };

  // literalMode: 0 plain literals, 1 Huffman-coded; dictionaryBits: 4 to 6.
  // Header bytes outside those ranges are written as given (for error cases).
  ImplodeWriter(uint8_t literalMode, uint8_t dictionaryBits)
      : m_mode(literalMode), m_dictionaryBits(dictionaryBits), m_bytes{literalMode, dictionaryBits} {}

  void Literal(uint8_t byte) {
    PutBits(0, 1);
    if (m_mode == 1)
      PutCode(Tables().literal[byte]);
    else
      PutBits(byte, 8);
  }

  // length 2 to 518; distance 1 to 256 for length 2, else 1 to 64 << k.
  void Copy(unsigned length, unsigned distance) {
    PutLength(length);
    const int low = length == 2 ? 2 : m_dictionaryBits;
    PutCode(Tables().distance[(distance - 1) >> low]);
    PutBits((distance - 1) & ((1u << low) - 1), low);
  }

  // The end code, then the stream's bytes.
  std::vector<uint8_t> Finish() {
    PutLength(519);
    return Bytes();
  }

  // The stream so far, its last byte padded with zero bits.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = m_bytes;
    if (m_bitCount) out.push_back(static_cast<uint8_t>(m_bitBuffer));
    return out;
  }

  void PutBits(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      m_bitBuffer |= ((value >> i) & 1u) << m_bitCount;
      if (++m_bitCount == 8) {
        m_bytes.push_back(static_cast<uint8_t>(m_bitBuffer));
        m_bitBuffer = 0;
        m_bitCount = 0;
      }
    }
  }

 private:
  struct CodeTables {
    std::array<Code, 16> length;
    std::array<Code, 64> distance;
    std::array<Code, 256> literal;
  };

  // Canonical codes: by code length, then by symbol value.
  template <size_t N>
  static std::array<Code, N> Canonical(const std::array<int, N>& lengths) {
    std::array<Code, N> codes{};
    uint32_t next = 0;
    for (int bits = 1; bits <= 16; ++bits) {
      for (size_t s = 0; s < N; ++s)
        if (lengths[s] == bits) codes[s] = {next++, bits};
      next <<= 1;
    }
    return codes;
  }

  // "bits: sym sym-sym ..." lines, as the format's tables list them.
  template <size_t N>
  static std::array<int, N> ParseLengths(const char* text) {
    std::array<int, N> lengths{};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      int bits = 0;
      char colon;
      if (!(words >> bits >> colon)) continue;
      std::string item;
      while (words >> item) {
        const size_t dash = item.find('-');
        const int first = std::stoi(item.substr(0, dash), nullptr, 16);
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1), nullptr, 16);
        for (int s = first; s <= last; ++s) lengths[s] = bits;
      }
    }
    return lengths;
  }

  static const CodeTables& Tables() {
    static const CodeTables tables = [] {
      CodeTables t;
      t.length = Canonical(ParseLengths<16>("2: 0\n3: 1-3\n4: 4-6\n5: 7-A\n6: B-D\n7: E-F\n"));
      t.distance = Canonical(ParseLengths<64>("2: 0\n4: 1-2\n5: 3-6\n6: 7-15\n7: 16-2F\n8: 30-3F\n"));
      t.literal = Canonical(ParseLengths<256>(
          "4: 20\n"
          "5: 45 61 65 69 6C 6E-6F 72-75\n"
          "6: 2D 31 41 43-44 49 4C 4E-4F 52-54 62-64 66-68 6D 70\n"
          "7: 0A 0D 28-29 2C 2E 30 32-35 37-38 3D 42 46 4D 50 55 6B 77\n"
          "8: 09 22 27 2A 2F 36 39-3A 47-48 57 5B 5F 76 78-79\n"
          "9: 2B 3E 4B 56 58-59 5D\n"
          "10: 21 24 26 71 7A\n"
          "11: 00 3C 3F 4A 51 5A 5C 6A 7B-7C\n"
          "12: 01-08 0B-0C 0E-19 1B-1F 23 25 3B 40 5E 60 7D-7F B0-DF E1 E5 E9 EE F2-F4\n"
          "13: 1A 80-AF E0 E2-E4 E6-E8 EA-ED EF-F1 F5-FF\n"));
      return t;
    }();
    return tables;
  }

  // Code bits go out most significant first, each inverted.
  void PutCode(const Code& code) {
    for (int i = code.bits - 1; i >= 0; --i) PutBits(((code.value >> i) & 1u) ^ 1u, 1);
  }

  void PutLength(unsigned length) {
    static constexpr unsigned kBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
    static constexpr int kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    PutBits(1, 1);
    for (int s = 0; s < 16; ++s) {
      if (length >= kBase[s] && length - kBase[s] < (1u << kExtra[s])) {
        PutCode(Tables().length[s]);
        PutBits(length - kBase[s], kExtra[s]);
        return;
      }
    }
  }

  int m_mode;
  int m_dictionaryBits;
  std::vector<uint8_t> m_bytes;
  uint32_t m_bitBuffer = 0;
  int m_bitCount = 0;
};

// Greedy LZ77 over the whole input with a 3-byte hash of the last position,
// enough to produce long streams with every kind of item.
inline std::vector<uint8_t> Implode(const std::vector<uint8_t>& data, uint8_t literalMode, uint8_t dictionaryBits) {
  ImplodeWriter writer(literalMode, dictionaryBits);
  const size_t maxDistance = size_t{64} << dictionaryBits;
  std::vector<int64_t> last(1 << 16, -1);
  auto hash = [&](size_t i) { return (data[i] * 506832829u ^ data[i + 1] * 40503u ^ data[i + 2]) & 0xFFFF; };
  for (size_t i = 0; i < data.size();) {
    size_t bestLength = 0, bestDistance = 0;
    if (i + 3 <= data.size()) {
      const int64_t candidate = last[hash(i)];
      last[hash(i)] = static_cast<int64_t>(i);
      if (candidate >= 0 && i - static_cast<size_t>(candidate) <= maxDistance) {
        size_t n = 0;
        while (i + n < data.size() && n < 518 && data[static_cast<size_t>(candidate) + n] == data[i + n]) ++n;
        if (n >= 3) bestLength = n, bestDistance = i - static_cast<size_t>(candidate);
      }
    }
    if (bestLength) {
      writer.Copy(static_cast<unsigned>(bestLength), static_cast<unsigned>(bestDistance));
      i += bestLength;
    } else {
      writer.Literal(data[i++]);
    }
  }
  return writer.Finish();
}

}  // namespace KarvelTest
