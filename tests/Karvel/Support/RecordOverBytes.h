// Test support for the archive file layer: an open archive record over the
// bytes of a fixture archive, and files of it opened on the layer stacks the
// engine's opener would choose, with the MD5-verification set-up for
// archives with MD5 chunks.
//
// The archive file is an in-memory file (stack 0x4, with a probe layer that
// counts what reaches it) or a real file on disk (stack 0x1).
#pragma once

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Layers/LayerProbe.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace KarvelTest {

using System_SFile::ARCHIVEREC;
using System_SFile::BLOCKENTRY;

inline BLOCKENTRY ToBlockEntry(const KarvelFixtures::BlockEntry& block) {
  BLOCKENTRY entry{};
  entry.position = block.position;
  entry.storedSize = block.storedSize;
  entry.fileSize = block.fileSize;
  entry.flags = block.flags;
  return entry;
}

// A test that starts and ends with a fresh engine (every archive slot free)
// and an empty error stack.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    System_KVLGlobals::Destroy();
    Tarnwick::File::SetLastErrorStack(nullptr);
  }
  void TearDown() override { System_KVLGlobals::Destroy(); }
};

// An archive record over archive bytes, in the engine's archive table.
class OpenArchive {
 public:
  // The archive file's bytes in memory; `probe` (when given) sits on top of
  // its stack and sees every request that reaches the archive file.
  OpenArchive(KarvelFixtures::BuiltArchive built, uint32_t sectorSize, uint32_t openFlags = 0)
      : m_built(std::move(built)) {
    m_bytes = std::make_unique<System_Karvel::MemoryBuffer>();
    Fill(*m_bytes, m_built.bytes);
    HSFILERecord* file = nullptr;
    System_Karvel::CreateMemoryFile(&file, m_bytes.get());
    EXPECT_NE(file, nullptr);
    if (file) {
      // Requests pass the probe, then the user-data shift, then memory.
      m_fileStack = std::make_unique<TestStack>(std::initializer_list<const Kvlsystem*>{
          &System_Karvel::s_memorystack, &System_Karvel::s_userdatastack, &kProbeLayer});
      (*file)->stack = m_fileStack->top();
    }
    Attach(file, sectorSize, openFlags);
  }

  ~OpenArchive() {
    if (m_record) {
      EXPECT_TRUE(m_record->RemoveInternalArchiveRef());
    }
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  ARCHIVEREC* record() const { return m_record; }
  const KarvelFixtures::BuiltArchive& built() const { return m_built; }
  // The archive file's bytes as they are now (writers change them).
  const uint8_t* bytes() const { return m_bytes->Data(); }
  uint32_t size() const { return m_bytes->Count(); }

  const KarvelFixtures::PlacedFile& Placed(std::string_view name) const {
    const KarvelFixtures::PlacedFile* placed = m_built.Find(name);
    EXPECT_NE(placed, nullptr) << name;
    return *placed;
  }

  // Opens an entry of the archive as `OpenArchiveFile` does: the record's
  // single block, the stack for `stackFlags`, and in an archive with MD5
  // chunks the MD5-verification set-up (unless it is a delta file). An
  // empty handle when the open fails.
  HSFILERecord OpenEntry(const char* name, const BLOCKENTRY& entry, uint32_t blockIndex,
                         int stackFlags = System_Karvel::kStackKarvel, uint32_t openFlags = 0) {
    auto* record = new (name, m_record, &entry, openFlags) Tarnwick::Karvel::KvlHandleRecord();
    if (!record) return HSFILERecord();
    record->archive = m_record;
    record->stack = System_Karvel::FindIOStackManager(stackFlags);
    System_Karvel::KvlParams params;
    params.operation = &Kvlsystem::open;
    params.name = name;
    params.openFlags = openFlags;
    params.blockEntry = &entry;
    params.blockIndex = blockIndex;
    if (!System_Karvel::CallStack(record, &params)) {
      delete record;
      return HSFILERecord();
    }
    HSFILERecord handle(record);
    if (m_record->MD5ChunkSize() > 0 && !(entry.flags & System_SFile::kBlockDeltaMask) &&
        !System_Karvel::PrepareHandleForMD5Verification(record, m_record->MD5ChunkSize(), openFlags, nullptr))
      return HSFILERecord();
    return handle;
  }

  // Opens a file the fixture placed.
  HSFILERecord Open(std::string_view name, int stackFlags = System_Karvel::kStackKarvel, uint32_t openFlags = 0) {
    const KarvelFixtures::PlacedFile& placed = Placed(name);
    const BLOCKENTRY entry = ToBlockEntry(placed.block);
    return OpenEntry(placed.name.c_str(), entry, placed.blockIndex, stackFlags, openFlags);
  }

 private:
  void Attach(HSFILERecord* file, uint32_t sectorSize, uint32_t openFlags) {
    m_record = Tarnwick::Memory::NewZerofill<ARCHIVEREC>();
    m_record->priority = 1;
    m_record->subpriority = System_SFile::NextSubpriority();
    m_record->options.sectorSize = sectorSize;
    m_record->openFlags = openFlags;
    m_record->header.md5ChunkSize = m_built.header.md5ChunkSize;
    m_record->archiveStart = m_built.archiveStart;
    std::strcpy(m_record->name, "harness.kvl");
    // The tables as the opener would have loaded them.
    Tarnwick::Lock::ScopedMutex held(m_record->lock.mutex);
    for (const KarvelFixtures::BlockEntry& block : m_built.blockTable)
      m_record->blockEntries.push_back(ToBlockEntry(block));
    for (const KarvelFixtures::HashEntry& hash : m_built.hashTable)
      m_record->hashEntries.push_back({hash.nameA, hash.nameB, hash.locale, hash.platform, 0, hash.blockIndex});
    m_record->tablesInitialised.store(true);
    m_record->archiveFile.reset(file);
    // Positions of the archive's own file are relative to the archive start.
    if (file && file->get()) (*file)->userDataOffset = static_cast<int64_t>(m_built.archiveStart);
    EXPECT_TRUE(System_KVLGlobals::GetArchiveTable().Add(m_record));
  }

  KarvelFixtures::BuiltArchive m_built;
  std::unique_ptr<System_Karvel::MemoryBuffer> m_bytes;
  std::unique_ptr<TestStack> m_fileStack;
  ARCHIVEREC* m_record = nullptr;
};

// Reads `count` bytes at `offset` through the handle; the bytes read, or
// nothing when the read fails (`ok` false).
inline std::vector<uint8_t> ReadAt(HSFILERecord& file, int64_t offset, uint32_t count, bool* ok = nullptr) {
  std::vector<uint8_t> out(count);
  uint32_t read = 0;
  const bool done = file.Read(out.data(), offset, count, &read);
  if (ok) *ok = done;
  out.resize(done ? read : 0);
  return out;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, uint64_t offset, uint64_t count) {
  if (offset >= data.size()) return {};
  const uint64_t end = std::min<uint64_t>(data.size(), offset + count);
  return std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(offset),
                              data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Whether some record of the calling thread's error stack contains `text`.
inline bool ErrorStackHas(const char* text) {
  for (const auto* record = Tarnwick::File::GetLastErrorStack(); record; record = record->next)
    if (record->text && std::strstr(record->text, text)) return true;
  return false;
}

inline void ClearErrorStack() { Tarnwick::File::SetLastErrorStack(nullptr); }

}  // namespace KarvelTest
