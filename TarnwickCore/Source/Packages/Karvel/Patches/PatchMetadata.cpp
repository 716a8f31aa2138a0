// An archive's "(patch_metadata)": loaded once, on first use, with a NUL
// behind it.
#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Memory.h"

#include <cstring>

using namespace System_SFile;

bool ARCHIVEREC::InitPatchMetadata() {
  Tarnwick::Lock::ScopedMutex guard(patchMetadataLock.mutex);
  if (patchMetadataLoaded) return true;
  InitializeTables();
  HSFILERecord* file = nullptr;
  if (!SFileOpenFileEx(handle, "(patch_metadata)", Tarnwick::Util::Digest<16>::k_invalid, 0x10, &file, nullptr, -1))
    return false;  // a later call tries again
  const int64_t size = SFileGetFileSize(file);
  // An empty file does not load: a read at its end without a count fails.
  if (size >= 0 && size < UINT32_MAX && patchMetadata.Resize(static_cast<uint32_t>(size) + 1)) {
    if (SFileReadFile(file, patchMetadata.Data(), static_cast<uint32_t>(size), nullptr)) {
      patchMetadata.Data()[size] = '\0';
      patchMetadataLoaded = true;
    } else {
      patchMetadata.Resize(0);
    }
  }
  SFileCloseFile(file);
  return patchMetadataLoaded;
}

bool SFileGetPatchMetadata(uint64_t archive, Tarnwick::Util::Buffer<4096ul, char>& out) {
  ArchivePtr record(archive);
  if (!record || !record->InitPatchMetadata()) return false;
  Tarnwick::Lock::ScopedMutex guard(record->patchMetadataLock.mutex);
  if (!out.Resize(record->patchMetadata.Count())) return false;
  std::memcpy(out.Data(), record->patchMetadata.Data(), record->patchMetadata.Count());
  return true;
}
