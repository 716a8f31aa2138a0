// The ends of partial files and the headers of split metadata files, of any
// bytes: what reads as a trailer must describe a bit field that fits the
// file, and reading must never fault or hand out a field of the wrong size.
#include "Tarnwick/File.h"
#include "Tarnwick/Storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace Storage = Tarnwick::Storage;
  if (size >= Storage::PartialTrailer::kBytes) {
    Storage::PartialTrailer trailer;
    if (trailer.Parse(data + size - Storage::PartialTrailer::kBytes) && (trailer.chunkSize <= 0 || trailer.size < 0)) {
      std::abort();
    }
  }
  // The bytes as a file, read through the file layer.
  const int fd = memfd_create("partial", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  Tarnwick::File::StreamRecord* record = nullptr;
  if (Tarnwick::File::Open(path, Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist, record)) {
    Tarnwick::Util::BitField* bits = nullptr;
    int32_t chunkSize = 0;
    int64_t fileSize = 0;
    if (Storage::PartialFile::ParseFileFromHeader(record, &bits, &chunkSize, &fileSize, nullptr)) {
      const int64_t chunks = (fileSize + chunkSize - 1) / chunkSize;
      if (!bits || bits->BitCount() != chunks || fileSize + bits->ByteCount() + 24 != static_cast<int64_t>(size)) {
        std::abort();
      }
      Storage::g_bitfieldFactory->ReleaseSharedLocality(bits);
    }
    int64_t metaSize = 0;
    if (Storage::SplitPartialFile::ReadMetaData(record, &metaSize, &chunkSize, nullptr, nullptr) && metaSize / chunkSize < 1 << 20) {
      Tarnwick::Util::BitField field(static_cast<int32_t>((metaSize + chunkSize - 1) / chunkSize));
      Storage::SplitPartialFile::ReadMetaData(record, nullptr, nullptr, nullptr, &field);
    }
    Tarnwick::File::Close(record);
  }
  close(fd);
  Tarnwick::File::SetLastErrorStack(nullptr);
  return 0;
}
