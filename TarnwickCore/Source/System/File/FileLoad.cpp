// Whole-file loading: one heap block of the file's size plus a NUL byte,
// filled by one positioned read.
#include "System/File/PosixLayer.h"

#include <cstdint>
#include <cstdlib>

namespace Tarnwick::File {

using System_File::BadArgument;
using System_File::SetError;

bool LoadFile(StreamRecord* record, void*& buffer, uint32_t* size) {
  buffer = nullptr;
  FileInfo info;
  if (!GetFileInfo(record, &info) || info.size <= 0) return false;
  // The size and the NUL are computed in 64 bits; one read moves at most
  // INT32_MAX bytes, so a larger file is refused rather than cut.
  if (info.size > INT32_MAX) return BadArgument();
  const auto n = static_cast<int32_t>(info.size);
  auto* block = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (!block) {
    SetError(kErrorNotSupported);
    return false;
  }
  if (!Tarnwick::File::Read(record, block, 0, n)) {
    std::free(block);
    return false;
  }
  block[n] = '\0';
  if (size) *size = static_cast<uint32_t>(n);
  buffer = block;
  return true;
}

bool LoadFile(const char* path, void*& buffer, uint32_t* size, uint32_t extraMode) {
  buffer = nullptr;
  StreamRecord* record = nullptr;
  if (!Open(path, kOpenMustExist | kOpenRead | extraMode, record)) return false;
  const bool loaded = LoadFile(record, buffer, size);
  Close(record);
  return loaded;
}

bool UnloadFile(void* buffer) {
  std::free(buffer);
  return true;
}

}  // namespace Tarnwick::File
