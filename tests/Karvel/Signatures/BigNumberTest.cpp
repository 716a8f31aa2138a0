// Big numbers against OpenSSL's BN as the oracle: about a thousand random
// operands per operation, up to 4096 bits, with the word patterns that
// catch carries and quotient estimates (all-ones words, a top word of
// 0xFFFFFFFF, single words, zero); then the fixed probes of the format's
// own cases.
#include "Tarnwick/Karvel/BigNumber.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Tarnwick;

namespace {

using Bytes = std::vector<uint8_t>;

// ASSERT macros return from the test body at the first mismatch, often in the middle of a loop, so
// every BIGNUM made per iteration needs an owner that frees it on that path too.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// A null third argument makes BN_lebin2bn allocate the BIGNUM, which the returned Bn then owns.
// Empty input gives zero, and zero bytes at the high end do not change the value.
Bn ToBn(const Bytes& bytes) { return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr)); }

// The minimal little-endian bytes of a BIGNUM (none for zero).
Bytes FromBn(const BIGNUM* n) {
  // BN_num_bytes is 0 for zero, which yields the empty vector. 256 has nine bits and so takes two
  // bytes, {0x00, 0x01}.
  Bytes bytes(static_cast<size_t>(BN_num_bytes(n)));
  if (!bytes.empty()) BN_bn2lebinpad(n, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// The bytes go in as they are, with any zeros at the high end, so tests can hand over numbers that
// are not minimal.
void Set(BigNum& n, const Bytes& bytes) { SBigFromBinary(n.get(), bytes.data(), static_cast<uint32_t>(bytes.size())); }

Bytes Get(const BigNum& n) {
  Bytes bytes;
  SBigToBinaryArray(*n, &bytes, false);
  return bytes;
}

// Prints the most significant byte first and trims nothing, so comparing two of these texts also
// compares byte counts: {0x02, 0x01} gives "0102", while {0x02, 0x01, 0x00} gives "000102". A
// result with a spare zero byte on top therefore fails against the minimal bytes from FromBn.
std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  // The test happens before the decrement, so the unsigned index runs from size − 1 down to 0 and
  // the loop ends without using a wrapped value.
  for (size_t i = bytes.size(); i-- > 0;) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  // Only an empty vector prints as "0"; a single zero byte prints as "00". Zero must therefore
  // come out of the engine as no bytes to match the oracle.
  return text.empty() ? "0" : text;
}

// Random operands of up to `maxBits` bits, one in four with a word pattern.
class Operands {
 public:
  // A fixed seed makes a failing run repeatable with the same standard library.
  explicit Operands(uint64_t seed) : m_random(seed) {}

  Bytes Next(uint32_t maxBits) {
    // Both ends are included and each length is equally likely, so short operands and the empty
    // one (0 bits, zero) turn up as well as full-size ones.
    const uint32_t bits = std::uniform_int_distribution<uint32_t>(0, maxBits)(m_random);
    Bytes bytes((bits + 7) / 8);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(m_random());
    // Clears the bits above the drawn length: 13 bits take two bytes, and the upper one is masked
    // with 0x1F. Whole-byte lengths must skip this, as their mask would be 0 and wipe the top
    // byte.
    if (!bytes.empty() && bits % 8) bytes.back() &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    // The patterns come after the mask and may set bits it cleared, so a value can exceed the
    // drawn bit length, but never the byte count chosen above.
    switch (m_random() % 8) {
      case 0:  // runs of all-ones words
        // The index i / 4 is the word number: words 0, 2, 3, 5 and 6 become all ones, while 1, 4
        // and 7 stay random, so carries run through full words and then meet an ordinary one.
        for (size_t i = 0; i < bytes.size(); ++i)
          if ((i / 4) % 3 != 1) bytes[i] = 0xFF;
        break;
      case 1:  // a top word of 0xFFFFFFFF
        // The offset is that of the highest complete word: for 12 bytes it is 8, the true top, and
        // for 10 bytes it is 4, which leaves bytes 8 and 9 random above it. The size check keeps
        // the unsigned subtraction from wrapping.
        if (bytes.size() >= 4) std::memset(bytes.data() + (bytes.size() - 4) / 4 * 4, 0xFF, 4);
        break;
      default:
        break;
    }
    return bytes;
  }
  // Not zero.
  Bytes NonZero(uint32_t maxBits) {
    // Next can return no bytes or only zero bytes, and either would be zero as a divisor or
    // modulus. Such a draw is replaced by one odd byte, so the result always has at least one
    // byte.
    Bytes bytes = Next(maxBits);
    if (bytes.empty() || std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
      bytes = {static_cast<uint8_t>(m_random() | 1)};
    return bytes;
  }
  // n must not be zero. The slight bias of the remainder does not matter for picking shifts and
  // exponents.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(m_random() % n); }

 private:
  // Each draw advances this one sequence, so adding or removing a draw changes all operands after
  // it in the same test.
  std::mt19937_64 m_random;
};

constexpr int kOperands = 1000;
// This is 128 words of 32 bits. Products of two such operands reach 8192 bits, so results are up
// to twice as long as the inputs.
constexpr uint32_t kMaxBits = 4096;

// GoogleTest builds a new fixture for each test, so every test starts from the same seed and does
// not depend on the others having run. Within a test the four numbers are reused without clearing,
// which also checks that an operation fully replaces a longer result left from the round before.
class BigNumberOracle : public ::testing::Test {
 protected:
  std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
  Operands operands{20240611};
  BigNum a, b, m, r;
};

// A binary operation and its oracle over random operands; `prepare` may
// adjust the operands (order them, keep the divisor non-zero). Each case
// runs once into a separate result and once into its first operand.
struct BinaryCase {
  const char* name;
  // The result comes first. It may be the same object as either operand, which the in-place runs
  // below rely on.
  std::function<void(BigData*, const BigData&, const BigData&)> ours;
  std::function<void(BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)> oracle;
  // Set for division and remainder, which have no answer for a zero divisor. The gcd may take
  // zero, since gcd(x, 0) is x.
  bool nonZeroB;
  // Subtraction needs this because the byte export of a BIGNUM drops the sign: for 3 − 5 the
  // oracle's answer would read as 2.
  bool orderAB;  // a >= b
};

TEST_F(BigNumberOracle, BinaryOperations) {
  // BN_div serves both "div" and "mod"; the null pointer tells it which of quotient and remainder
  // to leave out.
  const BinaryCase cases[] = {
      {"add", SBigAdd, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX*) { BN_add(r, x, y); }, false, false},
      {"sub", SBigSub, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX*) { BN_sub(r, x, y); }, false, true},
      {"mul", SBigMul, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX* c) { BN_mul(r, x, y, c); }, false,
       false},
      {"div", SBigDiv,
       [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX* c) { BN_div(r, nullptr, x, y, c); }, true, false},
      {"mod", SBigMod, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX* c) { BN_div(nullptr, r, x, y, c); },
       true, false},
      {"gcd", SBigGcd, [](BIGNUM* r, const BIGNUM* x, const BIGNUM* y, BN_CTX* c) { BN_gcd(r, x, y, c); }, false,
       false},
  };
  for (const BinaryCase& c : cases) {
    for (int i = 0; i < kOperands; ++i) {
      Bytes x = operands.Next(kMaxBits);
      Bytes y = c.nonZeroB ? operands.NonZero(kMaxBits) : operands.Next(kMaxBits);
      // The name is compared as a std::string because comparing two char pointers would compare
      // addresses. Both operands are multiplied by the same f, so their gcd is at least f.
      if (c.name == std::string("gcd") && i % 2) {
        // A common factor, so the answer is not almost always 1.
        const Bytes f = operands.NonZero(512);
        Bn fx(BN_new()), fy(BN_new());
        BN_mul(fx.get(), ToBn(x).get(), ToBn(f).get(), ctx.get());
        BN_mul(fy.get(), ToBn(y).get(), ToBn(f).get(), ctx.get());
        x = FromBn(fx.get());
        y = FromBn(fy.get());
      }
      if (c.name == std::string("div") && i % 3 == 0) {
        // A quotient that leans on the estimate: a = b·q + (b − 1).
        Bn q(BN_new()), bx(ToBn(y)), ax(BN_new());
        // The quotient is an all-ones word followed by up to 2047 zero bits. With b − 1 as the
        // remainder, a is the largest number that still gives this q; one more would give q + 1.
        // An estimate that is off by one shows up here.
        BN_set_word(q.get(), 0xFFFFFFFFu);
        BN_lshift(q.get(), q.get(), operands.Below(2048));
        BN_mul(ax.get(), bx.get(), q.get(), ctx.get());
        BN_add(ax.get(), ax.get(), bx.get());
        // b is not zero in this case, so the sum is at least 1 and does not go negative.
        BN_sub_word(ax.get(), 1);
        x = FromBn(ax.get());
      }
      Bn bx(ToBn(x)), by(ToBn(y));
      if (c.orderAB && BN_cmp(bx.get(), by.get()) < 0) {
        // The bytes and the BIGNUMs have to change places together: the engine is loaded from the
        // bytes, the oracle works on the BIGNUMs.
        std::swap(x, y);
        std::swap(bx, by);
      }
      Bn expected(BN_new());
      c.oracle(expected.get(), bx.get(), by.get(), ctx.get());
      const Bytes want = FromBn(expected.get());

      // Loaded only now, after the gcd, division and ordering steps have settled the final
      // operands.
      Set(a, x);
      Set(b, y);
      c.ours(r.get(), *a, *b);
      ASSERT_EQ(Hex(Get(r)), Hex(want)) << c.name << " of " << Hex(x) << ", " << Hex(y);
      // The result in place of its first operand, and of its second.
      if (i % 8) continue;
      // One round in eight repeats the operation with the result aliasing an operand, which fails
      // if the code writes a result word before it has read the operand's word.
      c.ours(a.get(), *a, *b);
      ASSERT_EQ(Hex(Get(a)), Hex(want)) << c.name << " into a";
      // The previous call left its result in a, so the operand is restored first; b was only read
      // and still holds y.
      Set(a, x);
      c.ours(b.get(), *a, *b);
      ASSERT_EQ(Hex(Get(b)), Hex(want)) << c.name << " into b";
    }
  }
}

TEST_F(BigNumberOracle, SquaresShiftsAndComparisons) {
  for (int i = 0; i < kOperands; ++i) {
    const Bytes x = operands.Next(kMaxBits);
    const Bytes y = operands.Next(kMaxBits);
    // From 0 to 299 bits: no shift at all, whole words such as 32 or 288, and mixed ones such as
    // 299, which is nine words and 11 bits.
    const uint32_t shift = operands.Below(300);
    Bn bx(ToBn(x)), by(ToBn(y)), expected(BN_new());
    Set(a, x);
    Set(b, y);

    BN_sqr(expected.get(), bx.get(), ctx.get());
    SBigSquare(r.get(), *a);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get()))) << "square of " << Hex(x);

    BN_lshift(expected.get(), bx.get(), static_cast<int>(shift));
    SBigShl(r.get(), *a, shift);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get()))) << Hex(x) << " << " << shift;
    BN_rshift(expected.get(), bx.get(), static_cast<int>(shift));
    // The shift may be longer than the number, and then the answer is zero.
    SBigShr(r.get(), *a, shift);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get()))) << Hex(x) << " >> " << shift;
    // A left shift loses no bits, so shifting back by the same count must restore the value.
    // Source and destination are the same object in both shifts.
    SBigCopy(r.get(), *a);
    SBigShl(r.get(), *r, shift);
    SBigShr(r.get(), *r, shift);
    ASSERT_EQ(SBigCompare(*r, *a), 0) << "in place";

    // BN_cmp returns exactly −1, 0 or 1, so SBigCompare has to return these very values and not
    // merely the right sign.
    ASSERT_EQ(SBigCompare(*a, *b), BN_cmp(bx.get(), by.get())) << Hex(x) << " vs " << Hex(y);
    uint32_t bits = 0;
    SBigBitLen(*a, &bits);
    ASSERT_EQ(bits, static_cast<uint32_t>(BN_num_bits(bx.get())));

    BN_add_word(expected.get(), 0);
    BN_copy(expected.get(), bx.get());
    BN_add_word(expected.get(), 1);
    // With all words 0xFFFFFFFF the carry runs off the top and the result needs one word more than
    // a has.
    SBigInc(r.get(), *a);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get())));
    // Zero is left out because the oracle would give −1, which FromBn would export as 1.
    if (!BN_is_zero(bx.get())) {
      BN_copy(expected.get(), bx.get());
      BN_sub_word(expected.get(), 1);
      SBigDec(r.get(), *a);
      ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get())));
    }

    // Decimal text both ways.
    char* decimal = BN_bn2dec(bx.get());
    std::vector<char> text;
    SBigToStrArray(*a, &text);
    // STREQ reads up to a terminator, so the array has to carry the closing null along with the
    // digits.
    ASSERT_STREQ(text.data(), decimal);
    SBigFromStr(r.get(), decimal);
    ASSERT_EQ(SBigCompare(*r, *a), 0) << decimal;
    // BN_bn2dec allocates with OpenSSL's allocator, so the text must go back through OPENSSL_free.
    OPENSSL_free(decimal);
  }
}

TEST_F(BigNumberOracle, BitwiseOperationsWordByWord) {
  for (int i = 0; i < kOperands; ++i) {
    Bytes x = operands.Next(kMaxBits), y = operands.Next(kMaxBits);
    // The engine gets the operands at their own, usually different, lengths. Only afterwards are
    // the byte arrays padded with zeros to equal size, so the expected bytes can be built position
    // by position.
    Set(a, x);
    Set(b, y);
    x.resize(std::max(x.size(), y.size()), 0);
    y.resize(x.size(), 0);
    const struct {
      void (*ours)(BigData*, const BigData&, const BigData&);
      uint8_t (*byte)(uint8_t, uint8_t);
    } ops[] = {
        {SBigAnd, [](uint8_t p, uint8_t q) { return static_cast<uint8_t>(p & q); }},
        {SBigOr, [](uint8_t p, uint8_t q) { return static_cast<uint8_t>(p | q); }},
        {SBigXor, [](uint8_t p, uint8_t q) { return static_cast<uint8_t>(p ^ q); }},
    };
    for (const auto& op : ops) {
      Bytes want(x.size());
      for (size_t k = 0; k < x.size(); ++k) want[k] = op.byte(x[k], y[k]);
      op.ours(r.get(), *a, *b);
      // The round trip through BIGNUM drops zero bytes from the top, as when XOR cancels equal
      // high bytes: {0x0F, 0x00} becomes {0x0F}.
      ASSERT_EQ(Hex(Get(r)), Hex(FromBn(ToBn(want).get())));
    }
  }
  // Not complements every word the number has, and only those.
  const uint8_t twoWords[] = {0x0F, 0, 0, 0, 0x01};
  // Five bytes make the words 0x0000000F and 0x00000001. Their complements are 0xFFFFFFF0 and
  // 0xFFFFFFFE, printed with the high word first.
  SBigFromBinary(a.get(), twoWords, sizeof(twoWords));
  SBigNot(r.get(), *a);
  EXPECT_EQ(Hex(Get(r)), "fffffffefffffff0");
}

TEST_F(BigNumberOracle, ModularProductsAndInverses) {
  for (int i = 0; i < kOperands; ++i) {
    const Bytes mod = operands.NonZero(kMaxBits);
    const Bytes x = operands.Next(kMaxBits + 64);  // also above the modulus
    const Bytes y = operands.Next(kMaxBits);
    Bn bm(ToBn(mod)), bx(ToBn(x)), by(ToBn(y)), expected(BN_new());
    Set(m, mod);
    Set(a, x);
    Set(b, y);
    BN_mod_mul(expected.get(), bx.get(), by.get(), bm.get(), ctx.get());
    SBigMulMod(r.get(), *a, *b, *m);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get()))) << "mulmod";

    // The inverse runs Euclid's steps, quadratic in the size: every fourth.
    if (i % 4) continue;
    Bn gcd(BN_new());
    // An inverse exists only when the gcd is 1. Modulo 1 every number is 0, so that modulus is
    // skipped as well.
    BN_gcd(gcd.get(), bx.get(), bm.get(), ctx.get());
    if (!BN_is_one(gcd.get()) || BN_is_one(bm.get())) continue;
    BN_mod_inverse(expected.get(), bx.get(), bm.get(), ctx.get());
    // Ours expects a below m, as the signature code passes it.
    Bn reduced(BN_new());
    // The inverse depends only on the remainder, so the expected value computed from the unreduced
    // x still holds: 12 and 5 have the same inverse 3 modulo 7, as 5 · 3 = 15 = 2 · 7 + 1.
    BN_nnmod(reduced.get(), bx.get(), bm.get(), ctx.get());
    Set(a, FromBn(reduced.get()));
    SBigInvMod(r.get(), *a, *m);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get()))) << "inverse of " << Hex(x) << " mod " << Hex(mod);
  }
}

TEST_F(BigNumberOracle, ModularPowers) {
  // Every modulus size with exponents up to 64 bits; full-size exponents on
  // a few (the cost is cubic in the size).
  for (int i = 0; i < kOperands; ++i) {
    // The modulus is not forced to be odd, so even ones are covered too, where Montgomery
    // reduction does not apply.
    const Bytes mod = operands.NonZero(kMaxBits);
    const Bytes x = operands.Next(kMaxBits + 64);
    const Bytes exponent = operands.Next(i < 4 ? 2048 : 64);
    Bn bm(ToBn(mod)), bx(ToBn(x)), be(ToBn(exponent)), expected(BN_new());
    BN_mod_exp(expected.get(), bx.get(), be.get(), bm.get(), ctx.get());
    Set(m, mod);
    Set(a, x);
    Set(b, exponent);
    SBigPowMod(r.get(), *a, *b, *m);
    // An exponent with no bits is drawn about once in 65 rounds, often enough to need its own
    // expectation.
    if (BN_is_zero(be.get())) {
      EXPECT_TRUE(SBigIsOne(*r));  // also modulo 1, where OpenSSL says 0
      continue;
    }
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get())))
        << "powmod " << Hex(x) << "^" << Hex(exponent) << " mod " << Hex(mod);
  }
}

TEST_F(BigNumberOracle, PowerWithAWordExponent) {
  for (int i = 0; i < kOperands; ++i) {
    // Small operands keep the unreduced powers manageable: 256 bits to the 39th come to at most
    // 9984 bits.
    const Bytes x = operands.Next(256);
    const uint32_t e = operands.Below(40);
    Bn bx(ToBn(x)), be(BN_new()), expected(BN_new());
    BN_set_word(be.get(), e);
    BN_exp(expected.get(), bx.get(), be.get(), ctx.get());
    Set(a, x);
    SBigPow(r.get(), *a, e);
    ASSERT_EQ(Hex(Get(r)), Hex(FromBn(expected.get()))) << Hex(x) << "^" << e;
  }
}

TEST_F(BigNumberOracle, PrimeTestAgreesWithOpenSSL) {
  // Random odd numbers, primes OpenSSL made, and products of two primes.
  for (int i = 0; i < 300; ++i) {
    Bytes x = operands.NonZero(512);
    // Byte 0 is the lowest, so this makes the number odd. It also keeps 2 out, which OpenSSL calls
    // prime and SBigIsPrime does not.
    x[0] |= 1;
    Bn bx(ToBn(x));
    Set(a, x);
    // BN_check_prime returns 1 for a prime, 0 for a composite and −1 for an error; the comparison
    // turns this into a bool.
    ASSERT_EQ(SBigIsPrime(*a), BN_check_prime(bx.get(), ctx.get(), nullptr) == 1) << Hex(x);
  }
  for (int i = 0; i < 30; ++i) {
    Bn p(BN_new()), q(BN_new()), n(BN_new());
    // The sizes cycle through 128, 160, 192, 224 and 256 bits. These primes come from OpenSSL's
    // own generator, so unlike the other operands they differ from run to run.
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), 128 + 32 * (i % 5), 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BN_generate_prime_ex(q.get(), 64, 0, nullptr, nullptr, nullptr));
    // Neither factor is small, so dividing by small primes cannot expose n; the probabilistic
    // rounds have to.
    BN_mul(n.get(), p.get(), q.get(), ctx.get());
    Set(a, FromBn(p.get()));
    EXPECT_TRUE(SBigIsPrime(*a));
    Set(a, FromBn(n.get()));
    EXPECT_FALSE(SBigIsPrime(*a));
  }
}

// ---- The format's own probes --------------------------------------------------------

void SetWords(BigNum& n, std::initializer_list<uint32_t> words) {
  // The words are listed least significant first, so {5, 0, 0} is 5 with two zero words above it.
  Bytes bytes;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  Set(n, bytes);
}

uint32_t Word(const BigNum& n) {
  uint32_t value = 0;
  SBigToUnsigned(*n, &value);
  return value;
}

TEST(BigNumber, LeadingZeroWordsDoNotChangeTheValue) {
  BigNum five, padded;
  SBigFromUnsigned(five.get(), 5);
  SetWords(padded, {5, 0, 0});
  EXPECT_EQ(SBigCompare(*five, *padded), 0);
  uint32_t bits = 0;
  SBigBitLen(*padded, &bits);
  EXPECT_EQ(bits, 3u);
}

TEST(BigNumber, ByteForms) {
  BigNum n;
  const uint8_t* bytes = nullptr;
  // Starting from 99 shows that the call really writes the length.
  uint32_t length = 99;
  // 65538 is 0x010002: three bytes, with a zero in the middle that must be kept.
  SBigFromUnsigned(n.get(), 65538);
  SBigToBinaryPtr(n.get(), &bytes, &length);
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(Bytes(bytes, bytes + length), (Bytes{0x02, 0x00, 0x01}));
  SBigSetZero(n.get());
  SBigToBinaryPtr(n.get(), &bytes, &length);
  EXPECT_EQ(length, 0u);

  SBigFromUnsigned(n.get(), 0x0102);
  uint8_t four[4] = {9, 9, 9, 9};
  // The number needs two bytes; the rest of the buffer must be zeroed, so the 9s may not survive.
  // With a buffer of one byte, the lowest byte is what remains.
  n.ToBinaryBuffer(four, sizeof(four));
  EXPECT_EQ(Bytes(four, four + 4), (Bytes{0x02, 0x01, 0x00, 0x00}));
  uint8_t one[1] = {9};
  n.ToBinaryBuffer(one, sizeof(one));
  EXPECT_EQ(one[0], 0x02);
  uint32_t written = 0;
  uint8_t room[8] = {};
  SBigToBinaryBuffer(*n, room, sizeof(room), &written);
  EXPECT_EQ(written, 2u);
}

TEST(BigNumber, StreamFormRoundTrips) {
  Operands operands(77);
  BigNum n, back;
  for (const uint32_t maxBits : {0u, 8u, 2000u, 2039u, 2040u, 2048u, 8192u, 70000u}) {
    const Bytes value = operands.Next(maxBits);
    Set(n, value);
    // A byte already in the array shows that the call appends when its last argument is true; the
    // form itself starts at index 1.
    std::vector<uint8_t> stream = {0xAA};
    SBigToStreamArray(*n, &stream, true);
    stream.push_back(0x55);  // what follows is not taken
    uint32_t consumed = 0;
    SBigFromStream(back.get(), stream.data() + 1, static_cast<uint32_t>(stream.size() - 2), &consumed);
    EXPECT_EQ(consumed, stream.size() - 2) << maxBits;
    EXPECT_EQ(SBigCompare(*n, *back), 0) << maxBits;
  }
  // 300 bytes: the count's digits are 1 and 45, most significant first.
  Bytes big(300, 0x11);
  // The count is written in base 255, 300 = 1 · 255 + 45, which leaves 0xFF free to mark its end.
  Set(n, big);
  std::vector<uint8_t> stream;
  SBigToStreamArray(*n, &stream, false);
  ASSERT_GE(stream.size(), 3u);
  EXPECT_EQ(stream[0], 1);
  EXPECT_EQ(stream[1], 45);
  EXPECT_EQ(stream[2], 0xFF);
  // A count that announces more than follows takes what there is.
  const uint8_t cut[] = {5, 0xFF, 0x01, 0x02};
  uint32_t consumed = 0;
  // The count says 5 but two bytes follow, so four are consumed: one digit, the end mark and the
  // two data bytes, which read as 0x0201.
  SBigFromStream(back.get(), cut, sizeof(cut), &consumed);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(Word(back), 0x0201u);
}

TEST(BigNumber, PowerEdges) {
  BigNum base, exponent, modulus, r;
  SBigFromUnsigned(base.get(), 7);
  SBigPow(r.get(), *base, 0);
  EXPECT_TRUE(SBigIsOne(*r));

  SBigFromUnsigned(modulus.get(), 13);
  SBigSetZero(exponent.get());
  SBigPowMod(r.get(), *base, *exponent, *modulus);
  EXPECT_TRUE(SBigIsOne(*r));
  // An exponent of 1 needs no multiplication, yet the base must still be reduced: 100 = 7 · 13 +
  // 9.
  SBigFromUnsigned(base.get(), 100);
  SBigSetOne(exponent.get());
  SBigPowMod(r.get(), *base, *exponent, *modulus);
  EXPECT_EQ(Word(r), 9u);  // 100 mod 13, reduced
}

TEST(BigNumber, DivisionByATopWordOfAllOnes) {
  // Every divisor here has 0xFFFFFFFF on top, where the estimate takes the
  // window's top word: b = 0xFFFFFFFF_FFFFFFFF, a = b · (2^32 − 1) + (b − 1).
  BigNum a, b, q, rem;
  SetWords(b, {0xFFFFFFFF, 0xFFFFFFFF});
  // The sum simplifies to b · 2^32 − 1 = 2^96 − 2^32 − 1, so the middle word is one less than all
  // ones.
  SetWords(a, {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF});
  SBigDiv(q.get(), *a, *b);
  SBigMod(rem.get(), *a, *b);
  // Check q · b + rem = a and rem < b.
  BigNum back;
  // Only one pair satisfies both conditions, so together they prove quotient and remainder without
  // a second oracle.
  SBigMul(back.get(), *q, *b);
  SBigAdd(back.get(), *back, *rem);
  EXPECT_EQ(SBigCompare(*back, *a), 0);
  EXPECT_LT(SBigCompare(*rem, *b), 0);
  EXPECT_EQ(Word(q), 0xFFFFFFFFu);
}

TEST(BigNumber, PrimesAndNotPrimes) {
  BigNum n;
  for (const uint32_t prime : {3u, 1021u, 1031u, 65537u, 2147483647u}) {
    SBigFromUnsigned(n.get(), prime);
    EXPECT_TRUE(SBigIsPrime(*n)) << prime;
  }
  // 2 stays not prime: the test looks for large primes only.
  for (const uint32_t composite : {0u, 1u, 2u, 561u, 1023u, 1105u, 1729u, 2047u, 1373653u, 25326001u}) {
    // 561, 1105 and 1729 are Carmichael numbers, which pass Fermat's test for every base coprime
    // to them. 2047, 1373653 and 25326001 pass the strong test for base 2, for bases 2 and 3, and
    // for bases 2, 3 and 5.
    SBigFromUnsigned(n.get(), composite);
    EXPECT_FALSE(SBigIsPrime(*n)) << composite;
  }
}

TEST(BigNumber, FindPrimeStaysInItsRange) {
  BigNum r, seed, e, less, gcd;
  // 1 shares no factor with any number, so this e puts no condition on the prime.
  SBigSetOne(e.get());
  for (const uint32_t s : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
    SBigFromUnsigned(seed.get(), s);
    SBigFindPrime(r.get(), 16, *seed, *e);
    // With 16 bits and the top two set, the range runs from 0xC000 = 49152 to 0xFFFF = 65535.
    EXPECT_GE(Word(r), 49152u) << s;
    EXPECT_LE(Word(r), 65535u) << s;
    EXPECT_TRUE(SBigIsPrime(*r)) << Word(r);
  }
  // With e, p − 1 shares no factor with it; the top two bits are set.
  SBigFromUnsigned(e.get(), 65537);
  // This seed has about 120 bits, less than half of what is asked for, so the search has to fill
  // the remaining width itself.
  SBigFromStr(seed.get(), "982451653982451653982451653982451653");
  SBigFindPrime(r.get(), 256, *seed, *e);
  uint32_t bits = 0;
  SBigBitLen(*r, &bits);
  EXPECT_EQ(bits, 256u);
  SBigDec(less.get(), *r);
  SBigGcd(gcd.get(), *less, *e);
  EXPECT_TRUE(SBigIsOne(*gcd));
  BigNum top;
  // Shifting 256 bits right by 254 leaves the top two, and binary 11 is 3.
  SBigShr(top.get(), *r, 254);
  EXPECT_EQ(Word(top), 3u);
  // A range with no candidate ends the search: every p − 1 is even.
  SBigFromUnsigned(e.get(), 2);
  // r still holds the prime found before, so a zero here was written by the failed search. Twelve
  // bits keep the range that has to be exhausted small.
  SBigFindPrime(r.get(), 12, *seed, *e);
  EXPECT_TRUE(SBigIsZero(*r));
}

TEST(BigNumber, SmallValues) {
  BigNum a, m, r;
  SBigFromUnsigned(a.get(), 3);
  SBigFromUnsigned(m.get(), 7);
  // 3 · 5 = 15 = 2 · 7 + 1.
  SBigInvMod(r.get(), *a, *m);
  EXPECT_EQ(Word(r), 5u);

  uint32_t bits = 99;
  SBigSetOne(a.get());
  SBigBitLen(*a, &bits);
  EXPECT_EQ(bits, 1u);
  // 2^32 is the lowest bit of the second word, so the length passes 32 by one.
  SBigSet2Exp(a.get(), 32);
  SBigBitLen(*a, &bits);
  EXPECT_EQ(bits, 33u);
  SBigSetZero(a.get());
  SBigBitLen(*a, &bits);
  EXPECT_EQ(bits, 0u);
  EXPECT_TRUE(SBigIsZero(*a));
  EXPECT_TRUE(SBigIsEven(*a));
  std::vector<char> text;
  SBigToStrArray(*a, &text);
  EXPECT_STREQ(text.data(), "0");
  char cut[4];
  SBigFromStr(a.get(), "123456789");
  // Four chars hold three digits and the terminator, and the leading digits are the ones kept.
  SBigToStrBuffer(*a, cut, sizeof(cut));
  EXPECT_STREQ(cut, "123");
  const char* kept = nullptr;
  SBigToStrPtr(a.get(), &kept);
  EXPECT_STREQ(kept, "123456789");
}

TEST(BigNumber, RandomSequenceContinuesAndStaysBelowTheBound) {
  BigNum bound, state, again, r, first;
  SBigFromStr(bound.get(), "1000000000000000000000000000000");
  std::vector<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // The state is passed in and updated by each call, so it alone carries the sequence forward.
    SBigRand(r.get(), *bound, state.get());
    EXPECT_LT(SBigCompare(*r, *bound), 0);
    std::vector<char> text;
    SBigToStrArray(*r, &text);
    seen.emplace_back(text.data());
    if (i == 0) SBigCopy(first.get(), *r);
  }
  // std::unique only finds equal neighbours, hence the sort. Among 50 draws below 10^30 a chance
  // repeat is practically impossible.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "successive calls repeat";
  // A fresh state starts the same sequence again.
  SBigRand(r.get(), *bound, again.get());
  EXPECT_EQ(SBigCompare(*r, *first), 0);
}

}  // namespace
