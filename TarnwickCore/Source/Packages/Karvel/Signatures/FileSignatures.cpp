// File signatures: the MD5s registered for files whose signature is
// checked (each archive's signature hash table, by lower-cased name) and the
// MD5-check flags of their block entries.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Files/FileAccess.h"

#include "Tarnwick/Karvel/SFile.h"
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

using namespace System_SFile;

void ClearBlockTableMD5Checks() {
  for (ArchiveSlot& slot : System_KVLGlobals::GetArchiveTable().slots) {
    const uint64_t handle = slot.handle.load(std::memory_order_acquire);
    if (handle == 0) continue;
    ArchivePtrLocked record(handle);
    if (!record || record->parentHandle != 0) continue;
    record->AssertLocked();
    record->InitializeTables();
    for (uint32_t i = 0; i < record->header.blockTableCount; ++i) record->SetMD5Check(i, false);
  }
}

namespace {

// The archive that holds a name in a lookup over every open archive, and
// its block index; null when no archive does.
ARCHIVEREC* FindSignedFile(const char* name, uint32_t& blockIndex, int& result) {
  ARCHIVEREC* record = nullptr;
  result = GetFileBlockEntry(0, name, Tarnwick::Util::Digest<16>::k_invalid, 0, nullptr, &record, &blockIndex,
                             nullptr, -1);
  if (result == 1) return record;
  if (record) record->RemoveInternalArchiveRef();
  return nullptr;
}

}  // namespace

bool SetFileSignature(const char* name, const Tarnwick::Util::Digest<16>& md5) {
  uint32_t blockIndex = kNoBlockIndex;
  int result = 0;
  ARCHIVEREC* record = FindSignedFile(name, blockIndex, result);
  if (!record) {
    PushError(0, "%s - GetFileBlockEntry returns %d", "SetFileSignature", result);
    return false;
  }
  {
    Tarnwick::Lock::ScopedMutex guard(record->lock.mutex);
    record->signatureHashes.AddEntry(name, md5);
    record->SetMD5Check(blockIndex, true);
  }
  record->RemoveInternalArchiveRef();
  return true;
}

bool IsFileSignatureChecked(const char* name) {
  uint32_t blockIndex = kNoBlockIndex;
  int result = 0;
  ARCHIVEREC* record = FindSignedFile(name, blockIndex, result);
  if (!record) return false;
  bool checked;
  {
    Tarnwick::Lock::ScopedMutex guard(record->lock.mutex);
    checked = record->GetMD5Check(blockIndex);
  }
  record->RemoveInternalArchiveRef();
  return checked;
}
