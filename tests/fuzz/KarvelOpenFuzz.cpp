// The archive opener and table loader on arbitrary files: the header search
// under each search flag, the header checks, and the classic tables with
// their lookups and consistency check. Nothing from the file may crash the
// engine, read out of bounds or size an allocation beyond what the file can
// hold. Seeds are archives of every header version, with user data,
// hi-block tables and MD5s.
#include "KarvelFuzzInput.h"

#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/Karvel/SFile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KarvelFuzz::MemoryArchiveFile file(data, size);
  if (!file.get()) return 0;
  using namespace Tarnwick::Karvel;
  for (const uint32_t flags : {kArchiveLoadTables, kArchiveTakeLast, kArchiveNoSearch}) {
    uint64_t archive = 0;
    if (!SFileOpenArchive(file.get(), "fuzz", 1, flags, &archive)) continue;
    {
      System_SFile::ArchivePtrLocked record(archive);
      record->AssertLocked();
      record->InitializeTables();
      for (const char* name : {"(listfile)", "(attributes)", "readme.txt", "data\\one.bin"}) {
        const uint32_t index = System_SFile::SearchHashTable(record.get(), name, true);
        if (index != System_SFile::kHashEntryEmpty) record->GetBlockEntry(record->hashEntries[index].blockIndex);
      }
      System_SFile::GetOffset(record.get(), "data\\two.bin");
    }
    SFileCheckArchiveTables(archive);
    SFileCloseArchive(archive);
  }
  return 0;
}
