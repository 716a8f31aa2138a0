// Counted copies behind `STL::KeyString_`. The count sits at the start of
// the block and the text right behind it, so a key needs one allocation and
// its text pointer points straight into the block.
#include "Tarnwick/STL.h"

#include <cstring>
#include <new>

namespace Tarnwick::STL {

KeyStringBase::PersistentString* KeyStringBase::PersistentString::Create(const char* text) {
  if (!text) text = "";
  const size_t size = std::strlen(text) + 1;
  void* block = Memory::Allocate(sizeof(PersistentString) + size);
  if (!block) return nullptr;
  auto* copy = new (block) PersistentString;
  std::memcpy(copy + 1, text, size);
  return copy;
}

void KeyStringBase::PersistentString::Release() {
  if (--m_count == 0) Memory::Free(this);
}

void KeyStringBase::CopyFrom(const KeyStringBase& other) {
  if (&other == this) return;
  // Take the new count before dropping the old: both may be the same copy.
  PersistentString* former = m_persistent;
  m_text = other.m_text;
  m_persistent = other.m_persistent;
  if (m_persistent) m_persistent->Acquire();
  if (former) former->Release();
}

}  // namespace Tarnwick::STL
