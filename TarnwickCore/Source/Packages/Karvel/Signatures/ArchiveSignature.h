// System_SFile — what the archive engine keeps for signatures: the signing
// key an archive record owns until its commit signs it, the signing step of
// the commit, and the built-in public key of the build.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"

#include <cstdint>

namespace System_PublicKey {

// The key the archive check uses when the caller gives none, little-endian;
// generated from the build's public key file.
extern const uint8_t modulus[];
extern const uint32_t modulusLength;
extern const uint8_t exponent[];
extern const uint32_t exponentLength;

}  // namespace System_PublicKey

namespace System_SFile {

// A key that signs an archive: public exponent, modulus, private exponent
// (little-endian) and the text signed with the archive. Its bytes are wiped
// when it goes.
struct DigitalSignatureKey {
  DigitalSignatureKey() = default;
  DigitalSignatureKey(const DigitalSignatureKey&) = delete;
  DigitalSignatureKey& operator=(const DigitalSignatureKey&) = delete;
  ~DigitalSignatureKey();

  // Copies the three parts and the text; false when a buffer cannot be had.
  bool Set(const uint8_t* publicExponent, uint32_t publicExponentLength, const uint8_t* modulus,
           uint32_t modulusLength, const uint8_t* privateExponent, uint32_t privateExponentLength, const char* text);

  Tarnwick::Util::Buffer<4, uint8_t> publicExponent;
  Tarnwick::Util::Buffer<256, uint8_t> modulus;
  Tarnwick::Util::Buffer<256, uint8_t> privateExponent;
  Tarnwick::string text;
};

// The commit's signing step, run when the archive's changes are in: writes
// the trailer for the record's key behind the archive's end and frees the
// key. False, the key kept (so the finalisation reports the archive
// unsigned), when the archive cannot be read or the trailer written.
bool SignCommittedArchive(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex);

// Feeds every byte of the archive, archive start to archive end, to `feed`
// (data, length) in pieces of at most 64 KiB read through the archive file.
// False when a read failed (the bytes after it are not fed).
bool ReadWholeArchive(ARCHIVEREC& record, void (*feed)(void* context, const uint8_t* data, uint32_t length),
                      void* context);

}  // namespace System_SFile
