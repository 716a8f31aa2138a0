// System_Karvel::MD5VerifyData — the MD5-block layer's state for one
// MD5-verification handle.
//
// In an archive with an MD5 chunk size B, every file's S stored bytes are
// followed by its MD5 list: N = ceil(S / B) digests, entry i over stored
// bytes [iB, min((i + 1)B, S)). A file's I/O handler reads and writes its
// stored bytes through a private handle whose stack holds this layer, so
// everything above (tables, cipher, decoding) sees only verified bytes.
//
// Requests reach the layer at archive-file positions; it subtracts the
// file's data position (the base offset) and works relative to the data.
// A read is checked chunk by chunk; the bytes of a partial head or tail
// chunk outside the request go to the work buffer, the request itself lands
// in the caller's buffer, and every byte is read once. A write hashes the
// chunks it completes (reading back and checking a chunk's earlier bytes
// first) and the list is written behind the data at close.
//
// Invariants: the list is loaded lazily, dropped after a failed check and
// loaded again by the next read; a read never reaches past S (no entry
// covers it); an entry of 16 zero bytes is "not known", accepted only while
// writing. The state belongs to one handle and has no lock of its own.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/Util/Buffer.h"

#include <cstdint>

namespace System_Karvel {

struct MD5VerifyData {
  enum IoOperationType : int {
    kInvalid = -1,  // offset outside the data
    kFullRead = 0,  // the whole data at once
    kSingle = 1,    // first and last byte in one chunk
    kMultiple = 2,  // two chunks or more
  };

  Tarnwick::Util::Buffer<0, uint8_t> md5List;  // 16 bytes per chunk; empty until needed
  Tarnwick::Util::Buffer<0, uint8_t> work;     // one chunk, or two for a head and a tail
  uint8_t* request = nullptr;  // the caller's buffer of the current request
  int32_t requestSize = 0;
  int32_t blockSize = 0;       // B
  int64_t dataLength = 0;      // S
  uint32_t blockCount = 0;     // N
  int64_t baseOffset = 0;      // the file's data position in the archive file
  bool unalignedStart = false;
  bool unalignedEnd = false;   // ends inside a chunk, not at the end of the data
  bool partialLastBlock = false;
  KvlHandleRecord* handle = nullptr;
  bool writing = false;
  int64_t writtenExtent = 0;   // one past the highest byte written

  // False when B is not positive or the list of S bytes would not fit a
  // buffer.
  bool Initialize(int32_t chunkSize, int64_t length, bool forWriting);

  void SetBaseOffset(int64_t offset) { baseOffset = offset; }
  bool SetFrequency(int32_t size);
  bool SetLength(int64_t length);
  bool UpdateBlockCount();
  void InvalidateMD5Buffer();
  int64_t GetAlignedOffset(int64_t offset) const;
  void AlignPhysicalSpan(int64_t& offset, int32_t& length) const;

  // Reading (offsets relative to the data).
  bool ReadAndValidate(int64_t offset, KvlHandleRecord* record);
  IoOperationType PrepareWorkBuffer(int64_t offset);
  bool InitializeMD5Buffer();
  bool ReadData(int64_t offset, IoOperationType type);
  bool ReadRequested(int64_t offset);
  bool ReadSingleBlock(int64_t offset);
  bool ReadMultipleBlocks(int64_t offset);
  bool ValidateRead(IoOperationType type, int64_t offset);
  bool ValidateFullRead();
  bool ValidateSingleBlock(int64_t offset);
  bool ValidateMultipleBlocks(int64_t offset);
  // Checks `bytes` (whole chunks) of `data` from chunk `first` on.
  bool ValidateAlignedBlocks(uint8_t* data, uint32_t first, int64_t bytes);
  bool ValidateLastBlock(uint8_t* data, bool* repaired);
  bool ValidateBlock(uint8_t* data, uint32_t block, uint32_t amount, bool* repaired);

  // Writing.
  bool MD5AndWrite(int64_t offset, int32_t size, KvlHandleRecord* record);
  bool InitializeMD5Buffer(int64_t offset, int32_t size);
  bool MD5Data(int64_t offset, IoOperationType type);
  bool MD5Requested(int64_t offset);
  bool MD5SingleBlock(int64_t offset);
  bool MD5MultipleBlocks(int64_t offset);
  bool ValidateExistingBlock(int64_t chunkStart);
  void ComputeMD5s(const uint8_t* data, int64_t offset, int64_t size);
  bool WriteMD5Buffer();

 private:
  // Reads and writes of the data through the handle's I/O handler, which
  // succeed only when every byte moves.
  bool Read(void* buffer, int64_t offset, int64_t count);
  bool Write(const void* buffer, int64_t offset, int64_t count);
  uint32_t LastBlockLength() const;  // S mod B, or B
  uint8_t* Entry(uint32_t block) { return md5List.Data() + 16 * size_t{block}; }
  // The length of the chunk at `chunkStart` that a write hashes.
  uint32_t HashedLength(int64_t chunkStart, int64_t end) const;
  void Hash(const uint8_t* data, uint32_t length, uint32_t block);
};

}  // namespace System_Karvel
