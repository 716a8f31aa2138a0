// The SBig functions: the public face of the big-number arithmetic, each a
// thin call of the operation over the numbers' buffers with the result's
// own scratch stack; the conversions, the bitwise operations, the modular
// inverse, the prime test, the prime search and the pseudo-random sequence.
#include "Tarnwick/Karvel/BigNumber.h"

#include "Packages/Karvel/Signatures/BigBuffer.h"

#include "Tarnwick/String.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <new>

namespace Tarnwick {

namespace {

using namespace System_Big;

// The odd primes from 3 to 1021 (171 of them).
constexpr auto kSmallPrimes = [] {
  std::array<uint32_t, 171> primes{};
  size_t count = 0;
  for (uint32_t n = 3; n <= 1021; n += 2) {
    bool prime = true;
    // Trial division by odd d up to the square root is enough, as n is odd: 1021 is tested up to d
    // = 31, since 33 * 33 = 1089 is larger.
    for (uint32_t d = 3; d * d <= n; d += 2) {
      if (n % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes[count++] = n;
  }
  return primes;
}();
// Ties the array size to the search limit. With a larger size the last entry would stay 0 and fail
// here; a smaller one would make the constant evaluation write past the end, which does not
// compile.
static_assert(kSmallPrimes[170] == 1021);

// Kept in ascending order, because IsPrime stops at the first base that is not below n.
constexpr uint32_t kMillerRabinBases[] = {3, 5, 7, 11, 13, 17};

// The pseudo-random sequence's starting state and multiplier.
constexpr uint64_t kInitSeed = 0x2545F4914F6CDD1DULL;
constexpr uint64_t kInitMul = 0x5851F42D4C957F2DULL;

// The byte form of a buffer into `out` (appended).
template <class Vector>
void AppendBytes(const BigBuffer& a, Vector& out) {
  const uint32_t n = a.Significant();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t word = a[i];
    // Lower words give all four bytes, and the top word only those it needs, so no zero byte ends
    // the output: 0x10203 becomes 03 02 01. Zero has no significant word and appends nothing.
    const int bytes = i + 1 < n ? 4 : (std::bit_width(word) + 7) / 8;
    for (int b = 0; b < bytes; ++b, word >>= 8) out.push_back(static_cast<uint8_t>(word));
  }
}

// Must agree with what AppendBytes writes, since AppendStream puts this count in front of those
// bytes. A top word of 0x1FFFF has 17 bits, and (17 + 7) / 8 gives 3 bytes.
uint32_t ByteLength(const BigBuffer& a) {
  const uint32_t n = a.Significant();
  return n == 0 ? 0 : 4 * (n - 1) + static_cast<uint32_t>((std::bit_width(a[n - 1]) + 7) / 8);
}

// The digits of a count in base 255, most significant first (none for 0).
template <class Vector>
void AppendCount(uint32_t count, Vector& out) {
  uint8_t digits[8];
  int n = 0;
  // Base 255 keeps each digit at 254 or less, so the 0xFF that AppendStream writes next cannot be
  // mistaken for a digit. A count of 300 gives 1, 45. A 32-bit count needs at most five digits.
  for (; count != 0; count /= 255) digits[n++] = static_cast<uint8_t>(count % 255);
  while (n > 0) out.push_back(digits[--n]);
}

template <class Vector>
void AppendStream(const BigBuffer& a, Vector& out) {
  // Count, 0xFF, then the bytes least significant first: 258 becomes 02 FF 02 01, and zero is the
  // single byte FF.
  AppendCount(ByteLength(a), out);
  out.push_back(0xFF);
  AppendBytes(a, out);
}

// Decimal digits, most significant first, at least one, no terminator.
std::vector<char> Decimal(const BigBuffer& a, BigStack& stack) {
  // Nine digits at a time, least significant group first.
  std::vector<uint32_t> groups;
  BigScratch rest(stack);
  rest->Assign(a);
  // The body runs once even for zero, which yields one group of 0 and so the digit "0". DivWord
  // leaves the quotient in the same buffer and returns the next nine digits.
  do {
    groups.push_back(DivWord(&*rest, *rest, 1000000000u));
  } while (!rest->IsZero());
  std::vector<char> digits;
  for (size_t g = groups.size(); g-- > 0;) {
    char group[10];
    // Only the top group goes without padding; the others need their leading zeros. 5000000007
    // splits into the groups 7 and 5 and prints as "5" then "000000007". Nine digits and the
    // terminator fill the ten characters exactly.
    const int length = std::snprintf(group, sizeof(group), g + 1 == groups.size() ? "%u" : "%09u", groups[g]);
    digits.insert(digits.end(), group, group + length);
  }
  return digits;
}

// Combines two numbers word by word, reading the shorter one as if zero words followed it. The
// result is built in a scratch buffer and swapped in at the end, so r may be a or b.
template <class Operation>
void Bitwise(BigData* r, const BigData& a, const BigData& b, Operation operation) {
  const uint32_t na = a.value.Count(), nb = b.value.Count();
  const uint32_t n = std::max(na, nb);
  BigScratch result(r->stack);
  result->SetCount(n);
  for (uint32_t i = 0; i < n; ++i) (*result)[i] = operation(i < na ? a.value[i] : 0, i < nb ? b.value[i] : 0);
  result->Trim();
  r->value.Swap(*result);
}

// Goes by the significant words, so zero words at the top do not spoil the comparison.
bool EqualsWord(const BigBuffer& a, uint32_t w) {
  const uint32_t n = a.Significant();
  return w == 0 ? n == 0 : (n == 1 && a[0] == w);
}

// Miller-Rabin to one base: false when the base proves n composite.
bool PassesBase(const BigBuffer& n, const BigBuffer& nMinusOne, const BigBuffer& d, uint32_t s, uint32_t base,
                BigStack& stack) {
  // The caller supplies n - 1 = d * 2^s with d odd. With n = 13, d = 3, s = 2 and base 5, x starts
  // as 125 mod 13 = 8, is squared to 64 mod 13 = 12, which is n - 1, and the base passes.
  BigScratch x(stack), b(stack), product(stack);
  b->SetWord(base);
  PowMod(*x, *b, d, n, stack);
  if (EqualsWord(*x, 1)) return true;
  for (uint32_t i = 0; i + 1 < s; ++i) {
    if (Compare(*x, nMinusOne) == 0) return true;
    Square(*product, *x, stack);
    Mod(*x, *product, n, stack);
    // Here x was neither 1 nor n - 1 before the squaring, yet its square is 1. Modulo a prime only
    // 1 and n - 1 have that property, so n is composite.
    if (EqualsWord(*x, 1)) return false;
  }
  return Compare(*x, nMinusOne) == 0;
}

bool IsPrime(const BigBuffer& n, BigStack& stack) {
  if (n.IsZero() || (n[0] & 1) == 0) return false;
  for (const uint32_t p : kSmallPrimes) {
    // A number divisible by a small prime is prime only if it is that prime. Past this loop n is
    // either 1 or greater than 1021.
    if (DivWord(nullptr, n, p) == 0) return EqualsWord(n, p);
  }
  BigScratch nMinusOne(stack), d(stack);
  SubWord(*nMinusOne, n, 1);
  d->Assign(*nMinusOne);
  uint32_t s = 0;
  // The zero check matters for n = 1: d is then 0, and halving it would never reach an odd number.
  while (!d->IsZero() && ((*d)[0] & 1) == 0) {
    Shr(*d, *d, 1);
    ++s;
  }
  BigScratch base(stack);
  for (const uint32_t b : kMillerRabinBases) {
    base->SetWord(b);
    // After the trial division this can stop only n = 1, as any other n left is larger than all
    // the bases.
    if (Compare(*base, n) >= 0) break;
    if (!PassesBase(n, *nMinusOne, *d, s, b, stack)) return false;
  }
  // Fermat to base 2: 2^n mod n must be 2.
  BigScratch two(stack), power(stack);
  two->SetWord(2);
  PowMod(*power, *two, n, n, stack);
  // This also turns away n = 1, for which no base was tried: a remainder modulo 1 is 0, not 2.
  return EqualsWord(*power, 2);
}

}  // namespace

// ---- Life and simple values -------------------------------------------------

void SBigNew(BigData** number) { *number = new (std::nothrow) BigData(); }

void SBigDel(BigData* number) { delete number; }

void SBigCopy(BigData* r, const BigData& a) { r->value.Assign(a.value); }
void SBigSetZero(BigData* r) { r->value.SetWord(0); }
void SBigSetOne(BigData* r) { r->value.SetWord(1); }

void SBigSet2Exp(BigData* r, uint32_t n) {
  r->value.SetWord(0);
  // Setting the number to 0 first drops its old words, so those added here are zero and just one
  // bit ends up set. For n = 40 there are two words, and bit 8 of word 1 is set.
  r->value.SetCount(n / 32 + 1);
  r->value[n / 32] = uint32_t{1} << (n % 32);
}

void SBigFromUnsigned(BigData* r, uint32_t value) { r->value.SetWord(value); }

// Gives the lowest word and drops the higher ones. Zero may hold no words at all, so word 0 is
// read only when there is a significant one.
void SBigToUnsigned(const BigData& a, uint32_t* value) { *value = a.value.Significant() ? a.value[0] : 0; }

// ---- Conversions ----------------------------------------------------------------

void SBigFromBinary(BigData* r, const uint8_t* bytes, uint32_t length) {
  BigBuffer& v = r->value;
  v.SetWord(0);
  v.SetCount((length + 3) / 4);
  // The input is least significant byte first, and byte i lands in word i / 4: byte 5 goes to bits
  // 8 to 15 of word 1. The words must already be zero, because the bytes are merged in with OR.
  for (uint32_t i = 0; i < length; ++i) v[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
  v.Trim();
}

void SBigToBinaryArray(const BigData& a, std::vector<uint8_t>* out, bool append) {
  if (!append) out->clear();
  AppendBytes(a.value, *out);
}

void SBigToBinaryBuffer(const BigData& a, uint8_t* buffer, uint32_t size, uint32_t* written) {
  std::vector<uint8_t, WipingAllocator<uint8_t>> bytes;
  AppendBytes(a.value, bytes);
  // A buffer that is too small receives the low bytes of the number, and `written` tells how many
  // were stored, not how many were needed.
  const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(bytes.size()));
  std::copy_n(bytes.begin(), n, buffer);
  if (written) *written = n;
}

// The bytes belong to the number's `output`, which the other "Ptr" conversions reuse. The pointer
// holds until the next such call on this number or its deletion.
void SBigToBinaryPtr(BigData* a, const uint8_t** bytes, uint32_t* length) {
  a->output.clear();
  AppendBytes(a->value, a->output);
  *bytes = a->output.data();
  *length = static_cast<uint32_t>(a->output.size());
}

// Reads the digits from the left, multiplying by ten before adding each: "407" passes through 4,
// 40 and 407. Null or empty text gives 0. Characters are not checked, so the caller must pass
// decimal digits only.
void SBigFromStr(BigData* r, const char* text) {
  BigScratch value(r->stack);
  for (const char* c = text ? text : ""; *c; ++c) {
    MulWord(*value, *value, 10);
    AddWord(*value, *value, static_cast<uint32_t>(static_cast<unsigned char>(*c) - '0'));
  }
  r->value.Swap(*value);
}

void SBigToStrArray(const BigData& a, std::vector<char>* out) {
  // The number is const, so its own scratch stack cannot be used and a local one stands in.
  BigStack stack;
  *out = Decimal(a.value, stack);
  out->push_back('\0');
}

void SBigToStrBuffer(const BigData& a, char* text, uint32_t size) {
  BigStack stack;
  std::vector<char> digits = Decimal(a.value, stack);
  digits.push_back('\0');
  String::Copy(text, digits.data(), size);
}

void SBigToStrPtr(BigData* a, const char** text) {
  std::vector<char> digits = Decimal(a->value, a->stack);
  a->output.assign(digits.begin(), digits.end());
  a->output.push_back('\0');
  *text = reinterpret_cast<const char*>(a->output.data());
}

void SBigFromStream(BigData* r, const uint8_t* bytes, uint32_t length, uint32_t* consumed) {
  uint64_t count = 0;
  uint32_t at = 0;
  while (at < length && bytes[at] != 0xFF) {
    // A count beyond what any input holds stops growing; the bytes that
    // follow are all there is to take.
    count = std::min<uint64_t>(count * 255 + bytes[at], UINT32_MAX);
    ++at;
  }
  if (at < length) ++at;  // the 0xFF
  // The count is capped by what is left of the input, so the read stays within `length`. Input
  // without an 0xFF leaves nothing to take and gives 0, with all of it consumed.
  const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(count, length - at));
  SBigFromBinary(r, bytes + at, take);
  if (consumed) *consumed = at + take;
}

void SBigToStreamArray(const BigData& a, std::vector<uint8_t>* out, bool append) {
  if (!append) out->clear();
  AppendStream(a.value, *out);
}

void SBigToStreamBuffer(const BigData& a, uint8_t* buffer, uint32_t size, uint32_t* written) {
  std::vector<uint8_t, WipingAllocator<uint8_t>> bytes;
  AppendStream(a.value, bytes);
  const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(bytes.size()));
  std::copy_n(bytes.begin(), n, buffer);
  if (written) *written = n;
}

void SBigToStreamPtr(BigData* a, const uint8_t** bytes, uint32_t* length) {
  a->output.clear();
  AppendStream(a->value, a->output);
  *bytes = a->output.data();
  *length = static_cast<uint32_t>(a->output.size());
}

// ---- Arithmetic -------------------------------------------------------------------

void SBigAdd(BigData* r, const BigData& a, const BigData& b) { Add(r->value, a.value, b.value); }
void SBigSub(BigData* r, const BigData& a, const BigData& b) { Sub(r->value, a.value, b.value); }
void SBigInc(BigData* r, const BigData& a) { AddWord(r->value, a.value, 1); }
void SBigDec(BigData* r, const BigData& a) { SubWord(r->value, a.value, 1); }
void SBigMul(BigData* r, const BigData& a, const BigData& b) { Mul(r->value, a.value, b.value, r->stack); }
void SBigSquare(BigData* r, const BigData& a) { Square(r->value, a.value, r->stack); }

void SBigDiv(BigData* r, const BigData& a, const BigData& b) {
  // The quotient gets its own buffer, so r may be the dividend or the divisor.
  BigScratch quotient(r->stack);
  DivMod(&*quotient, nullptr, a.value, b.value, r->stack);
  r->value.Swap(*quotient);
}

void SBigMod(BigData* r, const BigData& a, const BigData& b) {
  BigScratch remainder(r->stack);
  Mod(*remainder, a.value, b.value, r->stack);
  r->value.Swap(*remainder);
}

void SBigMulMod(BigData* r, const BigData& a, const BigData& b, const BigData& m) {
  BigScratch result(r->stack);
  MulMod(*result, a.value, b.value, m.value, r->stack);
  r->value.Swap(*result);
}

void SBigPow(BigData* r, const BigData& a, uint32_t e) {
  BigScratch result(r->stack), product(r->stack);
  result->SetWord(1);
  // From the top bit down: square for every lower bit, multiply when set.
  const int top = static_cast<int>(std::bit_width(e)) - 1;
  // For e = 5, binary 101, the result goes from a to a^2, then to a^4 and a^5. For e = 0 `top` is
  // -1, the loop is skipped and the result stays 1.
  for (int bit = top; bit >= 0; --bit) {
    if (bit != top) {
      Square(*product, *result, r->stack);
      result->Swap(*product);
    }
    if ((e >> bit) & 1) {
      Mul(*product, *result, a.value, r->stack);
      result->Swap(*product);
    }
  }
  r->value.Swap(*result);
}

void SBigPowMod(BigData* r, const BigData& a, const BigData& e, const BigData& m) {
  PowMod(r->value, a.value, e.value, m.value, r->stack);
}

void SBigGcd(BigData* r, const BigData& a, const BigData& b) { Gcd(r->value, a.value, b.value, r->stack); }

// Extended Euclid, keeping only the factor of a. For a = 3 and m = 7 the quotients are 0, 2, 3 and
// x0 ends as 2 after three turns; the odd number of turns makes it -2, so the result is 7 - 2 = 5,
// and 3 * 5 = 15 is 1 modulo 7.
void SBigInvMod(BigData* r, const BigData& a, const BigData& m) {
  BigStack& stack = r->stack;
  BigScratch u(stack), v(stack), x0(stack), x1(stack), q(stack), rem(stack), t(stack);
  u->Assign(a.value);
  v->Assign(m.value);
  x0->SetWord(1);
  x1->SetWord(0);
  bool positive = true;
  while (!v->IsZero()) {
    DivMod(&*q, &*rem, *u, *v, stack);
    Mul(*t, *q, *x1, stack);
    // Buffers have no sign, but the factors alternate in sign from turn to turn. The subtraction
    // x0 - q * x1 is therefore an addition of magnitudes, and `positive` carries the sign.
    Add(*t, *t, *x0);
    x0->Swap(*x1);
    x1->Swap(*t);
    u->Swap(*v);
    v->Swap(*rem);
    positive = !positive;
  }
  if (positive) {
    r->value.Swap(*x0);
  } else {
    Sub(*t, m.value, *x0);
    r->value.Swap(*t);
  }
  // Swap exchanges offsets along with words, so the result is made to start at word 0 whatever its
  // buffer was used for before.
  r->value.SetOffset(0);
}

// ---- Bits ---------------------------------------------------------------------------

void SBigShl(BigData* r, const BigData& a, uint32_t bits) { Shl(r->value, a.value, bits); }
void SBigShr(BigData* r, const BigData& a, uint32_t bits) { Shr(r->value, a.value, bits); }

void SBigAnd(BigData* r, const BigData& a, const BigData& b) {
  Bitwise(r, a, b, [](uint32_t x, uint32_t y) { return x & y; });
}
void SBigOr(BigData* r, const BigData& a, const BigData& b) {
  Bitwise(r, a, b, [](uint32_t x, uint32_t y) { return x | y; });
}
void SBigXor(BigData* r, const BigData& a, const BigData& b) {
  Bitwise(r, a, b, [](uint32_t x, uint32_t y) { return x ^ y; });
}

// Inverts the words the number holds, counted by Count and not by its significant words: a single
// word 5 becomes 0xFFFFFFFA. A number without words stays 0.
void SBigNot(BigData* r, const BigData& a) {
  const uint32_t n = a.value.Count();
  BigScratch result(r->stack);
  result->SetCount(n);
  for (uint32_t i = 0; i < n; ++i) (*result)[i] = ~a.value[i];
  result->Trim();
  r->value.Swap(*result);
}

// ---- Tests ------------------------------------------------------------------------------

int SBigCompare(const BigData& a, const BigData& b) { return Compare(a.value, b.value); }
bool SBigIsZero(const BigData& a) { return a.value.IsZero(); }
bool SBigIsOne(const BigData& a) { return EqualsWord(a.value, 1); }
// Zero is even, and is tested first because it may have no word 0 to read.
bool SBigIsEven(const BigData& a) { return a.value.IsZero() || (a.value[0] & 1) == 0; }
bool SBigIsOdd(const BigData& a) { return !SBigIsEven(a); }
void SBigBitLen(const BigData& a, uint32_t* bits) { *bits = BitLength(a.value); }

bool SBigIsPrime(const BigData& a) {
  BigStack stack;
  return IsPrime(a.value, stack);
}

void SBigFindPrime(BigData* r, uint32_t bits, const BigData& seed, const BigData& e) {
  BigStack& stack = r->stack;
  // Below two bits there is no room for two top bits, and bits - 2 would wrap around.
  if (bits < 2) {
    r->value.SetWord(0);
    return;
  }
  BigScratch a(stack), start(stack), limit(stack), candidate(stack), less(stack), divisor(stack);
  // A = 2^(bits-2); the range starts at B = 2^(bits-1) + A.
  a->SetCount(bits / 32 + 1);
  (*a)[(bits - 2) / 32] = uint32_t{1} << ((bits - 2) % 32);
  a->Trim();
  Shl(*start, *a, 1);
  Add(*start, *start, *a);
  // The range ends at 2^bits - 1; a candidate past it wraps back by A, so
  // every candidate keeps both top bits.
  Shl(*limit, *a, 2);
  SubWord(*limit, *limit, 1);

  // The seed only picks the starting point within the range. With bits = 5, A is 8 and the range
  // is 24 to 31; a seed of 5 starts the search at 29.
  Mod(*candidate, seed.value, *a, stack);
  Add(*candidate, *candidate, *start);
  // Making the candidate odd cannot pass the limit, because the limit 2^bits - 1 is odd itself.
  if (((*candidate)[0] & 1) == 0) AddWord(*candidate, *candidate, 1);

  // Every number is coprime to 1, so the gcd can be skipped for e = 1.
  const bool anyE = EqualsWord(e.value, 1);
  // Every odd number of the range once at most: a range where none
  // qualifies ends the search instead of wrapping for ever.
  const uint32_t rangeBits = bits - 2;
  // Half of the 2^(bits-2) numbers in the range are odd: for bits = 5 these are the four numbers
  // 25, 27, 29 and 31. The minimum of 1 serves bits = 2, where 3 is the only candidate. A shift by
  // 64 or more would be undefined, hence the cap.
  const uint64_t steps = rangeBits >= 64 ? UINT64_MAX : std::max<uint64_t>(1, (uint64_t{1} << rangeBits) / 2);
  for (uint64_t step = 0; step < steps; ++step) {
    if (IsPrime(*candidate, stack)) {
      if (anyE) break;
      SubWord(*less, *candidate, 1);
      // With a gcd of 1, e has an inverse modulo the candidate minus 1.
      Gcd(*divisor, *less, e.value, stack);
      if (EqualsWord(*divisor, 1)) break;
    }
    AddWord(*candidate, *candidate, 2);
    // One subtraction is enough, as a step overshoots by 2 at most: for bits = 5, 31 becomes 33
    // and wraps to 25.
    if (Compare(*candidate, *limit) > 0) Sub(*candidate, *candidate, *a);
    // Reached only when the last candidate has failed too; the caller then gets 0. A match leaves
    // the loop before this line.
    if (step + 1 == steps) candidate->SetWord(0);
  }
  r->value.Swap(*candidate);
}

void SBigRand(BigData* r, const BigData& bound, BigData* state) {
  BigBuffer& s = state->value;
  uint64_t value;
  // A state of fewer than two words counts as not started. The test uses Count, so a state whose
  // upper word is 0 still continues its sequence.
  if (s.Count() < 2) {
    value = kInitSeed;
  } else {
    value = uint64_t{s[0]} | uint64_t{s[1]} << 32;
  }
  BigScratch result(r->stack), word(r->stack);
  const uint32_t n = bound.value.Significant();
  for (uint32_t i = 0; i < n; ++i) {
    unsigned __int128 product = static_cast<unsigned __int128>(value) * kInitMul;
    // Mixes higher bits of the product into the 64 that are kept. The multiplier is below 2^63, so
    // the product is below 2^127 and the sum fits in 128 bits.
    product += product >> 16;
    value = static_cast<uint64_t>(product);
    // Each turn moves the result up one word and adds a 64-bit value, whose upper half overlaps
    // the words already there; the next addition puts that upper half into the lowest word as
    // well.
    Shl(*result, *result, 32);
    word->SetCount(2);
    (*word)[0] = static_cast<uint32_t>(value);
    (*word)[1] = static_cast<uint32_t>(value >> 32);
    Add(*result, *result, *word);
    AddWord(*result, *result, static_cast<uint32_t>(value >> 32));
  }
  // Brings the result below the bound. A bound of 0 runs no turns and gives 0, and the state is
  // still stored below.
  Mod(*result, *result, bound.value, r->stack);
  r->value.Swap(*result);
  // The state keeps both words, also when the upper one is 0.
  s.SetOffset(0);
  s.SetCount(2);
  s[0] = static_cast<uint32_t>(value);
  s[1] = static_cast<uint32_t>(value >> 32);
}

// ---- BigNum ---------------------------------------------------------------------------

BigNum::BigNum() { SBigNew(&m_data); }
BigNum::~BigNum() { SBigDel(m_data); }

void BigNum::ToBinaryBuffer(uint8_t* buffer, uint32_t size) const {
  uint32_t written = 0;
  SBigToBinaryBuffer(*m_data, buffer, size, &written);
  // The bytes are least significant first, so zeros after them fill the buffer without changing
  // the value.
  std::fill(buffer + written, buffer + size, 0);
}

}  // namespace Tarnwick
