// Mutated archives opened and every file in them loaded, with the classic
// tables and again with the extended ones: the list file and the attributes
// as the tables load, every name the enumerators give (in list and in block
// order), a few names whatever the list says, and the lookups and getters
// around them. Nothing from the archive may crash the
// engine, leak, or size an allocation beyond what its bytes can back; the
// run keeps a low allocation limit (tests/fuzz/fuzz_karvel_load.options), with
// seeds from the fixture builder in its corpus.
//
// Left out, because the format itself sizes a buffer by them: archives whose
// sectors or MD5 chunks are larger than 1 MiB (the header may set up to
// 2 GiB), and files recorded larger than 32 MiB (a single-unit file is
// decoded whole into a buffer of its recorded size). Every other file is
// loaded, so a recorded size far beyond the data must not be allocated.
#include "KarvelFuzzInput.h"

#include "Tarnwick/Karvel/SFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace Tarnwick::Karvel;

constexpr uint32_t kLargestUnit = 1u << 20;
constexpr int64_t kLargestFile = int64_t{32} << 20;

void LoadEverything(uint64_t archive, uint32_t enumerationFlags) {
  Enumerator* enumerator = nullptr;
  if (!SFileOpenArchiveEnumerator(archive, "", enumerationFlags, &enumerator)) return;
  char name[260];
  std::vector<std::string> names;
  for (int i = 0; i < 4096; ++i) {
    const int result = SFileEnumerateArchive(enumerator, name, sizeof(name));
    if (result != kEnumFile && result != kEnumDirectory && result != kEnumDeleteMarker) break;
    if (result != kEnumDirectory) names.emplace_back(name);
  }
  SFileCloseArchiveEnumerator(enumerator);
  for (const std::string& file : names) {
    HSFILERecord* opened = nullptr;
    if (SFileOpenFileEx(archive, file.c_str(), 0, &opened) != kOpenedInArchive) continue;
    const int64_t recorded = SFileGetFileSize(opened);
    SFileCloseFile(opened);
    if (recorded > kLargestFile) continue;
    void* data = nullptr;
    uint32_t size = 0;
    if (SFileLoadFile(archive, file.c_str(), &data, &size, 1, 0)) SFileUnloadFile(data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KarvelFuzz::MemoryArchiveFile file(data, size);
  if (!file.get()) return 0;
  uint64_t archive = 0;
  if (SFileOpenArchive(file.get(), "fuzz", 1, kArchiveLoadTables, &archive) &&
      SFileGetArchiveSectorSize(archive) <= kLargestUnit && SFileGetArchiveMD5FrequencyFromHeader(archive) <= kLargestUnit) {
    LoadEverything(archive, kEnumFiles | kEnumDirectories | kEnumRecursive | kEnumDeleteMarkers);
    LoadEverything(archive, kEnumFiles | kEnumRecursive | kEnumBlockOrder);
    for (const char* name : {"(listfile)", "(attributes)", "readme.txt", "docs\\guide.txt", "data\\table.bin"}) {
      HSFILERecord* opened = nullptr;
      if (SFileOpenFileEx(archive, name, kFileAnyArchive, &opened) == kOpenedInArchive &&
          SFileGetFileSize(opened) <= kLargestFile) {
        Tarnwick::Util::Digest<16> md5;
        SFileGetFileMD5(opened, &md5);
        SFileSetFilePointer(opened, -7, 2);
        char tail[16];
        uint32_t read = 0;
        SFileReadFile(opened, tail, sizeof(tail), &read);
      }
      SFileCloseFile(opened);
    }
  }
  if (archive) SFileCloseArchive(archive);

  // The same bytes opened for the extended tables: loaded from the archive
  // when it carries them, else built from its classic tables and list file.
  archive = 0;
  if (SFileOpenArchive(file.get(), "fuzz", 1, kArchiveLoadTables | kArchiveExtendedTables, &archive) &&
      SFileGetArchiveSectorSize(archive) <= kLargestUnit &&
      SFileGetArchiveMD5FrequencyFromHeader(archive) <= kLargestUnit)
    LoadEverything(archive, kEnumFiles | kEnumRecursive | kEnumBlockOrder);
  if (archive) SFileCloseArchive(archive);
  return 0;
}
