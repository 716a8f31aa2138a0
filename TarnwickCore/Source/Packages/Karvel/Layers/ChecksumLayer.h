// System_Karvel::ChecksumData and VerifyData — the states of the checksum
// and verify layers for one handle.
//
// The checksum layer follows a file from its first byte to its last with a
// running CRC-32 and/or MD5. For a file written into an archive it records
// both in the file's block entry when the last byte has passed; in the
// signature-check mode it instead compares the MD5 of a read file with the
// one registered for it and reports a mismatch. Reads that skip a little
// forward are bridged by reading the gap; a signature check that a close
// leaves unfinished is parked in the archive and taken up by the next open
// of the same file.
//
// Invariant: `position` leading bytes have been fed, each exactly once, in
// order; the finish runs when the position would reach the expected size.
//
// The verify layer reads back every chunk of 1 MiB that is written to a
// plain file and compares it, by Adler-32 from 0, with what was written. The
// cache layer above it makes every write whole, aligned chunks (only the
// file's last write may end inside a chunk).
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"

#include <cstdint>

namespace System_Karvel {

struct ChecksumData {
  using ChecksumFunction = void (*)(ChecksumData* state, const uint8_t* data, uint32_t length);
  using FinishFunction = bool (*)(ChecksumData* state, KvlHandleRecord* record);

  uint32_t crc = 0;
  Tarnwick::Util::MD5 md5;
  uint64_t position = 0;      // leading bytes checksummed
  uint64_t expectedSize = 0;  // the file size
  ChecksumFunction checksum = nullptr;  // null: the layer computes nothing
  FinishFunction finish = nullptr;
  bool writing = false;  // opened for writing: the close finishes a file that ended early

  void InitializeAsSigningCheck(KvlHandleRecord* record);
  void InitializeForCrcAndMd5();
  void InitializeForCrc();
  void InitializeForMd5();
  void ResetRollingChecksum();
  // For a file whose sums are computed elsewhere: the layer stops feeding
  // its own and finishes with the ones `GiveSums` hands in, which must come
  // before the write that reaches the file's end. Nothing for a state that
  // computes nothing.
  void TakeSumsFromElsewhere();
  // The running CRC-32 and MD5 (not yet finished) of the whole file.
  void GiveSums(uint32_t crc, const Tarnwick::Util::MD5& md5);

  // Bridges a read that starts a little beyond the position by reading the
  // gap through the layer below; true (and nothing read) when the gap is too
  // wide to bridge.
  bool AdvanceChecksum(Kvlsystem* layer, const KvlParams* request);
  // Feeds the part of [offset, offset + length) that lies just beyond the
  // position; false when the finish fails.
  bool UpdateRollingChecksum(KvlHandleRecord* record, const uint8_t* data, uint64_t offset, uint64_t length);
  // The part of a range that lies beyond the position; false when the range
  // starts after the position or ends at or before it.
  bool FindDataThatNeedsChecksumming(const uint8_t* data, uint64_t offset, uint64_t length, const uint8_t** out,
                                     uint64_t* outLength) const;

  static void ChecksumNothing(ChecksumData* state, const uint8_t* data, uint32_t length);
  static void ChecksumCrc(ChecksumData* state, const uint8_t* data, uint32_t length);
  static void ChecksumMd5(ChecksumData* state, const uint8_t* data, uint32_t length);
  static void ChecksumCrcAndMd5(ChecksumData* state, const uint8_t* data, uint32_t length);
  static bool FinishCrc(ChecksumData* state, KvlHandleRecord* record);
  static bool FinishMd5(ChecksumData* state, KvlHandleRecord* record);
  static bool FinishCrcAndMd5(ChecksumData* state, KvlHandleRecord* record);
  static bool FinishSigning(ChecksumData* state, KvlHandleRecord* record);
  // Appends the file's archive name and "\n" to the NUL-terminated text.
  static void AppendArchiveName(const KvlHandleRecord* record, char* text, size_t capacity);
};

struct VerifyData {
  // Checksums of chunks written and not yet read back, in groups of 32: a
  // bitmap (chunk i of a group is bit 0x80000000 >> i) and 32 values.
  struct ChecksumTable {
    struct Group {
      uint32_t known;
      uint32_t values[32];
    };
    Tarnwick::Util::Buffer<0, Group> groups;

    // Grows the table when needed; false when it cannot.
    bool SetChecksum(uint32_t chunk, uint32_t value);
    uint32_t GetChecksum(uint32_t chunk) const;
    void ForgetChecksum(uint32_t chunk);
    // The first known chunk at or after `*chunk`.
    bool FindKnownChecksum(uint32_t* chunk) const;
    void ForgetAllChecksumsAtOrBeyond(uint32_t chunk);
  };

  static constexpr uint32_t kChunkSize = 0x100000;

  ChecksumTable table;
  uint64_t base = 0;  // the position of chunk 0
  uint32_t chunkSize = kChunkSize;
  uint64_t size = 0;  // the file's size
};

}  // namespace System_Karvel
