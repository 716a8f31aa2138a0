// Tarnwick::Karvel::KvlErrorHandler — what the layers of an open file call
// at their fixed points of failure.
//
// Every file opened inside an archive owns one handler, built in its handle
// record's block when the file is opened; an MD5-verification handle owns one
// of its own. A layer that meets a failure it cannot fix asks its handler:
// false makes the failure final; true tells the layer that the bytes in its
// buffer have been put right and it may go on.
//
// This handler is the base of the engine's handlers and is the one in use
// when repair is switched off: it repairs nothing. Its refusals leave error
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

// The handler for archives in streaming storage, whose damaged bytes could be
// fetched again. Its static entries serve damage found before any file is
// open; each takes the archive file's own handle, and true would mean that
// the bytes in the buffer (or, for the header window, in the file) have been
// put right. Repair on demand is not part of the engine yet: every entry
// answers false, so a damaged header or table is never repaired, and a file
// of a streamed archive gets the base handler, which repairs nothing.
class KvlRepairOnDemandErrorHandler : public KvlErrorHandler {
 public:
  // A table read from the archive does not match its recorded MD5.
  static bool HandleLoadAndVerify(HSFILERecord* archiveFile, uint8_t* buffer, int64_t offset, uint32_t length,
                                  const Util::Digest<16>& expected);
  // A version-3 header fails its MD5 check; on true the buffer holds a
  // verified header.
  static bool HandleKVLHeaderV3Error(HSFILERecord* archiveFile, uint8_t* buffer, int64_t offset, uint32_t length);
  // The header window holds no usable header; on true the opener reads the
  // window again.
  static bool HandleKVLHeaderError(HSFILERecord* archiveFile, int64_t offset, uint32_t length);
};

}  // namespace Tarnwick::Karvel
