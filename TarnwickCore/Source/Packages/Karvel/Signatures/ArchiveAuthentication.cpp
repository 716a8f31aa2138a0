// The archive checks (the strong signature under a key, the built-in key and
// the weak scheme that authenticates nothing) and the signing of an archive
// when its changes are committed.
//
// An archive is read from its start to its end in pieces of 64 KiB through
// its own archive file, under the record lock, so it cannot change while it
// is digested; an archive being written is not checked at all.
#include "Packages/Karvel/Signatures/ArchiveSignature.h"

#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Files/ArchiveChanges.h"

#include "Tarnwick/Karvel/Signature.h"
#include "Tarnwick/Memory.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string.h>

namespace System_SFile {

namespace {

using Tarnwick::Karvel::AuthResult;

constexpr uint32_t kPiece = 65536;
// A trailer takes this many bytes on top of the modulus length.
constexpr uint32_t kTagSize = sizeof(Tarnwick::Karvel::kSignatureTag);
// In bytes: a modulus of 64 bytes, or 512 bits, is accepted and one of 63 is refused.
constexpr uint32_t kSmallestModulus = 64;

// Both ends are made signed before the subtraction, so an end below the start gives a negative
// size and the loop in ReadWholeArchive makes no pass. Positions in the archive file count from
// the archive's start, so the size is also the offset of the trailer.
int64_t ArchiveSize(const ARCHIVEREC& record) {
  return static_cast<int64_t>(record.archiveEnd) - static_cast<int64_t>(record.archiveStart);
}

// A block from the heap, freed on every path.
struct Scratch {
  explicit Scratch(size_t size) : data(static_cast<uint8_t*>(Tarnwick::Memory::Allocate(size))) {}
  ~Scratch() { Tarnwick::Memory::Free(data); }
  uint8_t* data;
};

template <size_t N>
void Wipe(Tarnwick::Util::Buffer<N, uint8_t>& buffer) {
  // A plain memset on memory about to be released may be dropped as a dead store; explicit_bzero
  // is not.
  if (buffer.Count()) explicit_bzero(buffer.Data(), buffer.Count());
}

template <size_t N>
bool CopyInto(Tarnwick::Util::Buffer<N, uint8_t>& buffer, const uint8_t* data, uint32_t length) {
  // The old bytes go before the resize, which may shrink or move the storage and leave them out of
  // reach.
  Wipe(buffer);
  if (!buffer.Resize(length)) return false;
  // memcpy must not be given a null pointer even for no bytes, so a zero length skips it.
  if (length) std::memcpy(buffer.Data(), data, length);
  return true;
}

// Whether the private exponent undoes what the public one does: a block
// raised to the one and then the other comes back.
bool KeyPairAgrees(const uint8_t* publicExponent, uint32_t publicLength, const uint8_t* modulus,
                   uint32_t modulusLength, const uint8_t* privateExponent, uint32_t privateLength) {
  Tarnwick::Util::Digest<20> probe;
  Tarnwick::Util::SHA1::Hash(probe, "key check");
  std::vector<uint8_t> trailer;
  // The probe is the SHA-1 of the nine characters fed to the verifier below. Signing uses only the
  // private exponent and checking only the public one, so the check passes only when both belong
  // to this modulus.
  if (!SSignatureGenerate(probe, modulus, modulusLength, privateExponent, privateLength, nullptr, 0, &trailer))
    return false;
  SSignatureData* state = nullptr;
  if (!SSignatureVerifyStream_Begin(&state, modulusLength, publicLength)) return false;
  // The verifier digests what precedes the trailer; here that is the probe's
  // own text.
  SSignatureVerifyStream_ProvideData(state, "key check", 9);
  SSignatureVerifyStream_ProvideData(state, trailer.data(), static_cast<uint32_t>(trailer.size()));
  return SSignatureVerifyStream_Finish(state, modulus, publicExponent);
}

}  // namespace

// ---- The signing key -------------------------------------------------------------

DigitalSignatureKey::~DigitalSignatureKey() {
  // Members are destroyed after this body has run, so the buffers still hold their bytes here.
  Wipe(publicExponent);
  Wipe(modulus);
  Wipe(privateExponent);
}

bool DigitalSignatureKey::Set(const uint8_t* publicExponentBytes, uint32_t publicExponentLength,
                              const uint8_t* modulusBytes, uint32_t modulusLength, const uint8_t* privateExponentBytes,
                              uint32_t privateExponentLength, const char* signedText) {
  text = signedText ? signedText : "";
  // The chain stops at the first copy that fails, leaving new parts beside old ones. After false
  // the key must not be used, which is why SFileSignArchive drops it.
  return CopyInto(publicExponent, publicExponentBytes, publicExponentLength) &&
         CopyInto(modulus, modulusBytes, modulusLength) &&
         CopyInto(privateExponent, privateExponentBytes, privateExponentLength);
}

// ---- Reading and signing whole archives -------------------------------------------

bool ReadWholeArchive(ARCHIVEREC& record, void (*feed)(void* context, const uint8_t* data, uint32_t length),
                      void* context) {
  Scratch buffer(kPiece);
  if (!buffer.data || !record.archiveFile) return false;
  const int64_t size = ArchiveSize(record);
  for (int64_t at = 0; at < size;) {
    // An archive of 150000 bytes is fed as 65536, 65536 and 18928 bytes. An empty one feeds
    // nothing and still counts as read.
    const auto piece = static_cast<uint32_t>(std::min<int64_t>(kPiece, size - at));
    uint32_t read = 0;
    // A short read is a failure too, so a piece is fed whole or not at all. Pieces fed earlier
    // stay in the caller's digest.
    if (!record.archiveFile->Read(buffer.data, at, piece, &read) || read != piece) return false;
    feed(context, buffer.data, piece);
    at += piece;
  }
  return true;
}

bool SignCommittedArchive(ARCHIVEREC& record) TW_REQUIRES(record.lock.mutex) {
  DigitalSignatureKey* key = record.signingKey.get();
  if (!key || !record.archiveFile) return false;
  Tarnwick::Util::SHA1 sha1;
  sha1.Prepare();
  const bool read = ReadWholeArchive(
      record,
      [](void* context, const uint8_t* data, uint32_t length) {
        static_cast<Tarnwick::Util::SHA1*>(context)->Process(data, length);
      },
      &sha1);
  if (!read) return false;
  // The text follows the archive's bytes, the order in which SFileAuthenticateArchiveEx feeds
  // them. The check must be given the same text, or its digest differs.
  sha1.Process(key->text.c_str());
  Tarnwick::Util::Digest<20> digest;
  sha1.Finish(digest);
  std::vector<uint8_t> trailer;
  // The trailer goes right behind the last digested byte and archiveEnd is not moved, so a later
  // check does not digest the trailer as content.
  if (!SSignatureGenerate(digest, key->modulus.Data(), key->modulus.Count(), key->privateExponent.Data(),
                          key->privateExponent.Count(), nullptr, 0, &trailer) ||
      !record.archiveFile->Write(trailer.data(), ArchiveSize(record), static_cast<uint32_t>(trailer.size())) ||
      !record.archiveFile->Flush())
    return false;
  // The key serves one commit: it goes only once the trailer is written and flushed, and the next
  // signature needs a new call of SFileSignArchive.
  record.signingKey.reset();
  return true;
}

}  // namespace System_SFile

using namespace System_SFile;
using Tarnwick::Karvel::AuthResult;

bool SFileAuthenticateArchiveEx(uint64_t archive, AuthResult* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* text) {
  AuthResult ignored;
  if (!result) result = &ignored;
  *result = Tarnwick::Karvel::kAuthNothingVerified;
  const bool hasModulus = modulus && modulusLength;
  const bool hasExponent = exponent && exponentLength;
  if (hasModulus != hasExponent) return false;  // a key in part verifies nothing
  if (!hasModulus) {
    modulus = System_PublicKey::modulus;
    modulusLength = System_PublicKey::modulusLength;
    exponent = System_PublicKey::exponent;
    exponentLength = System_PublicKey::exponentLength;
  }

  ArchivePtrLocked record(archive);
  // These early returns leave kAuthNothingVerified, as no signature has been looked at.
  if (!record || !record->archiveFile || record->finalise) return false;
  SSignatureData* state = nullptr;
  if (!SSignatureVerifyStream_Begin(&state, modulusLength, exponentLength)) return false;
  // A failed read ends the digest early; the check then fails on it.
  ReadWholeArchive(
      *record.get(),
      [](void* context, const uint8_t* data, uint32_t length) {
        SSignatureVerifyStream_ProvideData(static_cast<SSignatureData*>(context), data, length);
      },
      state);
  if (text) SSignatureVerifyStream_ProvideData(state, text, static_cast<uint32_t>(std::strlen(text)));

  // A file that ends before a whole trailer has none: it is not read.
  const uint32_t trailerLength = kTagSize + modulusLength;
  const int64_t trailerAt = ArchiveSize(*record.get());
  Scratch trailer(trailerLength);
  uint32_t read = 0;
  if (!trailer.data || record->archiveFile->GetFileSize() < trailerAt + trailerLength ||
      !record->archiveFile->Read(trailer.data, trailerAt, trailerLength, &read) || read != trailerLength) {
    // The state from Begin is ended on both ways out, here without a verdict. The result stays
    // kAuthNothingVerified and no error is reported, unlike a trailer that is present but fails.
    SSignatureNoVerifyStream_Finish(state);
    return false;
  }
  // The trailer goes through the same stream and must come last, since the verifier digests what
  // precedes it.
  SSignatureVerifyStream_ProvideData(state, trailer.data, trailerLength);
  if (SSignatureVerifyStream_Finish(state, modulus, exponent)) {
    *result = Tarnwick::Karvel::kAuthStrongSignature;
    return true;
  }
  *result = Tarnwick::Karvel::kAuthNotAuthenticated;
  ReportError(kErrorNotAuthenticated, "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
  return false;
}

bool SFileAuthenticateArchive(uint64_t archive, AuthResult* result) {
  if (SFileAuthenticateArchiveEx(archive, result, nullptr, 0, nullptr, 0, "")) return true;
  // This call sets the result again, so after a failed strong check the caller reads
  // kAuthNothingVerified, not kAuthNotAuthenticated.
  return SFileAuthenticateArchiveCrypto(archive, result);
}

bool SFileAuthenticateArchiveCrypto(uint64_t, AuthResult* result) {
  if (result) *result = Tarnwick::Karvel::kAuthNothingVerified;
  ReportError(kErrorNotAuthenticated, "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
  return false;
}

// Nothing is signed here: the checked key is stored in the record, and SignCommittedArchive uses
// it when the changes are committed.
bool SFileSignArchive(uint64_t archive, const uint8_t* publicExponent, uint32_t publicExponentLength,
                      const uint8_t* modulus, uint32_t modulusLength, const uint8_t* privateExponent,
                      uint32_t privateExponentLength, const char* text) {
  ArchivePtrLocked record(archive);
  if (!record) return false;
  record->AssertLocked();
  // The message reads the record's name, so this may be called only after the record has been
  // found.
  auto refuse = [&](const char* why) {
    ReportError(kErrorInvalidParameter, "SFileSignArchive - %s - %s", why, record->name);
    return false;
  };
  if (!publicExponent || !publicExponentLength || !modulus || !privateExponent || !privateExponentLength)
    return refuse("a part of the key is missing");
  if (modulusLength < kSmallestModulus) return refuse("the modulus is too short");
  // The pair is tried before the record is touched, so a mismatched key leaves one stored earlier
  // in place.
  if (!KeyPairAgrees(publicExponent, publicExponentLength, modulus, modulusLength, privateExponent,
                     privateExponentLength))
    return refuse("the private exponent does not match the public key");
  if (!record->archiveFile || !PrepareArchiveForWriting(record.get()))
    return refuse("the archive is not open for writing");
  // A second call before the commit refills the same key object, so the last key set is the one
  // that signs.
  if (!record->signingKey) {
    auto* key = new (std::nothrow) DigitalSignatureKey();
    if (!key) return refuse("no memory for the key");
    record->signingKey = Owned<DigitalSignatureKey>(key, {[](DigitalSignatureKey* k) { delete k; }});
  }
  if (!record->signingKey->Set(publicExponent, publicExponentLength, modulus, modulusLength, privateExponent,
                               privateExponentLength, text)) {
    // A failed Set may have mixed two keys, so the whole key is dropped, including one from an
    // earlier call.
    record->signingKey.reset();
    return refuse("no memory for the key");
  }
  return true;
}
