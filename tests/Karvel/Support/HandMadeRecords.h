// Test support for the writing side of the archive engine: archive records
// set up by hand over real files, and archives put together through the
// engine's reservations and table writers without its file writers.
#pragma once

#include "System/FileTestSupport.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/FileHandle.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace KarvelTest {

inline constexpr uint32_t kReadWrite =
    Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite | Tarnwick::File::kOpenMustExist;
inline constexpr uint32_t kReadOnly = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist;

// The archive file as the openers keep it: a plain file on the base stack,
// addressed from `userDataOffset`. Null when it cannot be opened.
inline std::unique_ptr<HSFILERecord> OpenArchiveFile(const std::string& path, uint32_t mode = kReadWrite,
                                                     int64_t userDataOffset = 0) {
  auto* record = new Tarnwick::Karvel::KvlHandleRecord();
  record->stack = System_Karvel::FindIOStackManager(System_Karvel::kStackBase);
  System_Karvel::KvlParams params;
  params.operation = &Tarnwick::Karvel::Kvlsystem::open;
  params.name = path.c_str();
  params.openFlags = mode;
  if (!System_Karvel::CallStack(record, &params)) {
    delete record;
    return nullptr;
  }
  record->userDataOffset = userDataOffset;
  return std::make_unique<HSFILERecord>(record);
}

struct RecordDeleter {
  void operator()(System_SFile::ARCHIVEREC* record) const { Tarnwick::Memory::DeleteZerofill(record); }
};
// A record outside the slot table, freed at the end of its scope.
using Record = std::unique_ptr<System_SFile::ARCHIVEREC, RecordDeleter>;

inline Record NewRecord() { return Record(Tarnwick::Memory::NewZerofill<System_SFile::ARCHIVEREC>()); }

// Puts a name for a block into the first free slot of its probe, as the
// file creator does; the table must have room.
inline uint32_t AddHashEntry(System_SFile::ARCHIVEREC& record, const char* name, uint32_t blockIndex)
    TW_REQUIRES(record.lock.mutex) {
  using namespace System_KVLEncrypt;
  const uint32_t mask = static_cast<uint32_t>(record.hashEntries.size()) - 1;
  uint32_t slot = Hash(name, HashType::TablePosition) & mask;
  for (uint32_t probes = 0; record.hashEntries[slot].blockIndex < System_SFile::kHashEntryDeleted; ++probes) {
    if (probes > mask) std::abort();  // a full table: the test sized it wrong
    slot = (slot + 1) & mask;
  }
  record.hashEntries[slot] = {Hash(name, HashType::NameCheckA), Hash(name, HashType::NameCheckB), 0, 0, 0, blockIndex};
  return slot;
}

inline System_SFile::BLOCKENTRY BlockAt(uint64_t position, uint64_t storedSize, bool exists) {
  System_SFile::BLOCKENTRY entry{};
  entry.position = position;
  entry.storedSize = entry.fileSize = storedSize;
  entry.flags = exists ? System_SFile::kBlockExists : 0;
  return entry;
}

inline int64_t FileSize(const std::string& path) {
  Tarnwick::File::FileInfo info{};
  return Tarnwick::File::GetFileInfo(path.c_str(), &info) ? info.size : -1;
}

}  // namespace KarvelTest
