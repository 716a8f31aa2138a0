// Archive signatures: the strong signature of a whole archive, its
// streaming verifier, the archive checks and the signing of an archive.
//
// The strong signature is an RSA value over the SHA-1 digest of every byte
// of the archive (archive start to archive end) followed by an optional
// text. It is kept in a trailer right after the archive's end: "NGIS" and S
// bytes, the signature least significant byte first, S the key's modulus
// length. The signed block is S bytes: the digest's 20 bytes, a fill byte up
// to the last one and a different end byte there, read as a little-endian
// number. Keys are little-endian byte strings (modulus, exponents).
//
// The key the archive check uses when given none is a setting of the build
// (the public key named by the CMake option TARNWICK_ARCHIVE_PUBLIC_KEY; a
// development key pair made at configure time otherwise). No private key is
// part of the engine: signing takes the caller's.
//
// Signing. `SFileSignArchive` attaches a key to an archive open for writing;
// the trailer is written when the archive's changes are committed (its last
// reference goes), and the key is wiped then. A commit that could not sign
// makes the archive's close report false; the archive stays as committed,
// without a signature.
//
// Failure: functions return false (and an AuthResult of 0 or 1) and never
// throw. A compared signature that does not match reports error 1244
// (SFILE_ERROR_NOT_AUTHENTICATED) in the engine's last-error word with a
// message; nothing else here leaves a message. Verification states belong
// to one thread; the archive checks hold the archive's lock while they read
// it, so it cannot change meanwhile.
#pragma once

#include "Tarnwick/Karvel/BigNumber.h"
#include "Tarnwick/Util/Digest.h"

#include <cstdint>
#include <vector>

namespace Tarnwick::Karvel {

// The outcome of an archive check.
enum AuthResult : int32_t {
  kAuthNothingVerified = 0,  // no archive, no trailer could be read, or it is being written
  kAuthNotAuthenticated = 1,  // a trailer was compared and did not match
  kAuthStrongSignature = 5,   // the strong signature is valid
};

// The trailer's tag and the signed block's fill and end bytes.
inline constexpr uint8_t kSignatureTag[4] = {'N', 'G', 'I', 'S'};
inline constexpr uint8_t kSignatureFill = 0xBB;
inline constexpr uint8_t kSignatureEnd = 0x0B;

}  // namespace Tarnwick::Karvel

namespace Tarnwick::Crypt {

// The RSA operation: a modulus and an exponent.
class RSA {
 public:
  // Loads both as little-endian numbers.
  void Prepare(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength);
  // In place: the buffer as a little-endian number raised to the exponent
  // modulo the modulus, written back as exactly `length` bytes (zero above
  // the value).
  void Process(uint8_t* buffer, uint32_t length);

 private:
  BigNum m_modulus;
  BigNum m_exponent;
};

}  // namespace Tarnwick::Crypt

// ---- Streaming verification ------------------------------------------------------

// The state of one streaming verification.
struct SSignatureData;

// A new state for signatures of `signatureSize` bytes (the modulus length)
// and an exponent of `exponentLength` bytes; false (`*state` null) for a
// size of 0.
bool SSignatureVerifyStream_Begin(SSignatureData** state, uint32_t signatureSize, uint32_t exponentLength);
// Feeds bytes: all but the last S + 4 seen so far go into the digest, those
// are kept as the trailer.
void SSignatureVerifyStream_ProvideData(SSignatureData* state, const void* data, uint32_t length);
// S + 4.
uint32_t SSignatureVerifyStream_GetSignatureLength(SSignatureData* state);
// Whether the kept bytes are a trailer that holds the signature of
// everything digested under the key (S modulus bytes, the exponent as long
// as given to Begin). Frees the state in every case.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const uint8_t* modulus, const uint8_t* exponent);
// Frees the state without checking (null is ignored).
void SSignatureNoVerifyStream_Finish(SSignatureData* state);
// Begin, one ProvideData and Finish: the data must end with its trailer.
bool SSignatureVerify(const void* data, uint32_t length, const uint8_t* modulus, uint32_t modulusLength,
                      const uint8_t* exponent, uint32_t exponentLength);
// The trailer for a digest: "NGIS" and the signed block raised to `exponent`
// modulo `modulus`, modulus-length bytes. The third key part is not used.
// False (`out` untouched) for a modulus too short to hold the block.
bool SSignatureGenerate(const Tarnwick::Util::Digest<20>& digest, const uint8_t* modulus, uint32_t modulusLength,
                        const uint8_t* exponent, uint32_t exponentLength, const uint8_t* third, uint32_t thirdLength,
                        std::vector<uint8_t>* out);

// ---- Archive checks and signing ------------------------------------------------------

// The strong check of an archive under a key (modulus and exponent both
// given) or the built-in one (neither given), over the archive and `text`
// (null: none). True with `*result` 5 for a valid signature. False with 1
// and error 1244 "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED"
// for a trailer that does not match (a missing "NGIS" tag included); false
// with 0 and no message for a bad handle, an archive being written, a
// trailer that cannot be read, or a key given only in part.
bool SFileAuthenticateArchiveEx(uint64_t archive, Tarnwick::Karvel::AuthResult* result, const uint8_t* modulus,
                                uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength,
                                const char* text);
// The strong check with the built-in key; when it fails, the weak check, so
// the result is 5 for a valid strong signature and 0 otherwise.
bool SFileAuthenticateArchive(uint64_t archive, Tarnwick::Karvel::AuthResult* result);
// The weak check of the old "(signature)" file, which authenticates nothing:
// result 0, error 1244 "SFileAuthenticateArchiveCrypto -
// SFILE_ERROR_NOT_AUTHENTICATED"; false.
bool SFileAuthenticateArchiveCrypto(uint64_t archive, Tarnwick::Karvel::AuthResult* result);
// Attaches the key that signs the archive when its changes are committed
// (replacing a key attached before): the public exponent, the modulus and
// the private exponent, little-endian, and a text signed with the archive.
// The archive is prepared for writing. False with error 87 and a message
// when the key cannot sign (a part missing, a modulus below 64 bytes, a
// public exponent over 4 bytes, or a private exponent that the public one
// does not undo) or the archive cannot be written; error 6 for a bad handle.
bool SFileSignArchive(uint64_t archive, const uint8_t* publicExponent, uint32_t publicExponentLength,
                      const uint8_t* modulus, uint32_t modulusLength, const uint8_t* privateExponent,
                      uint32_t privateExponentLength, const char* text);
