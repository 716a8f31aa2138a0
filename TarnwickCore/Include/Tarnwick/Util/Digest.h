// Tarnwick::Util digests, checksums and the RC4 stream cipher.
//
// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) are streaming contexts: `Prepare`,
// any number of `Process` calls, then `Finish` writes a `Digest`. Feeding the
// message in pieces gives the same digest as feeding it whole. `Finish` does
// not reset the context; `Prepare` it again before reuse. A context is a plain
// value owned by the caller; nothing here allocates or fails.
//
// Adler-32 and CRC-32 are zlib's own functions, passed through unchanged.
// RC4 (`ARC4`) encrypts and decrypts in place; its key must not be empty.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>

namespace Tarnwick::Util {

// A digest value of N bytes in the byte order its standard defines:
// `Digest<16>` for MD5, `Digest<20>` for SHA-1. No other member.
template <size_t N>
struct Digest {
  uint8_t bytes[N];

  // The all-zero digest, which stands for "no digest".
  static const Digest k_invalid;

  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;
};

template <size_t N>
inline constexpr Digest<N> Digest<N>::k_invalid{};

// The digest as 2N upper-case hexadecimal digits with a terminator.
template <size_t N>
void ToHex(const Digest<N>& digest, char (&text)[2 * N + 1]) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < N; ++i) {
    text[2 * i] = kDigits[digest.bytes[i] >> 4];
    text[2 * i + 1] = kDigits[digest.bytes[i] & 15];
  }
  text[2 * N] = '\0';
}

// Streaming MD5. Fields in order: the message length in bits (low word
// first), the four chaining words, the partial block.
class MD5 {
 public:
  // Length 0, chaining words at their RFC 1321 initial values.
  void Prepare();
  // Appends `length` bytes; a length of 0 does nothing.
  void Process(const void* data, uint32_t length);
  // Appends the text without its terminator; null appends nothing.
  void Process(const char* text);
  // Appends the end marker, padding and length and writes the digest.
  void Finish(Digest<16>& digest);

  // Prepare, Process and Finish in one call; a null text is the empty message.
  static void Hash(Digest<16>& digest, const void* data, uint32_t length);
  static void Hash(Digest<16>& digest, const char* text);

 private:
  uint32_t m_bits[2];
  uint32_t m_state[4];
  uint8_t m_block[64];
};

// The SHA-1 compression function.
struct CryptoSHA1 {
  // Compresses one 64-byte block into the five state words and clears the
  // words of its message schedule afterwards.
  static void Process(uint32_t state[5], const uint8_t block[64]);
};

// Streaming SHA-1, the same five operations as `MD5`. Fields in order: the
// message length in bits (low word first), the five chaining words, the
// partial block.
class SHA1 {
 public:
  void Prepare();
  void Process(const void* data, uint32_t length);
  void Process(const char* text);
  void Finish(Digest<20>& digest);

  static void Hash(Digest<20>& digest, const void* data, uint32_t length);
  static void Hash(Digest<20>& digest, const char* text);

 private:
  uint32_t m_bits[2];
  uint32_t m_state[5];
  uint8_t m_block[64];
};

// zlib's Adler-32 of the bytes, continuing from `start` (1 begins a fresh
// checksum).
uint32_t Adler32(const void* data, uint32_t length, uint32_t start);
// zlib's Adler-32 of the concatenation, from the values of both parts and the
// length of the second.
uint32_t Adler32Combine(uint32_t first, uint32_t second, uint32_t secondLength);
// zlib's CRC-32 (IEEE 802.3, reflected) of the bytes, continuing from `start`
// (0 begins a fresh checksum).
uint32_t CRC32(const void* data, uint32_t length, uint32_t start);
// zlib's CRC-32 of the concatenation, from the values of both parts and the
// length of the second.
uint32_t CRC32Combine(uint32_t first, uint32_t second, uint32_t secondLength);

// The RC4 stream cipher. State in order: the 256-byte permutation, then the
// indices i and j. The indices persist between `Process` calls, so a stream
// may be processed in pieces.
class ARC4 {
 public:
  // The standard key schedule. An empty or null key is refused (false): the
  // schedule takes the key length as a divisor. A refused state must not be
  // used.
  [[nodiscard]] bool Prepare(const void* key, uint32_t length);
  // Encrypts or decrypts `length` bytes in place.
  void Process(void* data, uint32_t length);

 private:
  uint8_t m_s[256];
  uint8_t m_i;
  uint8_t m_j;
};

}  // namespace Tarnwick::Util
