// What the archive engine's fuzz targets share: the engine set up as the
// installer runs it (repair on demand off) and the input as an in-memory
// archive file.
#pragma once

#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"

#include "Tarnwick/Karvel/SFile.h"

#include <cstdint>
#include <cstring>

namespace KarvelFuzz {

// The input's bytes as an open in-memory file; closed with the object, so
// every archive opened over it must be closed first.
class MemoryArchiveFile {
 public:
  MemoryArchiveFile(const uint8_t* data, size_t size) : m_bytes(static_cast<uint32_t>(size)) {
    static const bool repairOff = [] {
      SFileDisableRepairOnDemand(true);
      return true;
    }();
    (void)repairOff;
    if (size) std::memcpy(m_bytes.Data(), data, size);
    System_Karvel::CreateMemoryFile(&m_file, &m_bytes);
  }
  ~MemoryArchiveFile() { SFileCloseFile(m_file); }
  MemoryArchiveFile(const MemoryArchiveFile&) = delete;
  MemoryArchiveFile& operator=(const MemoryArchiveFile&) = delete;

  // Null when the file could not be made.
  HSFILERecord* get() const { return m_file; }

 private:
  System_Karvel::MemoryBuffer m_bytes;
  HSFILERecord* m_file = nullptr;
};

}  // namespace KarvelFuzz
