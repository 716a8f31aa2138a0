// The archive's signature hash table: the MD5s registered for files whose
// signature is checked, by lower-cased name.
#include "Packages/Karvel/ArchiveRecord.h"

#include "Tarnwick/String.h"

namespace System_SFile {

namespace {

// The key of a name: its first 259 characters, lower-cased.
Tarnwick::Util::MapString<uint64_t> SignatureKey(const char* name) {
  char lowered[260];
  Tarnwick::String::Copy(lowered, name ? name : "", sizeof(lowered));
  Tarnwick::String::ToLower(lowered);
  return Tarnwick::Util::MapString<uint64_t>(lowered);
}

}  // namespace

bool SignatureHashTable::AddEntry(const char* name, const Tarnwick::Util::Digest<16>& md5) {
  map[SignatureKey(name)] = md5;
  return true;
}

bool SignatureHashTable::GetEntry(const char* name, Tarnwick::Util::Digest<16>* out) {
  if (!out) return false;
  const Tarnwick::Util::Digest<16>* found = map.Find(SignatureKey(name));
  if (!found) return false;
  *out = *found;
  return true;
}

bool SignatureHashTable::DelEntry(const char* name) {
  Tarnwick::Util::Digest<16> removed;
  return map.Remove(SignatureKey(name), removed);
}

void SignatureHashTable::Clear() { map.Empty(); }

}  // namespace System_SFile
