// Tarnwick::Karvel::KvlErrorHandler — what the layers of an open file call
// at their fixed points of failure.
//
// Every file opened inside an archive owns one handler, built in its handle
// record's block when the file is opened; an MD5-verification handle owns one
// of its own. A layer that meets a failure it cannot fix asks its handler:
// false makes the failure final; true tells the layer that the bytes in its
// buffer have been put right and it may go on.
//
// Which handler a file gets: one for a standalone repair when opened with
// kFileStandaloneRepair; else, in an archive with MD5 chunks and with repair
// on demand switched on, the repair-on-demand handler; else this base
// handler, which repairs nothing. Its refusals leave error
// 104 (category 4) on the thread's error stack, "'<operation>' error handler
// disabled for '<file>'.", where <file> is "<archive name> # <file name>" for
// a file of an archive, the file's name alone otherwise, and
// "<invalid handle>" without a record. Handlers with repair derive from it
// and override the operations they repair. A handler has no state; it is
// called on the thread that performs the failing operation.
#pragma once

#include "Tarnwick/Util/Digest.h"

#include <cstdint>
#include <vector>

class HSFILERecord;

namespace Tarnwick::Karvel {

struct KvlHandleRecord;

class KvlErrorHandler {
 public:
  KvlErrorHandler() = default;
  KvlErrorHandler(const KvlErrorHandler&) = delete;
  KvlErrorHandler& operator=(const KvlErrorHandler&) = delete;
  virtual ~KvlErrorHandler() = default;

  // The sector offset table could not be read and the archive file is
  // streamed; true: go on with the table now in the buffer.
  virtual bool HandleInitSectorTableError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset, uint32_t length);
  // The sector checksum table failed to validate, read or decompress.
  virtual bool HandleReadChecksumError(KvlHandleRecord* file);
  // One sector failed to decrypt, verify or decompress; true: go on with the
  // remaining sectors (the read still fails). The base answers false and
  // leaves no error entry.
  virtual bool HandleDecompressSectorError(uint32_t sector);
  // A data read of the archive file layer failed; the read fails either way.
  virtual bool HandleReadKVLFileError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset, uint32_t* length);
  // A data write failed; the write fails either way.
  virtual bool HandleWriteFileError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset);
  // A chunk's MD5 does not match its entry; true: the layer hashes the
  // buffer again and compares it with the entry again.
  virtual bool HandleMD5BlockError(KvlHandleRecord* file, uint8_t* buffer, int64_t md5ListOffset, uint32_t block,
                                   int32_t blockSize, uint32_t amount, uint8_t* md5Entry);
  // The raw read of a file's data failed and the archive file is not
  // streamed; true: the read succeeds with the buffer as refilled.
  virtual bool HandleNonStreamableFileError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset,
                                            uint32_t length);
  // The sectors reported as bad so far; false (and `out` untouched) for a
  // handler that keeps no list.
  virtual bool GetBadSectorList(std::vector<uint32_t>& out);
};

// The handler of files in archives with MD5 chunks (unless repair on demand
// is switched off, SFileDisableRepairOnDemand): it repairs damage of bytes
// that lie in streaming storage (Tarnwick/Streaming.h) by making the
// damaged range remote, so it is fetched again, and reading it again. What
// it does goes to the repair log and the report callbacks (Tarnwick/
// Repair.h). It repairs:
//   an MD5 block that does not match: the block and its MD5 entry are made
//     remote and read again into the caller's buffers; the MD5 layer then
//     hashes again (at most three times per block);
//   a failed raw read of a file whose archive is not streamed but is a cache
//     (opened writable or as a cache): the damaged copy is deleted from the
//     cache and the bytes are read from the next copy of the name (".wav"
//     files are deleted and not read again); in any other archive nothing
//     is deleted and the read fails;
// and declines a sector table that cannot be read (an archive with MD5
// chunks repairs that damage one level lower, in its MD5 blocks). Every
// other failure it refuses as the base handler does.
//
// Its static entries serve damage found before any file is open; each
// takes the archive file's own handle, its offsets relative to the archive
// start. True means the bytes in the buffer (or, for the header window, in
// the file) have been put right. Each is a no-op answering false when the
// archive file is not streamed with a backing store (the repair log then
// says it is read-only).
class KvlRepairOnDemandErrorHandler : public KvlErrorHandler {
 public:
  bool HandleInitSectorTableError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset, uint32_t length) override;
  bool HandleMD5BlockError(KvlHandleRecord* file, uint8_t* buffer, int64_t md5ListOffset, uint32_t block,
                           int32_t blockSize, uint32_t amount, uint8_t* md5Entry) override;
  bool HandleNonStreamableFileError(KvlHandleRecord* file, uint8_t* buffer, int64_t offset, uint32_t length) override;

  // A table read from the archive does not match its recorded MD5: the
  // range is made remote once and read again up to three times.
  static bool HandleLoadAndVerify(HSFILERecord* archiveFile, uint8_t* buffer, int64_t offset, uint32_t length,
                                  const Util::Digest<16>& expected);
  // A version-3 header fails its MD5 check (`length` at least 208); on true
  // the buffer holds a verified header.
  static bool HandleKVLHeaderV3Error(HSFILERecord* archiveFile, uint8_t* buffer, int64_t offset, uint32_t length);
  // The header window (at least 32 bytes) holds no usable header; on true
  // the opener reads the window again.
  static bool HandleKVLHeaderError(HSFILERecord* archiveFile, int64_t offset, uint32_t length);
};

// The handler of files opened for a standalone repair (kFileStandaloneRepair):
// it repairs nothing but lists, in the order they failed and duplicates
// kept, every sector that failed to decrypt, verify or decompress, and lets
// the read go on with the remaining sectors (the read still fails). The
// list lives as long as its handle.
class KvlStandaloneRepairErrorHandler : public KvlErrorHandler {
 public:
  bool HandleDecompressSectorError(uint32_t sector) override;
  bool GetBadSectorList(std::vector<uint32_t>& out) override;

 private:
  std::vector<uint32_t> m_badSectors;
};

}  // namespace Tarnwick::Karvel
