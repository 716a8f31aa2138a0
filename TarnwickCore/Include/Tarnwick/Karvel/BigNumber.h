// Tarnwick big numbers — arbitrary-precision arithmetic on non-negative
// integers, the RSA operation's arithmetic (Tarnwick/Karvel/Signature.h) and
// enough for key work: modular powers and inverses, greatest common
// divisors, a probable-prime test, a prime search and a pseudo-random
// sequence.
//
// Numbers are heap objects (`BigData`) made by `SBigNew` and freed by
// `SBigDel`; their words are wiped when they are freed or shrink, so a
// private exponent leaves nothing behind in freed memory. Every function
// takes the result first and its operands after it; a result may be the same
// object as an operand. Temporaries come from the result's own scratch
// numbers, so repeated operations on the same number do not allocate again.
//
// Failure: nothing reports an error. There is no sign: a subtraction must
// not go below zero, and a division, remainder or modular operation needs a
// divisor other than 0; callers ensure both (the results are 0 otherwise,
// never a crash). A number is used by one thread at a time.
//
// Byte forms are little-endian: every word but the most significant gives 4
// bytes, the most significant one its bytes up to its highest non-zero byte;
// zero gives no bytes. The stream form is the byte count in base 255 (most
// significant digit first, each below 255), a 0xFF byte, then the bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace Tarnwick {

struct BigData;

// ---- Life and simple values -------------------------------------------------

// A new number, 0; `*number` is null when the heap is exhausted.
void SBigNew(BigData** number);
// Frees the number (null is ignored).
void SBigDel(BigData* number);
void SBigCopy(BigData* r, const BigData& a);
void SBigSetZero(BigData* r);
void SBigSetOne(BigData* r);
// r = 2 to the power n.
void SBigSet2Exp(BigData* r, uint32_t n);
void SBigFromUnsigned(BigData* r, uint32_t value);
// The least significant word (0 for zero).
void SBigToUnsigned(const BigData& a, uint32_t* value);

// ---- Conversions ----------------------------------------------------------------

// r = the `length` bytes read as a little-endian number.
void SBigFromBinary(BigData* r, const uint8_t* bytes, uint32_t length);
// The byte form appended to `out` (or replacing it when not `append`).
void SBigToBinaryArray(const BigData& a, std::vector<uint8_t>* out, bool append);
// At most `size` bytes of the byte form; `*written` the count stored.
void SBigToBinaryBuffer(const BigData& a, uint8_t* buffer, uint32_t size, uint32_t* written);
// The byte form, kept in the number until its next "Ptr" conversion.
void SBigToBinaryPtr(BigData* a, const uint8_t** bytes, uint32_t* length);
// r = the decimal digits of the text, each character taken as its value
// minus '0' (no checking); null or empty is 0.
void SBigFromStr(BigData* r, const char* text);
// Decimal text, most significant digit first, at least one digit, with its
// terminator: into `out` (replacing it), into a buffer of `size` bytes
// (truncated and always terminated, as Tarnwick::String::Copy), or kept in
// the number until its next "Ptr" conversion.
void SBigToStrArray(const BigData& a, std::vector<char>* out);
void SBigToStrBuffer(const BigData& a, char* text, uint32_t size);
void SBigToStrPtr(BigData* a, const char** text);
// r = the number in the stream form at `bytes` (at most `length` of them);
// `*consumed` the header and bytes taken. A count announcing more bytes than
// follow takes those that do.
void SBigFromStream(BigData* r, const uint8_t* bytes, uint32_t length, uint32_t* consumed);
void SBigToStreamArray(const BigData& a, std::vector<uint8_t>* out, bool append);
void SBigToStreamBuffer(const BigData& a, uint8_t* buffer, uint32_t size, uint32_t* written);
void SBigToStreamPtr(BigData* a, const uint8_t** bytes, uint32_t* length);

// ---- Arithmetic -------------------------------------------------------------------

void SBigAdd(BigData* r, const BigData& a, const BigData& b);
// r = a - b; b must not be larger than a.
void SBigSub(BigData* r, const BigData& a, const BigData& b);
void SBigInc(BigData* r, const BigData& a);
void SBigDec(BigData* r, const BigData& a);  // a must not be 0
void SBigMul(BigData* r, const BigData& a, const BigData& b);
void SBigSquare(BigData* r, const BigData& a);
// Quotient and remainder of a by b (b not 0).
void SBigDiv(BigData* r, const BigData& a, const BigData& b);
void SBigMod(BigData* r, const BigData& a, const BigData& b);
// a·b mod m.
void SBigMulMod(BigData* r, const BigData& a, const BigData& b, const BigData& m);
// a to the power e; 1 for e = 0.
void SBigPow(BigData* r, const BigData& a, uint32_t e);
// a to the power e modulo m; 1 for e = 0.
void SBigPowMod(BigData* r, const BigData& a, const BigData& e, const BigData& m);
void SBigGcd(BigData* r, const BigData& a, const BigData& b);
// The inverse of a modulo m; a and m must be coprime (not verified).
void SBigInvMod(BigData* r, const BigData& a, const BigData& m);

// ---- Bits ---------------------------------------------------------------------------

void SBigShl(BigData* r, const BigData& a, uint32_t bits);
void SBigShr(BigData* r, const BigData& a, uint32_t bits);
// Word by word; the shorter operand's missing words count as 0.
void SBigAnd(BigData* r, const BigData& a, const BigData& b);
void SBigOr(BigData* r, const BigData& a, const BigData& b);
void SBigXor(BigData* r, const BigData& a, const BigData& b);
// Complements every word the number holds (leading zero words included).
void SBigNot(BigData* r, const BigData& a);

// ---- Tests ------------------------------------------------------------------------------

// -1, 0 or 1; leading zero words do not matter.
int SBigCompare(const BigData& a, const BigData& b);
bool SBigIsZero(const BigData& a);
bool SBigIsOne(const BigData& a);
bool SBigIsEven(const BigData& a);
bool SBigIsOdd(const BigData& a);
// The bit length (0 for zero).
void SBigBitLen(const BigData& a, uint32_t* bits);
// A probable-prime test: trial division by the odd primes to 1021,
// Miller-Rabin to the bases 3, 5, 7, 11, 13 and 17, and Fermat to base 2.
// 0, 1 and every even number (2 included) are not prime.
bool SBigIsPrime(const BigData& a);
// The first prime at or after (seed mod 2^(bits-2)) + 2^(bits-1) + 2^(bits-2)
// (made odd), wrapping inside [2^(bits-1) + 2^(bits-2), 2^bits), for which
// e is 1 or gcd(prime - 1, e) is 1; so its two top bits are set. 0 when
// `bits` is below 2 or no number of the range qualifies.
void SBigFindPrime(BigData* r, uint32_t bits, const BigData& seed, const BigData& e);
// A pseudo-random number below `bound` (not 0) from the sequence kept in
// `state` (two words; a state of fewer words starts the sequence again).
void SBigRand(BigData* r, const BigData& bound, BigData* state);

// A holder of one number, made empty (0) and freed with the holder.
class BigNum {
 public:
  BigNum();
  ~BigNum();
  BigNum(const BigNum&) = delete;
  BigNum& operator=(const BigNum&) = delete;

  // The byte form, at most `size` bytes, the rest of the buffer zero.
  void ToBinaryBuffer(uint8_t* buffer, uint32_t size) const;

  BigData* get() const { return m_data; }
  BigData& operator*() const { return *m_data; }
  explicit operator bool() const { return m_data != nullptr; }

 private:
  BigData* m_data = nullptr;
};

}  // namespace Tarnwick
