// Tarnwick::Util::Map — an open-addressing hash map with linear probing — and
// Tarnwick::Util::MapString, its 64-bit key made from a text.
//
// A key is a 64-bit value (an integer, or a class with `Bits()` and
// `FromBits()` such as `MapString`); the key `EmptyKey` marks an empty slot
// and can never be stored. Two keys are the same when their 64 bits are; a
// hash collision of two texts therefore makes them one key. Keys and values
// are trivially copyable: slots are moved with plain copies.
//
// Probing starts at a slot taken from all 64 bits of the key (the top bits of
// key x 2^64/phi, "Fibonacci hashing") and walks forward, wrapping, to the key
// or to an empty slot. The key's low bits alone would not do: the six low
// bits of every MapString are set, so masking them would leave one start slot
// in 64 and runs of dozens of keys.
//
// The capacity is 0 at first, then a power of two of at least `MinCapacity`
// (8 in the archive's signature table, `Map<MapString<...>, Digest<16>, 0, 8>`);
// the load is kept between 3/8 and 3/4 (growing before every index operation,
// shrinking after a removal). A removal repairs the probe chain behind it instead of leaving
// tombstones, so every remaining key stays reachable.
//
// Failure: when a larger slot array cannot be allocated the map keeps its
// current one; the index operator aborts the process only when no empty slot
// is left at all. Not copyable; not synchronised (the owner serialises
// access).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Tarnwick/Memory.h"
#include "Tarnwick/Util/Hash.h"

namespace Tarnwick::Util {

// The 64-bit key of a text: lookup3 `hashlittle2` over the text with the
// seeds 2 (primary) and 1 (secondary); the low word is the primary result with
// its six low bits set, the high word the secondary result. Never 0. A null
// text hashes as the empty text. Callers fold case themselves where names are
// case-insensitive.
template <class T>
class MapString {
  static_assert(sizeof(T) == 8 && std::is_unsigned_v<T>, "MapString is a 64-bit key");

 public:
  MapString() = default;
  explicit MapString(const char* text) : MapString(text, text ? std::strlen(text) : 0) {}
  MapString(const void* data, size_t length) {
    uint32_t primary = 2, secondary = 1;
    hashlittle2(data, length, &primary, &secondary);
    m_bits = (T{secondary} << 32) | (primary | 63u);
  }

  T Bits() const { return m_bits; }
  static MapString FromBits(T bits) {
    MapString key;
    key.m_bits = bits;
    return key;
  }

  friend bool operator==(MapString, MapString) = default;

 private:
  T m_bits = 0;
};

template <class Key, class Value, int EmptyKey = 0, int MinCapacity = 8>
class Map {
  static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>,
                "Map moves its slots with plain copies");
  static_assert(MinCapacity > 0 && (MinCapacity & (MinCapacity - 1)) == 0, "the capacity is a power of two");

 public:
  struct Slot {
    Key key;
    Value value;
  };

  Map() = default;
  ~Map() { Empty(); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Grows when due, then finds the key and adds it when absent (the new
  // value is not initialised: the caller assigns it). The key must not be
  // `EmptyKey`.
  Value& operator[](const Key& key) {
    Grow();
    Slot* slot;
    if (FindSlot(key, slot)) return slot->value;
    // One slot always stays empty: the probe for an absent key ends there.
    // Only a failed allocation in Grow can bring the map this close.
    if (m_count + 1 >= m_capacity) std::abort();
    slot->key = key;
    ++m_count;
    return slot->value;
  }

  // True with the key's slot when present; false with the empty slot where it
  // would go, or with null for a map without slots.
  bool FindSlot(const Key& key, Slot*& slot) const {
    slot = nullptr;
    if (m_capacity == 0) return false;
    const uint64_t want = BitsOf(key);
    const uint32_t mask = static_cast<uint32_t>(m_capacity) - 1;
    for (uint32_t i = static_cast<uint32_t>((want * kFibonacci) >> m_shift);; i = (i + 1) & mask) {
      const uint64_t bits = BitsOf(m_slots[i].key);
      if (bits == want || bits == kEmpty) {
        slot = &m_slots[i];
        return bits == want;
      }
    }
  }

  // The value of the key, or null when absent. Never grows the map.
  Value* Find(const Key& key) {
    Slot* slot;
    return FindSlot(key, slot) ? &slot->value : nullptr;
  }

  // False when absent; else copies the value out, removes the entry and
  // keeps every other key reachable.
  bool Remove(const Key& key, Value& value) {
    Slot* hole;
    if (!FindSlot(key, hole)) return false;
    value = hole->value;
    MarkEmpty(*hole);
    --m_count;
    if (Shrink()) return true;

    // Walk the run behind the hole: an entry whose probe now stops at the
    // hole moves into it, and its old slot becomes the hole.
    const uint32_t mask = static_cast<uint32_t>(m_capacity) - 1;
    for (uint32_t j = (static_cast<uint32_t>(hole - m_slots) + 1) & mask; BitsOf(m_slots[j].key) != kEmpty;
         j = (j + 1) & mask) {
      Slot* target;
      if (!FindSlot(m_slots[j].key, target)) {
        *target = m_slots[j];
        MarkEmpty(m_slots[j]);
      }
    }
    return true;
  }

  // Removes everything and frees the slot array.
  void Empty() {
    Memory::Free(m_slots);
    m_slots = nullptr;
    m_count = 0;
    m_capacity = 0;
    m_shift = 64;
  }

  // Doubles the capacity (at least `MinCapacity`) when the count has reached
  // 3/4 of it; whether it resized.
  bool Grow() {
    if (m_count < int64_t{m_capacity} * 3 / 4 || m_capacity >= kMaxCapacity) return false;
    return Resize(m_capacity * 2 > MinCapacity ? m_capacity * 2 : MinCapacity);
  }

  // Halves the capacity (not below `MinCapacity`) when the count is below
  // 3/8 of it; whether it resized.
  bool Shrink() {
    if (m_count >= int64_t{m_capacity} * 3 / 8 || m_capacity <= MinCapacity) return false;
    return Resize(m_capacity / 2 > MinCapacity ? m_capacity / 2 : MinCapacity);
  }

  // Rebuilds the map in `capacity` slots, a power of two above the count;
  // false (map unchanged) for any other capacity or when the slots cannot be
  // allocated.
  bool Resize(int32_t capacity) {
    if (capacity <= m_count || (capacity & (capacity - 1)) != 0 || capacity > kMaxCapacity) return false;
    auto* slots = static_cast<Slot*>(Memory::Allocate(sizeof(Slot) * static_cast<size_t>(capacity)));
    if (!slots) return false;
    for (int32_t i = 0; i < capacity; ++i) MarkEmpty(slots[i]);
    Slot* const old = m_slots;
    const int32_t oldCapacity = m_capacity;
    m_slots = slots;
    m_capacity = capacity;
    m_shift = 64 - std::countr_zero(static_cast<uint32_t>(capacity));
    Migrate(old, oldCapacity);
    Memory::Free(old);
    return true;
  }

  // Places every occupied slot of an old array into the current one.
  void Migrate(const Slot* oldSlots, int32_t oldCapacity) {
    for (int32_t i = 0; i < oldCapacity; ++i) {
      if (BitsOf(oldSlots[i].key) == kEmpty) continue;
      Slot* target;
      FindSlot(oldSlots[i].key, target);
      *target = oldSlots[i];
    }
  }

  int32_t Count() const { return m_count; }
  int32_t Capacity() const { return m_capacity; }
  // The slot array (`Capacity()` slots, null at capacity 0), for walking the
  // entries: a slot whose key is `EmptyKey` is free.
  const Slot* Slots() const { return m_slots; }

 private:
  static constexpr int32_t kMaxCapacity = 1 << 30;
  static constexpr uint64_t kFibonacci = 0x9E3779B97F4A7C15ull;
  static constexpr uint64_t kEmpty = static_cast<uint64_t>(static_cast<int64_t>(EmptyKey));

  static uint64_t BitsOf(const Key& key) {
    if constexpr (std::is_integral_v<Key>) {
      return static_cast<uint64_t>(key);
    } else {
      return static_cast<uint64_t>(key.Bits());
    }
  }
  static void MarkEmpty(Slot& slot) {
    if constexpr (std::is_integral_v<Key>) {
      slot.key = static_cast<Key>(kEmpty);
    } else {
      slot.key = Key::FromBits(kEmpty);
    }
  }

  Slot* m_slots = nullptr;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
  int m_shift = 64;  // 64 - log2(capacity)
};

}  // namespace Tarnwick::Util
