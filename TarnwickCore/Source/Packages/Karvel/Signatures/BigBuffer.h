// The representation behind the SBig functions (Tarnwick/Karvel/BigNumber.h)
// and the operations written once over it.
//
// A `BigBuffer` is a vector of 32-bit words and an offset: the number is the
// words from the offset to the end, least significant first. The offset
// lets long division treat the upper part of its remainder as a number of
// its own; everywhere else it is 0. Words above the most significant
// non-zero one may be present and do not change the value. Memory the words
// leave (a shrink, a reallocation, the end) is wiped first.
//
// A `BigStack` holds 16 scratch buffers. An operation claims the next free
// ones with `BigScratch` guards, which give them back in reverse order as
// they go out of scope; a nesting deeper than 16 gets buffers of its own, so
// an unexpected depth costs an allocation, never a crash. An operation whose
// result is one of its operands computes into a scratch buffer and copies at
// the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string.h>
#include <vector>

namespace System_Big {

// An allocator that wipes what it gives back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace System_Big

namespace Tarnwick {

class BigBuffer {
 public:
  BigBuffer() = default;
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;

  // The words of the number (from the offset on).
  uint32_t Count() const { return static_cast<uint32_t>(m_words.size()) - m_offset; }
  uint32_t* Data() { return m_words.data() + m_offset; }
  const uint32_t* Data() const { return m_words.data() + m_offset; }
  uint32_t& operator[](uint32_t i) { return m_words[m_offset + i]; }
  uint32_t operator[](uint32_t i) const { return m_words[m_offset + i]; }

  // The number's words become `count` (new ones 0, dropped ones wiped).
  void SetCount(uint32_t count);
  // The number starts at word n: the vector grows to at least n words (new
  // ones 0) and never shrinks.
  void SetOffset(uint32_t n);
  uint32_t Offset() const { return m_offset; }
  // Drops the zero words above the most significant non-zero one.
  void Trim();
  // The words up to the most significant non-zero one.
  uint32_t Significant() const;
  // This number (offset 0) := the value of `other`.
  void Assign(const BigBuffer& other);
  // This number (offset 0) := one word.
  void SetWord(uint32_t value);
  // Exchanges the words and offsets of two buffers.
  void Swap(BigBuffer& other);
  bool IsZero() const { return Significant() == 0; }

 private:
  std::vector<uint32_t, System_Big::WipingAllocator<uint32_t>> m_words;
  uint32_t m_offset = 0;
};

struct BigStack {
  static constexpr uint32_t kBuffers = 16;
  BigBuffer buffers[kBuffers];
  uint32_t depth = 0;
};

// One scratch buffer claimed from a stack for the guard's scope, empty at
// the start.
class BigScratch {
 public:
  explicit BigScratch(BigStack& stack);
  ~BigScratch();
  BigScratch(const BigScratch&) = delete;
  BigScratch& operator=(const BigScratch&) = delete;

  BigBuffer& operator*() { return *m_buffer; }
  BigBuffer* operator->() { return m_buffer; }

 private:
  BigStack& m_stack;
  BigBuffer* m_buffer;
  std::unique_ptr<BigBuffer> m_own;  // past the stack's depth
};

struct BigData {
  BigBuffer value;
  BigStack stack;
  std::vector<uint8_t, System_Big::WipingAllocator<uint8_t>> output;  // the last "Ptr" conversion
};

}  // namespace Tarnwick

// The operations over buffers. Results may alias operands unless a comment
// says otherwise; `stack` provides the temporaries.
namespace System_Big {

using Tarnwick::BigBuffer;
using Tarnwick::BigStack;

int Compare(const BigBuffer& a, const BigBuffer& b);
void Add(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
// r = a - b for a >= b.
void Sub(BigBuffer& r, const BigBuffer& a, const BigBuffer& b);
void AddWord(BigBuffer& r, const BigBuffer& a, uint32_t w);
void SubWord(BigBuffer& r, const BigBuffer& a, uint32_t w);
void Mul(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void Square(BigBuffer& r, const BigBuffer& a, BigStack& stack);
void MulWord(BigBuffer& r, const BigBuffer& a, uint32_t w);
// The remainder of a divided by one word (w not 0); the quotient into `q`
// when given.
uint32_t DivWord(BigBuffer* q, const BigBuffer& a, uint32_t w);
// Quotient and remainder of a by b, either may be null; both 0 for b = 0.
// `q` and `rem` must be different buffers.
void DivMod(BigBuffer* q, BigBuffer* rem, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void Mod(BigBuffer& r, const BigBuffer& a, const BigBuffer& m, BigStack& stack);
void MulMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, const BigBuffer& m, BigStack& stack);
void PowMod(BigBuffer& r, const BigBuffer& a, const BigBuffer& e, const BigBuffer& m, BigStack& stack);
void Gcd(BigBuffer& r, const BigBuffer& a, const BigBuffer& b, BigStack& stack);
void Shl(BigBuffer& r, const BigBuffer& a, uint32_t bits);
void Shr(BigBuffer& r, const BigBuffer& a, uint32_t bits);
uint32_t BitLength(const BigBuffer& a);

}  // namespace System_Big
