// The MD5-block layer (see MD5VerifyLayer.h): checks every read of a file's
// stored bytes against its MD5 list and computes the list as the file is
// written.
#include "Packages/Karvel/Layers/MD5VerifyLayer.h"

#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/LayerTables.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace System_Karvel {

namespace {

using Tarnwick::Util::Digest;
using Tarnwick::Util::MD5;

// Upper limit on repair tries for one failing chunk in a single ValidateBlock call; without an
// error handler there are no tries at all.
constexpr int kRepairAttempts = 3;
constexpr uint32_t kDigestBytes = 16;

// Tells whether an entry still holds the invalid digest, meaning no hash is known for that chunk.
// ValidateBlock accepts such a chunk only in writing mode.
bool IsUnknown(const uint8_t* entry) {
  return std::memcmp(entry, Digest<16>::k_invalid.bytes, kDigestBytes) == 0;
}

bool Matches(const uint8_t* data, uint32_t amount, const uint8_t* entry) {
  Digest<16> digest;
  MD5::Hash(digest, data, amount);
  return std::memcmp(digest.bytes, entry, kDigestBytes) == 0;
}

}  // namespace

// ---- Set-up ----------------------------------------------------------------------------

bool MD5VerifyData::Initialize(int32_t chunkSize, int64_t length, bool forWriting) {
  // In writing mode the entries are created here, cleared, so that each write can fill in its own.
  // For reading the list stays empty, and InitializeMD5Buffer() loads it from the file at the
  // first read.
  if (chunkSize <= 0 || length < 0) return false;
  blockSize = chunkSize;
  dataLength = length;
  writing = forWriting;
  if (!UpdateBlockCount()) return false;
  if (writing && blockCount > 0) {
    if (!md5List.Resize(kDigestBytes * blockCount)) return false;
    std::memset(md5List.Data(), 0, md5List.Count());
  }
  return true;
}

bool MD5VerifyData::UpdateBlockCount() {
  // Rounds up, so a short last chunk gets an entry too: 14 bytes in chunks of 4 give (14 + 3) / 4
  // = 4. The limit below keeps 16 * blockCount within 32 bits, which the later list size
  // calculations rely on.
  const uint64_t count = (static_cast<uint64_t>(dataLength) + blockSize - 1) / blockSize;
  // The list is one buffer of 16 bytes a chunk.
  if (count > UINT32_MAX / kDigestBytes) return false;
  blockCount = static_cast<uint32_t>(count);
  return true;
}

bool MD5VerifyData::SetFrequency(int32_t size) {
  // The chunk size is fixed once the list has entries, because each entry is the hash of one chunk
  // of the old size.
  if (md5List.Count() > 0 || size <= 0) return false;
  blockSize = size;
  return UpdateBlockCount();
}

bool MD5VerifyData::SetLength(int64_t length) {
  // A loaded list was found at the old data length and belongs to it, so a reader cannot change
  // the length afterwards. A writer can, since its list grows with the data.
  if ((md5List.Count() > 0 && !writing) || length < 0) return false;
  dataLength = length;
  return UpdateBlockCount();
}

// An empty list is what makes InitializeMD5Buffer() read it from the file again.
void MD5VerifyData::InvalidateMD5Buffer() { md5List.Resize(0); }

int64_t MD5VerifyData::GetAlignedOffset(int64_t offset) const { return offset - offset % blockSize; }

void MD5VerifyData::AlignPhysicalSpan(int64_t& offset, int32_t& length) const {
  // Widens the span to whole chunks, since a chunk can only be checked complete, but not past the
  // data. With chunks of 4 and 14 bytes of data, offset 9 and length 4 become offset 8 and length
  // 6: the end 13 rounds up to 16 and is cut to 14. A negative length counts as zero.
  const int64_t start = GetAlignedOffset(offset);
  const int64_t end = offset + std::max(length, 0);
  const int64_t roundedEnd = std::min((end + blockSize - 1) / blockSize * blockSize, dataLength);
  offset = start;
  length = static_cast<int32_t>(std::max<int64_t>(roundedEnd - start, 0));
}

uint32_t MD5VerifyData::LastBlockLength() const {
  // A remainder of zero means the last chunk is a full one: with chunks of 4, 14 bytes of data
  // give 2 and 12 bytes give 4.
  const uint32_t rest = static_cast<uint32_t>(dataLength % blockSize);
  return rest ? rest : static_cast<uint32_t>(blockSize);
}

bool MD5VerifyData::Read(void* buffer, int64_t offset, int64_t count) {
  if (count == 0) return true;
  // Needs `handle` to be set, and takes offsets relative to the start of the file's data. A short
  // read counts as a failure, because a partly filled chunk could not be hashed correctly.
  if (count < 0 || count > INT32_MAX || !handle->dataRead) return false;
  int read = static_cast<int>(count);
  return handle->dataRead(handle->ioHandler, buffer, offset, &read) && read == count;
}

bool MD5VerifyData::Write(const void* buffer, int64_t offset, int64_t count) {
  if (count == 0) return true;
  if (count < 0 || count > INT32_MAX || !handle->dataWrite) return false;
  return handle->dataWrite(handle->ioHandler, buffer, offset, static_cast<int>(count));
}

// ---- Classifying and checking ----------------------------------------------------------

MD5VerifyData::IoOperationType MD5VerifyData::PrepareWorkBuffer(int64_t offset) {
  // Classifies the request and sets the flags that the single and multiple paths depend on. An
  // offset equal to the data length passes this test, so that a write can append.
  if (offset < 0 || offset > dataLength) return kInvalid;
  const int64_t end = offset + requestSize;
  // No entry covers bytes past the data, so a read cannot reach them.
  if (!writing && end > dataLength) return kInvalid;
  // Returns before the three flags are set, so they may still describe an earlier request. The
  // full-read paths must therefore work from `requestSize` alone.
  if (offset == 0 && requestSize == dataLength) return kFullRead;
  unalignedStart = offset % blockSize != 0;
  partialLastBlock = false;
  unalignedEnd = false;
  // The request reaches into a short last chunk, whose end is the end of the data and not a
  // multiple of the chunk size. With chunks of 4 and 14 bytes of data that chunk starts at 12: an
  // end at 14 counts as aligned, an end at 13 does not.
  if (dataLength % blockSize != 0 && end > int64_t{blockCount - 1} * blockSize) {
    partialLastBlock = true;
    unalignedEnd = end != dataLength;
  } else {
    unalignedEnd = end % blockSize != 0;
  }
  if (work.Count() < static_cast<uint32_t>(blockSize) && !work.Resize(static_cast<uint32_t>(blockSize)))
    return kInvalid;
  // Compares the chunks of the first and the last byte. Using `end` itself would be wrong for a
  // request that stops on a boundary: bytes 4 to 7 have end 8, which already belongs to the next
  // chunk.
  return offset / blockSize == (end - 1) / blockSize ? kSingle : kMultiple;
}

bool MD5VerifyData::ValidateBlock(uint8_t* data, uint32_t block, uint32_t amount, bool* repaired) {
  *repaired = false;
  // The list can be shorter than the chunk count, for example empty after a failed load, so both
  // are checked before an entry is touched.
  if (block >= blockCount || md5List.Count() < kDigestBytes * (block + 1)) return false;
  const uint8_t* expected = Entry(block);
  // While writing, a chunk may have been given an entry but no hash yet, and there is nothing to
  // compare it with.
  if (writing && IsUnknown(expected)) return true;
  if (Matches(data, amount, expected)) return true;

  Tarnwick::Karvel::KvlErrorHandler* handler = handle ? handle->errorHandler : nullptr;
  bool ok = false;
  // The handler may change `data` in place, so its success is not taken on trust: the hash is
  // computed again, and only a match ends the loop. `repaired` tells the caller that bytes it
  // holds elsewhere, such as in the request, must be copied again from `data`. An error record is
  // pushed for each attempt, also for the one that succeeds.
  for (int attempt = 1; handler && attempt <= kRepairAttempts && !ok; ++attempt) {
    if (handler->HandleMD5BlockError(handle, data, dataLength, block, blockSize, amount, Entry(block))) {
      ok = Matches(data, amount, Entry(block));
      *repaired = ok;
    }
    System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s - ValidateBlock fail %d %d %d %d", "ValidateBlock",
                            static_cast<int>(block), static_cast<int>(amount), attempt, ok ? 1 : 0);
  }
  return ok;
}

bool MD5VerifyData::ValidateAlignedBlocks(uint8_t* data, uint32_t first, int64_t bytes) {
  bool repaired;
  // Checks whole chunks only and ignores a remainder, which the caller must check itself.
  // `repaired` is not needed here, because the callers pass the request buffer and a repair lands
  // directly in it.
  for (int64_t done = 0; done + blockSize <= bytes; done += blockSize, ++first)
    if (!ValidateBlock(data + done, first, static_cast<uint32_t>(blockSize), &repaired)) return false;
  return true;
}

bool MD5VerifyData::ValidateLastBlock(uint8_t* data, bool* repaired) {
  // The test for zero chunks comes first, as `blockCount - 1` would otherwise wrap around.
  return blockCount > 0 && ValidateBlock(data, blockCount - 1, LastBlockLength(), repaired);
}

// ---- Reading ---------------------------------------------------------------------------

bool MD5VerifyData::InitializeMD5Buffer() {
  // Loads the list for reading. It lies directly behind the data, 16 bytes a chunk: 14 bytes of
  // data in chunks of 4 have 64 bytes of list starting at offset 14.
  if (md5List.Count() > 0 || blockCount == 0) return true;
  const int64_t bytes = int64_t{kDigestBytes} * blockCount;
  if (!md5List.Resize(static_cast<uint32_t>(bytes))) return false;
  if (Read(md5List.Data(), dataLength, bytes)) return true;
  // A list left at full size after a failed read would look loaded to the test at the top.
  InvalidateMD5Buffer();
  return false;
}

bool MD5VerifyData::ReadAndValidate(int64_t offset, KvlHandleRecord* record) {
  handle = record;
  if (requestSize == 0) return true;
  const IoOperationType type = PrepareWorkBuffer(offset);
  // An invalid request skips the read but still goes on to ValidateRead, which pushes the error
  // record. A failed read returns here, before the list is loaded.
  if (type != kInvalid && !ReadData(offset, type)) return false;
  return ValidateRead(type, offset);
}

bool MD5VerifyData::ReadData(int64_t offset, IoOperationType type) {
  switch (type) {
    case kFullRead: return ReadRequested(offset);
    case kSingle: return ReadSingleBlock(offset);
    case kMultiple: return ReadMultipleBlocks(offset);
    case kInvalid: break;
  }
  return false;
}

bool MD5VerifyData::ReadRequested(int64_t offset) { return Read(request, offset, requestSize); }

bool MD5VerifyData::ReadSingleBlock(int64_t offset) {
  // Reads the complete chunk into the work buffer, however little of it was requested, since the
  // entry covers all of it. ValidateSingleBlock later hands out the requested part.
  const int64_t start = GetAlignedOffset(offset);
  return Read(work.Data(), start, partialLastBlock ? LastBlockLength() : blockSize);
}

bool MD5VerifyData::ReadMultipleBlocks(int64_t offset) {
  // Reads the request straight into the caller's buffer and assembles only the cut chunks at its
  // two ends in the work buffer. With chunks of 4 and 14 bytes of data, a read of 11 bytes at 2
  // fetches bytes 0 to 1 for the head chunk, 2 to 12 for the caller and 13 for the tail chunk.
  const int64_t B = blockSize;
  const int64_t h = offset % B;
  const int64_t end = offset + requestSize;
  if (unalignedStart && !Read(work.Data(), offset - h, h)) return false;
  if (!Read(request, offset, requestSize)) return false;
  if (unalignedStart) std::memcpy(work.Data() + h, request, static_cast<size_t>(B - h));
  if (unalignedEnd) {
    // With both ends cut, the head stays in the first half of the work buffer and the tail goes
    // into the second. The growth must keep the head already assembled, and `tail` is taken only
    // afterwards because the buffer may move.
    if (unalignedStart && work.Count() < 2 * B && !work.Resize(static_cast<uint32_t>(2 * B))) return false;
    uint8_t* tail = work.Data() + (unalignedStart ? B : 0);
    // `r` is the number of tail chunk bytes the request already holds. Only the rest is read from
    // the file: in the example r is 1 and the chunk length 2, so one byte is read.
    const int64_t r = end % B;
    const int64_t length = partialLastBlock ? LastBlockLength() : B;
    if (!Read(tail + r, end, length - r)) return false;
    std::memcpy(tail, request + requestSize - r, static_cast<size_t>(r));
  }
  return true;
}

bool MD5VerifyData::ValidateRead(IoOperationType type, int64_t offset) {
  bool ok = false;
  // An invalid range, a list that cannot be loaded and a chunk that fails its check all end in the
  // same error record below.
  if (type != kInvalid && InitializeMD5Buffer()) {
    switch (type) {
      case kFullRead: ok = ValidateFullRead(); break;
      case kSingle: ok = ValidateSingleBlock(offset); break;
      case kMultiple: ok = ValidateMultipleBlocks(offset); break;
      case kInvalid: break;
    }
  }
  if (ok) return true;
  System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead",
                          static_cast<int>(type), static_cast<long long>(offset));
  InvalidateMD5Buffer();  // the next read loads it again
  return false;
}

bool MD5VerifyData::ValidateFullRead() {
  // The request is the whole data, so every chunk is hashed where it lies. For 14 bytes in chunks
  // of 4, three whole chunks are checked, then the last 2 bytes against the final entry.
  const int64_t tail = requestSize % blockSize;
  if (!ValidateAlignedBlocks(request, 0, requestSize - tail)) return false;
  bool repaired;
  return tail == 0 || ValidateLastBlock(request + (requestSize - tail), &repaired);
}

bool MD5VerifyData::ValidateSingleBlock(int64_t offset) {
  bool repaired;
  const bool ok = partialLastBlock ? ValidateLastBlock(work.Data(), &repaired)
                                   : ValidateBlock(work.Data(), static_cast<uint32_t>(offset / blockSize),
                                                   static_cast<uint32_t>(blockSize), &repaired);
  // The caller's buffer is filled only after the check passed. The other two read paths have
  // already written to it by then, so after a failed read its contents must not be used.
  if (ok) std::memcpy(request, work.Data() + offset % blockSize, static_cast<size_t>(requestSize));
  return ok;
}

bool MD5VerifyData::ValidateMultipleBlocks(int64_t offset) {
  // Follows the layout left by ReadMultipleBlocks. For 11 bytes at 2, with chunks of 4 and 14
  // bytes of data, chunk 0 is checked in the work buffer, chunks 1 and 2 in the request from
  // position 2, and chunk 3 in the second half of the work buffer.
  const int64_t B = blockSize;
  const int64_t end = offset + requestSize;
  bool repaired = false;
  int64_t inRequest = 0;  // where the next whole chunk lies in the request
  uint32_t block = static_cast<uint32_t>(offset / B);
  if (unalignedStart) {
    const int64_t h = offset % B;
    if (!ValidateBlock(work.Data(), block, static_cast<uint32_t>(B), &repaired)) return false;
    // The request holds its own copy of these bytes, read before the repair, so the repaired ones
    // must replace them.
    if (repaired) std::memcpy(request, work.Data() + h, static_cast<size_t>(B - h));
    inRequest = B - h;
    ++block;
  }
  // The whole chunks in the request end where the tail chunk starts.
  int64_t wholeEnd = end;
  if (unalignedEnd) wholeEnd = (end - 1) / B * B;
  else if (partialLastBlock) wholeEnd = int64_t{blockCount - 1} * B;
  if (!ValidateAlignedBlocks(request + inRequest, block, wholeEnd - (offset + inRequest))) return false;

  uint8_t* tail = work.Data() + (unalignedStart ? B : 0);
  if (!partialLastBlock) {
    if (!unalignedEnd) return true;
    if (!ValidateBlock(tail, static_cast<uint32_t>((end - 1) / B), static_cast<uint32_t>(B), &repaired))
      return false;
    const int64_t r = end % B;
    if (repaired) std::memcpy(request + requestSize - r, tail, static_cast<size_t>(r));
    return true;
  }
  // The request runs to the end of the data, so the short last chunk is complete in it and is
  // checked there, not in the work buffer.
  if (!unalignedEnd) return ValidateLastBlock(request + (wholeEnd - offset), &repaired);
  if (!ValidateLastBlock(tail, &repaired)) return false;
  const int64_t r = std::min(end, dataLength) % B;
  if (repaired) std::memcpy(request + requestSize - r, tail, static_cast<size_t>(r));
  return true;
}

// ---- Writing ---------------------------------------------------------------------------

bool MD5VerifyData::InitializeMD5Buffer(int64_t offset, int32_t size) {
  // Makes sure every chunk the write touches has an entry. With chunks of 4, growing the data from
  // 8 to 14 bytes takes the list from 32 to 64 bytes, and only the new 32 are cleared.
  const int64_t end = offset + size;
  if (end <= dataLength && md5List.Count() > 0) return true;
  // The data only grows: bytes written earlier keep their entries.
  dataLength = std::max(dataLength, end);
  if (!UpdateBlockCount()) return false;
  const uint32_t had = md5List.Count();
  const uint32_t needed = kDigestBytes * blockCount;
  // The data grew within its last chunk, so no further entry is needed.
  if (needed <= had) return true;
  if (!md5List.Resize(needed)) return false;
  std::memset(md5List.Data() + had, 0, needed - had);
  return true;
}

void MD5VerifyData::Hash(const uint8_t* data, uint32_t length, uint32_t block) {
  if (block >= blockCount) return;
  MD5::Hash(*reinterpret_cast<Digest<16>*>(Entry(block)), data, length);
}

void MD5VerifyData::ComputeMD5s(const uint8_t* data, int64_t offset, int64_t size) {
  // `offset` must lie on a chunk boundary, or the hashes would not line up with the entries. The
  // last piece may be shorter than a chunk.
  uint32_t block = static_cast<uint32_t>(offset / blockSize);
  for (int64_t done = 0; done < size; done += blockSize, ++block)
    Hash(data + done, static_cast<uint32_t>(std::min<int64_t>(blockSize, size - done)), block);
}

uint32_t MD5VerifyData::HashedLength(int64_t chunkStart, int64_t end) const {
  // Gives the number of bytes in the chunk once the write ending at `end` is done; `writtenExtent`
  // is still the old value here. With chunks of 100, data length 250 and 220 bytes written, a
  // write ending at 230 gives 30 for the chunk at 200. One ending at 210 gives 20, as the bytes up
  // to 220 still count.
  const bool last = chunkStart / blockSize == int64_t{blockCount} - 1;
  int64_t length = last && partialLastBlock ? LastBlockLength() : blockSize;
  // Bytes past what has been written are not part of the file yet.
  if (chunkStart + length > writtenExtent) length = std::min(length, std::max(writtenExtent, end) - chunkStart);
  return static_cast<uint32_t>(length);
}

bool MD5VerifyData::ValidateExistingBlock(int64_t chunkStart) {
  // Loads what the chunk holds so far and checks it before new bytes are merged in. Otherwise
  // damaged old bytes would be hashed into the new entry and pass as valid from then on.
  std::memset(work.Data(), 0, static_cast<size_t>(blockSize));
  const int64_t n = std::min<int64_t>(blockSize, writtenExtent - chunkStart);
  // Nothing of this chunk has been written yet, so the zeros in the work buffer stand for it.
  if (n <= 0) return true;
  bool repaired;
  return Read(work.Data(), chunkStart, n) &&
         ValidateBlock(work.Data(), static_cast<uint32_t>(chunkStart / blockSize), static_cast<uint32_t>(n),
                       &repaired);
}

bool MD5VerifyData::MD5Requested(int64_t offset) {
  ComputeMD5s(request, offset, requestSize);
  return true;
}

bool MD5VerifyData::MD5SingleBlock(int64_t offset) {
  const uint32_t block = static_cast<uint32_t>(offset / blockSize);
  // The request covers the chunk completely, so its old contents are not needed.
  if (!unalignedStart && !unalignedEnd) {
    Hash(request, static_cast<uint32_t>(requestSize), block);
    return true;
  }
  const int64_t chunkStart = GetAlignedOffset(offset);
  if (!ValidateExistingBlock(chunkStart)) return false;
  std::memcpy(work.Data() + (offset - chunkStart), request, static_cast<size_t>(requestSize));
  Hash(work.Data(), HashedLength(chunkStart, offset + requestSize), block);
  return true;
}

bool MD5VerifyData::MD5MultipleBlocks(int64_t offset) {
  const int64_t B = blockSize;
  const int64_t end = offset + requestSize;
  int64_t done = 0;
  uint32_t block = static_cast<uint32_t>(offset / B);
  if (unalignedStart) {
    // The request runs on into the next chunk, so the merged head chunk is full and is hashed at
    // its whole size.
    const int64_t h = offset % B;
    if (!ValidateExistingBlock(offset - h)) return false;
    std::memcpy(work.Data() + h, request, static_cast<size_t>(B - h));
    Hash(work.Data(), static_cast<uint32_t>(B), block++);
    done = B - h;
  }
  for (; requestSize - done >= B; done += B) Hash(request + done, static_cast<uint32_t>(B), block++);
  const int64_t rest = requestSize - done;
  if (rest == 0) return true;
  if (!unalignedEnd) {
    // The data's last, shorter chunk, whole in the request.
    Hash(request + done, static_cast<uint32_t>(rest), block);
    return true;
  }
  const int64_t tailStart = offset + done;
  // The head chunk is already hashed by now, so the tail can reuse the same work buffer; one chunk
  // of space is enough here, unlike in ReadMultipleBlocks.
  if (!ValidateExistingBlock(tailStart)) return false;
  std::memcpy(work.Data(), request + done, static_cast<size_t>(rest));
  Hash(work.Data(), HashedLength(tailStart, end), block);
  return true;
}

bool MD5VerifyData::MD5Data(int64_t offset, IoOperationType type) {
  // Updates entries only; MD5AndWrite writes the data itself afterwards.
  switch (type) {
    case kFullRead: return MD5Requested(offset);
    case kSingle: return MD5SingleBlock(offset);
    case kMultiple: return MD5MultipleBlocks(offset);
    case kInvalid: break;
  }
  return false;
}

bool MD5VerifyData::MD5AndWrite(int64_t offset, int32_t size, KvlHandleRecord* record) {
  handle = record;
  // Must be set before the steps below: it lets the list grow and lets chunks without a hash pass
  // ValidateBlock.
  writing = true;
  if (size < 0 || offset < 0 || !InitializeMD5Buffer(offset, size)) return false;
  if (size == 0) return true;

  // A write beyond what has been written first fills the gap with zeros,
  // hashed as if the caller had written them, so every chunk of the file
  // has its entry.
  if (offset > writtenExtent) {
    // The hashing methods take their input from `request` and `requestSize`, so the zero pieces
    // borrow both. They are restored before a failure is reported.
    uint8_t* const caller = request;
    const int32_t callerSize = requestSize;
    Tarnwick::Util::Buffer<0, uint8_t> zeros(static_cast<uint32_t>(blockSize));
    if (zeros.Count() != static_cast<uint32_t>(blockSize)) return false;
    std::memset(zeros.Data(), 0, zeros.Count());
    bool ok = true;
    // With chunks of 4, 3 bytes written and a write at 10, the pieces are 1, 4 and 2 bytes long.
    // The extent advances after each one, because the next piece is classified and hashed from it.
    while (ok && writtenExtent < offset) {
      request = zeros.Data();
      // A piece never crosses a chunk boundary.
      requestSize = static_cast<int32_t>(
          std::min<int64_t>(offset - writtenExtent, blockSize - writtenExtent % blockSize));
      const IoOperationType type = PrepareWorkBuffer(writtenExtent);
      ok = type != kInvalid && MD5Data(writtenExtent, type) && Write(request, writtenExtent, requestSize);
      if (ok) writtenExtent += requestSize;
    }
    request = caller;
    requestSize = callerSize;
    if (!ok) return false;
  }

  // Classified only now, since filling a gap leaves the flags of its last piece behind. Hashing
  // comes before writing: a partly covered chunk is read back and compared with its old entry,
  // which would no longer match once the new bytes were in the file.
  const IoOperationType type = PrepareWorkBuffer(offset);
  if (type == kInvalid || !MD5Data(offset, type) || !Write(request, offset, size)) return false;
  writtenExtent = std::max(writtenExtent, offset + size);
  return true;
}

bool MD5VerifyData::WriteMD5Buffer() {
  if (!writing || md5List.Count() == 0) return true;
  // Counts chunks from what was really written, not from the announced length: 9 bytes in chunks
  // of 4 give 3 entries, 48 bytes, placed directly behind the data.
  const int64_t bytes = kDigestBytes * ((writtenExtent + blockSize - 1) / blockSize);
  if (bytes > md5List.Count()) return false;
  return Write(md5List.Data(), writtenExtent, bytes);
}

// ---- The layer -------------------------------------------------------------------------

namespace {

// Every request starts at an archive-file position: the handle's I/O handler
// reads from the file's data position, and the layer works relative to it.
int64_t Enter(MD5VerifyData* state, KvlHandleRecord* record, KvlParams* params) {
  state->handle = record;
  if (record->ioHandler) record->ioHandler->baseOffset = state->baseOffset;
  // The request is kept in the shared state, so two reads or writes on one handle must not
  // overlap. The lock layer, where the stack has it, lies above this one and keeps them apart.
  state->request = static_cast<uint8_t*>(params->buffer);
  state->requestSize = params->count;
  return params->offset - state->baseOffset;
}

bool md5verify_open(Kvlsystem*, KvlParams* params) {
  // Creates the checking state and passes nothing down; the data itself moves through the handle's
  // `dataRead` and `dataWrite` functions. `count` carries the chunk size here.
  KvlHandleRecord* record = params->handle;
  const BLOCKENTRY* entry = params->blockEntry;
  // The hashes cover the bytes as stored, so the stored size counts, with the file size used when
  // that is zero. Without a block entry the length starts at zero and grows with the writes.
  const int64_t length =
      entry ? static_cast<int64_t>(entry->storedSize ? entry->storedSize : entry->fileSize) : 0;
  // Without its state every read would pass unchecked: the open fails.
  auto* state = new (std::nothrow) MD5VerifyData();
  if (!state || !state->Initialize(params->count, length, (params->openFlags & kOpenWrite) != 0)) {
    delete state;
    System_SFile::PushError(System_SFile::kErrorFileInvalid, "%s - fail to set up MD5 state %d %lld",
                            "md5verify_open", params->count, static_cast<long long>(length));
    return false;
  }
  state->handle = record;
  record->md5 = state;
  return true;
}

bool md5verify_close(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  bool result = true;
  if (MD5VerifyData* state = record->md5) {
    state->handle = record;
    // The list must be written while the I/O handler still exists, and at the right base, as a
    // close does not go through Enter. A failed write is reported in the result, but everything is
    // freed all the same.
    if (record->ioHandler) record->ioHandler->baseOffset = state->baseOffset;
    result = state->WriteMD5Buffer();
    delete state;
    record->md5 = nullptr;
  }
  // The record's two handlers are freed here even if no checking state was ever attached.
  delete record->ioHandler;
  record->ioHandler = nullptr;
  delete record->errorHandler;
  record->errorHandler = nullptr;
  return result;
}

bool md5verify_read(Kvlsystem* self, KvlParams* params) {
  MD5VerifyData* state = params->handle->md5;
  // Bit 0 of the flags word passes a read down unchecked.
  if (!state || (params->openFlags & 1)) return PassDown(self, params);
  const int64_t offset = Enter(state, params->handle, params);
  return state->ReadAndValidate(offset, params->handle);
}

bool md5verify_write(Kvlsystem* self, KvlParams* params) {
  // Unlike a read, a write has no flag to skip the hashing; it passes down only when the handle
  // has no state.
  MD5VerifyData* state = params->handle->md5;
  if (!state) return PassDown(self, params);
  const int64_t offset = Enter(state, params->handle, params);
  return state->MD5AndWrite(offset, params->count, params->handle);
}

bool md5verify_getphysicalspan(Kvlsystem* self, KvlParams* params) {
  MD5VerifyData* state = params->handle->md5;
  if (!state) return PassDown(self, params);
  // Answers the span here without asking the layers below, so that a caller fetches whole chunks.
  state->AlignPhysicalSpan(params->offset, params->count);
  return true;
}

}  // namespace

// The slots left null are filled from the layer below when the table is pushed, so those
// operations bypass this layer.
const Kvlsystem s_md5verifystack = {
    .bits = kLayerMD5Verify,
    .lower = nullptr,
    .open = md5verify_open,
    .close = md5verify_close,
    .read = md5verify_read,
    .write = md5verify_write,
    .flush = nullptr,
    .getfilesize = nullptr,
    .setfilesize = nullptr,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = md5verify_getphysicalspan,
};

}  // namespace System_Karvel
