// A stored file of an archive, sector table and sectors included, read
// through the archive file layer as the engine reads it: whole, then in
// unaligned pieces, and mapped to its physical span.
//
// Input: an 8-byte head, then the stored bytes.
//   byte 0     block flags: bit 0 sectored with a type byte (0x200), bit 1
//              implode (0x100), bit 2 single unit, bit 3 encrypted, bit 4
//              adjusted key, bit 5 sector checksums flag, bit 6 opened raw
//   byte 1     sector size 512 << (b & 3); bits 2-3: MD5 chunks of
//              512 << (b >> 2 & 3) when bit 4 is set, with a list computed
//              over the stored bytes unless bit 5 is set (then the list is
//              the input's last bytes)
//   bytes 2-4  the file size (24 bits)
//   bytes 5-7  offsets of the piecewise reads
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/ArchiveFileLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"

#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using System_SFile::BLOCKENTRY;

uint32_t Flags(uint8_t b) {
  uint32_t flags = System_SFile::kBlockExists;
  if (b & 0x01) flags |= System_SFile::kBlockCompressed;
  if (b & 0x02) flags |= System_SFile::kBlockImplode;
  if (b & 0x04) flags |= System_SFile::kBlockSingleUnit;
  if (b & 0x08) flags |= System_SFile::kBlockEncrypted;
  if (b & 0x10) flags |= System_SFile::kBlockFixKey;
  if (b & 0x20) flags |= System_SFile::kBlockSectorChecksums;
  return flags;
}

void AppendMd5List(std::vector<uint8_t>& file, const uint8_t* data, size_t length, uint32_t chunk) {
  for (size_t at = 0; at < length; at += chunk) {
    Tarnwick::Util::Digest<16> digest;
    Tarnwick::Util::MD5::Hash(digest, data + at, static_cast<uint32_t>(std::min<size_t>(chunk, length - at)));
    file.insert(file.end(), digest.bytes, digest.bytes + 16);
  }
}

// Reads `count` bytes at `offset` into a buffer of exactly that size, so any
// write past what was asked for is caught.
void ReadPiece(HSFILERecord& file, int64_t offset, uint32_t count) {
  auto buffer = std::make_unique<uint8_t[]>(count ? count : 1);
  uint32_t read = 0;
  if (file.Read(buffer.get(), offset, count, &read) && read > count) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  const uint8_t flagBits = data[0], layout = data[1];
  const uint64_t fileSize = uint64_t{data[2]} | uint64_t{data[3]} << 8 | uint64_t{data[4]} << 16;
  const uint32_t sectorSize = 512u << (layout & 3);
  const uint32_t md5Chunk = (layout & 0x10) ? 512u << (layout >> 2 & 3) : 0;
  const uint8_t* stored = data + 8;
  const size_t storedSize = size - 8;

  // The archive file: the stored bytes, then their MD5 list.
  std::vector<uint8_t> bytes(stored, stored + storedSize);
  if (md5Chunk && !(layout & 0x20)) AppendMd5List(bytes, stored, storedSize, md5Chunk);
  System_Karvel::MemoryBuffer buffer;
  if (!buffer.Resize(static_cast<uint32_t>(bytes.size()))) return 0;
  if (!bytes.empty()) std::memcpy(buffer.Data(), bytes.data(), bytes.size());
  HSFILERecord* archiveFile = nullptr;
  System_Karvel::CreateMemoryFile(&archiveFile, &buffer);
  if (!archiveFile) return 0;

  auto* archive = Tarnwick::Memory::NewZerofill<System_SFile::ARCHIVEREC>();
  archive->priority = 1;
  archive->subpriority = System_SFile::NextSubpriority();
  archive->options.sectorSize = sectorSize;
  archive->header.md5ChunkSize = md5Chunk;
  archive->archiveFile.reset(archiveFile);
  std::strcpy(archive->name, "fuzz.kvl");
  if (!System_KVLGlobals::GetArchiveTable().Add(archive)) {
    Tarnwick::Memory::DeleteZerofill(archive);
    return 0;
  }

  BLOCKENTRY entry{};
  entry.storedSize = storedSize;
  entry.fileSize = fileSize;
  entry.flags = Flags(flagBits);
  const uint32_t openFlags = (flagBits & 0x40) ? System_Karvel::kOpenRaw : 0;
  const char* name = "Dir\\fuzzed.bin";
  auto* record = new (name, archive, &entry, openFlags) Tarnwick::Karvel::KvlHandleRecord();
  if (record) {
    record->archive = archive;
    record->stack = System_Karvel::FindIOStackManager(System_Karvel::kStackKarvel | System_Karvel::kStackChecksum);
    System_Karvel::KvlParams open;
    open.operation = &Tarnwick::Karvel::Kvlsystem::open;
    open.name = name;
    open.openFlags = openFlags;
    open.blockEntry = &entry;
    open.blockIndex = System_SFile::kNoBlockIndex;
    if (!System_Karvel::CallStack(record, &open)) {
      delete record;
    } else {
      HSFILERecord file(record);
      if (!md5Chunk || System_Karvel::PrepareHandleForMD5Verification(record, static_cast<int>(md5Chunk), 0, nullptr)) {
        const uint32_t whole = static_cast<uint32_t>(std::min<uint64_t>(fileSize, 1u << 20));
        ReadPiece(file, 0, whole);
        for (int i = 5; i < 8; ++i) {
          const int64_t offset = static_cast<int64_t>(fileSize * data[i] / 256);
          ReadPiece(file, offset, sectorSize + data[i]);
          ReadPiece(file, offset, 3);
        }
        int64_t spanOffset = static_cast<int64_t>(fileSize / 3);
        int spanLength = static_cast<int>(sectorSize * 2);
        file.GetPhysicalAddressSpan(&spanOffset, &spanLength, (flagBits & 0x80) != 0);
      }
    }
  }
  archive->RemoveInternalArchiveRef();
  return 0;
}
