// The arithmetic of big numbers over `BigBuffer`s: schoolbook addition,
// subtraction, multiplication and squaring on 32-bit words with 64-bit
// intermediates, long division, shifts and the modular power. Reduction
// modulo a number is always a long division.
//
// Results may alias operands: word loops that read index i before they
// write it run in place; everything else computes into a scratch buffer and
// copies at the end. Pointers into a buffer are taken only after its last
// resize in a routine.
#include "Packages/Karvel/Signatures/BigBuffer.h"

#include <algorithm>
#include <bit>

namespace Tarnwick {

// ---- BigBuffer ------------------------------------------------------------------

void BigBuffer::SetCount(uint32_t count) {
  const size_t size = size_t{m_offset} + count;
  if (size < m_words.size()) explicit_bzero(m_words.data() + size, (m_words.size() - size) * sizeof(uint32_t));
  m_words.resize(size, 0);
}

void BigBuffer::SetOffset(uint32_t n) {
  if (n != 0 && m_words.size() < n) m_words.resize(n, 0);
  m_offset = n;
}

uint32_t BigBuffer::Significant() const {
  uint32_t n = Count();
  const uint32_t* words = Data();
  while (n > 0 && words[n - 1] == 0) --n;
  return n;
}

void BigBuffer::Trim() { SetCount(Significant()); }

void BigBuffer::Assign(const BigBuffer& other) {
  if (&other == this) {
    if (m_offset == 0) return;
    // The view's words move down to the start.
    const uint32_t n = Count();
    std::copy_n(m_words.begin() + m_offset, n, m_words.begin());
    m_offset = 0;
    SetCount(n);
    return;
  }
  const uint32_t n = other.Significant();
  m_offset = 0;
  SetCount(n);
  std::copy_n(other.Data(), n, Data());
}

void BigBuffer::SetWord(uint32_t value) {
  m_offset = 0;
  SetCount(value ? 1 : 0);
  if (value) m_words[0] = value;
}

void BigBuffer::Swap(BigBuffer& other) {
  m_words.swap(other.m_words);
  std::swap(m_offset, other.m_offset);
}

// ---- BigScratch -------------------------------------------------------------------

BigScratch::BigScratch(BigStack& stack) : m_stack(stack) {
  if (stack.depth < BigStack::kBuffers) {
    m_buffer = &stack.buffers[stack.depth];
  } else {
    m_own = std::make_unique<BigBuffer>();
    m_buffer = m_own.get();
  }
  ++stack.depth;
  m_buffer->SetOffset(0);
  m_buffer->SetCount(0);
}

BigScratch::~BigScratch() {
  m_buffer->SetOffset(0);
  m_buffer->SetCount(0);
  --m_stack.depth;
}

}  // namespace Tarnwick

namespace System_Big {

namespace {

// r[0..n) -= b[0..n); returns the borrow.
uint32_t SubInPlace(uint32_t* r, const uint32_t* b, uint32_t n) {
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t = uint64_t{r[i]} - b[i] - borrow;
    r[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  return static_cast<uint32_t>(borrow);
}

// r[0..n] -= q · b[0..n); the window r has n + 1 words and stays
// non-negative (q is never too large).
void SubMulInPlace(uint32_t* r, const uint32_t* b, uint32_t n, uint32_t q) {
  uint64_t carry = 0;
  uint64_t borrow = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t product = uint64_t{q} * b[i] + carry;
    carry = product >> 32;
    const uint64_t t = uint64_t{r[i]} - static_cast<uint32_t>(product) - borrow;
    r[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  r[n] = static_cast<uint32_t>(uint64_t{r[n]} - carry - borrow);
}

// Compares a[0..n) with b[0..n).
int CompareWords(const uint32_t* a, const uint32_t* b, uint32_t n) {
  for (uint32_t i = n; i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The schoolbook product of a[0..na) and b[0..nb) into r[0..na+nb), which
// must be zero and must not overlap the operands.
void MulWords(uint32_t* r, const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb) {
  for (uint32_t i = 0; i < na; ++i) {
    const uint64_t ai = a[i];
    uint64_t carry = 0;
    uint32_t* row = r + i;
    for (uint32_t j = 0; j < nb; ++j) {
      const uint64_t t = ai * b[j] + row[j] + carry;
      row[j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    row[nb] = static_cast<uint32_t>(carry);
  }
}

}  // namespace

int Compare(const BigBuffer& a, const BigBuffer& b) {
  const uint32_t na = a.Significant(), nb = b.Significant();
  if (na != nb) return na < nb ? -1 : 1;
  const uint32_t* pa = a.Data();
  const uint32_t* pb = b.Data();
  for (uint32_t i = na; i-- > 0;) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b) {
  const uint32_t na = a.Significant(), nb = b.Significant();
  const BigBuffer& longer = na >= nb ? a : b;
  const BigBuffer& shorter = na >= nb ? b : a;
  const uint32_t nl = std::max(na, nb), ns = std::min(na, nb);
  // Growing r keeps the value of an operand it aliases.
  if (r.Count() < nl + 1) r.SetCount(nl + 1);
  const uint32_t* pl = longer.Data();
  const uint32_t* ps = shorter.Data();
  uint32_t* pr = r.Data();
  uint64_t carry = 0;
  for (uint32_t i = 0; i < ns; ++i) {
    const uint64_t t = uint64_t{pl[i]} + ps[i] + carry;
    pr[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  for (uint32_t i = ns; i < nl; ++i) {
    const uint64_t t = uint64_t{pl[i]} + carry;
    pr[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  pr[nl] = static_cast<uint32_t>(carry);
  r.SetCount(nl + 1);
  r.Trim();
}

void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b) {
  if (Compare(a, b) < 0) {  // below zero: outside the contract
    r.SetWord(0);
    return;
  }
  const uint32_t na = a.Significant(), nb = b.Significant();
  if (&r != &a) {
    if (&r == &b) {
      // r - ... with r the subtrahend: a - b computed into b's words.
      r.SetCount(std::max(r.Count(), na));
      uint32_t* pr = r.Data();
      const uint32_t* pa = a.Data();
      uint64_t borrow = 0;
      for (uint32_t i = 0; i < na; ++i) {
        const uint64_t t = uint64_t{pa[i]} - (i < nb ? pr[i] : 0) - borrow;
        pr[i] = static_cast<uint32_t>(t);
        borrow = (t >> 32) & 1;
      }
      r.SetCount(na);
      r.Trim();
      return;
    }
    r.Assign(a);
  }
  r.SetCount(na);
  uint32_t* pr = r.Data();
  const uint32_t borrow = SubInPlace(pr, b.Data(), nb);
  for (uint32_t i = nb, carry = borrow; carry && i < na; ++i) carry = pr[i]-- == 0;
  r.Trim();
}

void AddWord(BigBuffer& r, const BigBuffer& a, uint32_t w) {
  const uint32_t na = a.Significant();
  if (&r != &a) r.Assign(a);
  r.SetCount(na + 1);
  uint32_t* pr = r.Data();
  uint64_t carry = w;
  for (uint32_t i = 0; carry && i <= na; ++i) {
    const uint64_t t = uint64_t{pr[i]} + carry;
    pr[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  r.Trim();
}

void SubWord(BigBuffer& r, const BigBuffer& a, uint32_t w) {
  const uint32_t na = a.Significant();
  if (na == 0 || (na == 1 && a[0] < w)) {  // below zero: outside the contract
    r.SetWord(0);
    return;
  }
  if (&r != &a) r.Assign(a);
  r.SetCount(na);
  uint32_t* pr = r.Data();
  uint64_t borrow = w;
  for (uint32_t i = 0; borrow && i < na; ++i) {
    const uint64_t t = uint64_t{pr[i]} - borrow;
    pr[i] = static_cast<uint32_t>(t);
    borrow = (t >> 32) & 1;
  }
  r.Trim();
}

void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack) {
  const uint32_t na = a.Significant(), nb = b.Significant();
  if (na == 0 || nb == 0) {
    r.SetWord(0);
    return;
  }
  Tarnwick::BigScratch product(stack);
  product->SetCount(na + nb);
  MulWords(product->Data(), a.Data(), na, b.Data(), nb);
  product->Trim();
  r.Swap(*product);
  r.SetOffset(0);
}

void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack) {
  const uint32_t n = a.Significant();
  if (n == 0) {
    r.SetWord(0);
    return;
  }
  Tarnwick::BigScratch square(stack);
  square->SetCount(2 * n);
  uint32_t* s = square->Data();
  const uint32_t* p = a.Data();
  // Each cross product once ...
  for (uint32_t i = 0; i + 1 < n; ++i) {
    const uint64_t ai = p[i];
    uint64_t carry = 0;
    uint32_t* row = s + 2 * i + 1;
    for (uint32_t j = i + 1; j < n; ++j) {
      const uint64_t t = ai * p[j] + row[j - i - 1] + carry;
      row[j - i - 1] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    row[n - i - 1] = static_cast<uint32_t>(carry);
  }
  // ... doubled, then the squares of the words added in.
  uint32_t high = 0;
  for (uint32_t i = 0; i < 2 * n; ++i) {
    const uint32_t w = s[i];
    s[i] = (w << 1) | high;
    high = w >> 31;
  }
  uint64_t carry = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t sq = uint64_t{p[i]} * p[i];
    uint64_t t = uint64_t{s[2 * i]} + static_cast<uint32_t>(sq) + carry;
    s[2 * i] = static_cast<uint32_t>(t);
    t = uint64_t{s[2 * i + 1]} + (sq >> 32) + (t >> 32);
    s[2 * i + 1] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  square->Trim();
  r.Swap(*square);
  r.SetOffset(0);
}

void MulWord(BigBuffer& r, const BigBuffer& a, uint32_t w) {
  const uint32_t na = a.Significant();
  if (&r != &a) r.Assign(a);
  r.SetCount(na + 1);
  uint32_t* pr = r.Data();
  uint64_t carry = 0;
  for (uint32_t i = 0; i < na; ++i) {
    const uint64_t t = uint64_t{pr[i]} * w + carry;
    pr[i] = static_cast<uint32_t>(t);
    carry = t >> 32;
  }
  pr[na] = static_cast<uint32_t>(carry);
  r.Trim();
}

uint32_t DivWord(BigBuffer* q, const BigBuffer& a, uint32_t w) {
  const uint32_t na = a.Significant();
  if (w == 0) {
    if (q) q->SetWord(0);
    return 0;
  }
  if (q && q != &a) {
    q->SetOffset(0);
    q->SetCount(na);
  }
  const uint32_t* pa = a.Data();
  uint32_t* pq = q ? q->Data() : nullptr;
  uint64_t rem = 0;
  for (uint32_t i = na; i-- > 0;) {
    const uint64_t cur = (rem << 32) | pa[i];
    if (pq) pq[i] = static_cast<uint32_t>(cur / w);
    rem = cur % w;
  }
  if (q) q->Trim();
  return static_cast<uint32_t>(rem);
}

void DivMod(BigBuffer* q, BigBuffer* rem, const BigBuffer& a, const BigBuffer& b, BigStack& stack) {
  const uint32_t na = a.Significant(), nb = b.Significant();
  if (nb == 0) {  // outside the contract
    if (q) q->SetWord(0);
    if (rem) rem->SetWord(0);
    return;
  }
  if (nb > na) {
    if (rem) rem->Assign(a);
    if (q) q->SetWord(0);
    return;
  }
  if (nb == 1) {
    const uint32_t divisor = b[0];
    Tarnwick::BigScratch quotient(stack);
    const uint32_t r = DivWord(q ? &*quotient : nullptr, a, divisor);
    if (rem) rem->SetWord(r);
    if (q) {
      q->Swap(*quotient);
      q->SetOffset(0);
    }
    return;
  }

  // Normalise so that the divisor's top word has its top bit set.
  const uint32_t shift = static_cast<uint32_t>(std::countl_zero(b[nb - 1]));
  Tarnwick::BigScratch divisor(stack), window(stack), quotient(stack);
  Shl(*divisor, b, shift);
  Shl(*window, a, shift);
  window->SetCount(na + 1);
  quotient->SetCount(na - nb + 1);
  const uint32_t top = (*divisor)[nb - 1];
  const uint32_t* pb = divisor->Data();

  for (uint32_t j = na - nb + 1; j-- > 0;) {
    // The remainder's upper part from word j on; it is below divisor · 2^32,
    // so every quotient word fits in a word.
    window->SetOffset(j);
    uint32_t* pw = window->Data();
    // The estimate divides by top + 1, so it is never too large.
    uint32_t estimate;
    if (top == UINT32_MAX) {
      estimate = pw[nb];
    } else {
      const uint64_t head = (uint64_t{pw[nb]} << 32) | pw[nb - 1];
      estimate = static_cast<uint32_t>(head / (uint64_t{top} + 1));
    }
    if (estimate) SubMulInPlace(pw, pb, nb, estimate);
    // The window's words above nb are 0: only nb + 1 of them count.
    while (pw[nb] != 0 || CompareWords(pw, pb, nb) >= 0) {
      ++estimate;
      pw[nb] -= SubInPlace(pw, pb, nb);
    }
    (*quotient)[j] = estimate;
  }
  window->SetOffset(0);

  if (rem) Shr(*rem, *window, shift);
  if (q) {
    quotient->Trim();
    q->Swap(*quotient);
    q->SetOffset(0);
  }
}

void Mod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack) { DivMod(nullptr, &r, a, m, stack); }

void MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack) {
  Tarnwick::BigScratch product(stack);
  Mul(*product, a, b, stack);
  Mod(r, *product, m, stack);
}

void PowMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& e, const BigBuffer& m, BigStack& stack) {
  const uint32_t ne = e.Significant();
  if (ne == 0) {
    r.SetWord(1);
    return;
  }
  // The table: a (not reduced first), a² and a³ modulo m.
  Tarnwick::BigScratch square(stack), cube(stack), result(stack), product(stack);
  MulMod(*square, a, a, m, stack);
  MulMod(*cube, *square, a, m, stack);
  const BigBuffer* table[4] = {nullptr, &a, &*square, &*cube};

  result->SetWord(1);
  const uint32_t* pe = e.Data();
  bool leading = true;
  for (uint32_t word = ne; word-- > 0;) {
    for (int bit = 30; bit >= 0; bit -= 2) {
      const uint32_t pair = (pe[word] >> bit) & 3;
      if (leading && pair == 0) continue;  // the top word's leading zero pairs
      leading = false;
      Square(*product, *result, stack);
      Mod(*result, *product, m, stack);
      Square(*product, *result, stack);
      Mod(*result, *product, m, stack);
      if (pair != 0) {
        Mul(*product, *result, *table[pair], stack);
        Mod(*result, *product, m, stack);
      }
    }
  }
  r.Swap(*result);
  r.SetOffset(0);
}

void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack) {
  Tarnwick::BigScratch x(stack), y(stack), t(stack);
  const bool aLarger = Compare(a, b) >= 0;
  x->Assign(aLarger ? a : b);
  y->Assign(aLarger ? b : a);
  while (!y->IsZero()) {
    Mod(*t, *x, *y, stack);
    x->Swap(*y);
    y->Swap(*t);
  }
  r.Swap(*x);
  r.SetOffset(0);
}

void Shl(BigBuffer& r, const BigBuffer& a, uint32_t bits) {
  const uint32_t na = a.Significant();
  if (na == 0) {
    r.SetWord(0);
    return;
  }
  const uint32_t words = bits / 32, s = bits % 32;
  if (&r != &a) r.SetOffset(0);
  // Growing keeps an aliased operand's words; the loop runs from the top
  // down, so each source word is read before its place is written.
  r.SetCount(std::max(r.Count(), na + words + 1));
  uint32_t* pr = r.Data();
  const uint32_t* pa = a.Data();
  if (s == 0) {
    pr[na + words] = 0;
    for (uint32_t i = na; i-- > 0;) pr[i + words] = pa[i];
  } else {
    pr[na + words] = pa[na - 1] >> (32 - s);
    for (uint32_t i = na - 1; i > 0; --i) pr[i + words] = (pa[i] << s) | (pa[i - 1] >> (32 - s));
    pr[words] = pa[0] << s;
  }
  for (uint32_t i = 0; i < words; ++i) pr[i] = 0;
  r.SetCount(na + words + 1);
  r.Trim();
}

void Shr(BigBuffer& r, const BigBuffer& a, uint32_t bits) {
  const uint32_t na = a.Significant();
  const uint32_t words = bits / 32, s = bits % 32;
  if (words >= na) {
    r.SetWord(0);
    return;
  }
  const uint32_t n = na - words;
  if (&r != &a) {
    r.SetOffset(0);
    r.SetCount(n);
  } else if (r.Offset() != 0) {
    r.Assign(r);
  }
  // From the bottom up: each source word lies at or above its new place.
  uint32_t* pr = r.Data();
  const uint32_t* pa = a.Data();
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t low = pa[i + words] >> s;
    const uint32_t high = (s != 0 && i + words + 1 < na) ? pa[i + words + 1] << (32 - s) : 0;
    pr[i] = low | high;
  }
  r.SetCount(n);
  r.Trim();
}

uint32_t BitLength(const BigBuffer& a) {
  const uint32_t n = a.Significant();
  if (n == 0) return 0;
  return 32 * (n - 1) + static_cast<uint32_t>(std::bit_width(a[n - 1]));
}

}  // namespace System_Big
