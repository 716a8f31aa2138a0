// Tarnwick::Util::Buffer — an array with room for N elements inside the
// object, which moves to the heap only when it must hold more.
//
// Invariant: the elements are the inline storage while `Count()` <= N (for
// N = 0 there is none and `Data()` is null at count 0), else a heap array of
// exactly `Count()` elements. There is no spare capacity: every change of a
// size above N reallocates to the exact size. Element contents are not
// initialised beyond what T's default construction does.
//
// Failure: when a heap array cannot be had, the constructor leaves an empty
// buffer and `Resize` returns false and leaves the buffer as it was. Not
// copyable; not synchronised (the owner serialises access).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

namespace System_Util {

// The inline elements of a Buffer; none (and no space) for N = 0.
template <size_t N, class T>
struct InlineItems {
  T* Get() { return items; }
  T items[N];
};
template <class T>
struct InlineItems<0, T> {
  T* Get() { return nullptr; }
};

}  // namespace System_Util

namespace Tarnwick::Util {

template <size_t N, class T>
class Buffer {
 public:
  // `count` elements, inline when `count` <= N.
  explicit Buffer(uint32_t count = 0) : m_count(0), m_data(Inline()) {
    if (count <= N) {
      m_count = count;
    } else if (T* heap = new (std::nothrow) T[count]) {
      m_data = heap;
      m_count = count;
    }
  }
  ~Buffer() {
    if (OnHeap()) delete[] m_data;
  }

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Makes the buffer hold `n` elements, keeping the first min(Count(), n):
  // above N into a new heap array of exactly n (when n differs from the
  // count), at or below N back into the inline storage. For N = 0, a size
  // of 0 frees the array and leaves `Data()` null.
  bool Resize(uint32_t n) {
    const uint32_t keep = std::min(m_count, n);
    if (n > N) {
      if (n != m_count) {
        T* heap = new (std::nothrow) T[n];
        if (!heap) return false;
        std::copy_n(m_data, keep, heap);
        if (OnHeap()) delete[] m_data;
        m_data = heap;
      }
    } else if (OnHeap()) {
      T* heap = m_data;
      m_data = Inline();
      if constexpr (N > 0) std::copy_n(heap, keep, m_data);  // N = 0 keeps nothing
      delete[] heap;
    }
    m_count = n;
    return true;
  }

  uint32_t Count() const { return m_count; }
  T* Data() { return m_data; }
  const T* Data() const { return m_data; }
  T& operator[](size_t i) { return m_data[i]; }
  const T& operator[](size_t i) const { return m_data[i]; }
  T* begin() { return m_data; }
  T* end() { return m_data + m_count; }
  const T* begin() const { return m_data; }
  const T* end() const { return m_data + m_count; }

 private:
  T* Inline() { return m_inline.Get(); }
  bool OnHeap() const { return m_count > N; }

  uint32_t m_count;
  T* m_data;
  [[no_unique_address]] System_Util::InlineItems<N, T> m_inline;
};

}  // namespace Tarnwick::Util
