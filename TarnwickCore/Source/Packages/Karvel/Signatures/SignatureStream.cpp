// The streaming verifier of strong signatures and the making of a trailer.
//
// A stream digests everything fed to it except its last S + 4 bytes, which
// it keeps in a window: once the whole signed message and its trailer have
// been fed, the window holds exactly the trailer, whatever the sizes of the
// pieces were.
#include "Tarnwick/Karvel/Signature.h"

#include "Tarnwick/Util/Buffer.h"

#include <cstring>
#include <new>
#include <string.h>

// State of one verification, from Begin until a Finish call deletes it. The first `buffered` bytes
// of the window are the newest input, oldest first; everything before them has already gone into
// `sha1`, so the digest never includes bytes that may still turn out to be the trailer.
struct SSignatureData {
  uint32_t signatureSize = 0;
  uint32_t exponentLength = 0;
  uint32_t buffered = 0;
  uint32_t windowLength = 0;
  Tarnwick::Util::Buffer<260, uint8_t> window;
  Tarnwick::Util::SHA1 sha1;

  explicit SSignatureData(uint32_t size) : window(size) {}
};

namespace {

using namespace Tarnwick::Karvel;

constexpr uint32_t kTagSize = sizeof(kSignatureTag);
// The digest and at least the end byte must fit the block.
constexpr uint32_t kSmallestSignature = 20 + 2;

// The signed block of `size` bytes for a digest.
void SignedBlock(const Tarnwick::Util::Digest<20>& digest, uint8_t* block, uint32_t size) {
  // The order matters: the fill covers the whole block, then the end byte and the digest overwrite
  // its two ends. A 256-byte block is 20 digest bytes, 235 fill bytes and the end byte.
  std::memset(block, kSignatureFill, size);
  block[size - 1] = kSignatureEnd;
  std::memcpy(block, digest.bytes, sizeof(digest.bytes));
}

}  // namespace

bool SSignatureVerifyStream_Begin(SSignatureData** state, uint32_t signatureSize, uint32_t exponentLength) {
  *state = nullptr;
  // The upper bound keeps the sum of signature and tag sizes from wrapping in 32 bits.
  if (signatureSize == 0 || signatureSize > UINT32_MAX - kTagSize) return false;
  auto* data = new (std::nothrow) SSignatureData(signatureSize + kTagSize);
  if (!data) return false;
  // Later copies write up to `windowLength` bytes, so a window that did not get its full size is
  // refused here.
  if (data->window.Count() != signatureSize + kTagSize) {
    delete data;
    return false;
  }
  data->signatureSize = signatureSize;
  data->exponentLength = exponentLength;
  data->windowLength = signatureSize + kTagSize;
  std::memset(data->window.Data(), 0, data->windowLength);
  data->sha1.Prepare();
  *state = data;
  return true;
}

void SSignatureVerifyStream_ProvideData(SSignatureData* state, const void* data, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t* window = state->window.Data();
  if (length < state->windowLength) {
    // The oldest bytes leave the window for the digest; the new ones join.
    const int64_t leaving = int64_t{state->buffered} + length - state->windowLength;
    // With a 260-byte window holding 200 bytes, a piece of 100 makes 40 leave: they are digested,
    // the other 160 slide to the front and the piece fills the window again. A negative result
    // means there is still room, hence the signed 64-bit arithmetic.
    if (leaving > 0) {
      const auto n = static_cast<uint32_t>(leaving);
      state->sha1.Process(window, n);
      std::memmove(window, window + n, state->buffered - n);
      state->buffered -= n;
    }
    std::memcpy(window + state->buffered, bytes, length);
    state->buffered += length;
    return;
  }
  // A piece at least as long as the window displaces everything held. The held bytes are digested
  // before the piece's own, since the hash depends on stream order.
  const uint32_t over = length - state->windowLength;
  state->sha1.Process(window, state->buffered);
  state->sha1.Process(bytes, over);
  std::memcpy(window, bytes + over, state->windowLength);
  state->buffered = state->windowLength;
}

// The length includes the tag, not the signature alone.
uint32_t SSignatureVerifyStream_GetSignatureLength(SSignatureData* state) { return state->windowLength; }

// Consumes the state whatever the result, so the caller must not use it afterwards. A stream
// shorter than the trailer leaves the window unfilled and fails.
bool SSignatureVerifyStream_Finish(SSignatureData* state, const uint8_t* modulus, const uint8_t* exponent) {
  const uint32_t size = state->signatureSize;
  uint8_t* window = state->window.Data();
  bool valid = state->buffered == state->windowLength && size >= kSmallestSignature &&
               std::memcmp(window, kSignatureTag, kTagSize) == 0 && modulus && exponent;
  if (valid) {
    Tarnwick::Util::Digest<20> digest;
    state->sha1.Finish(digest);
    Tarnwick::Util::Buffer<256, uint8_t> expected(size);
    valid = expected.Count() == size;
    if (valid) {
      SignedBlock(digest, expected.Data(), size);
      Tarnwick::Crypt::RSA rsa;
      rsa.Prepare(modulus, size, exponent, state->exponentLength);
      // The power is taken in place, turning the signature in the window into the block it was
      // made from, which must equal the expected one in every byte.
      rsa.Process(window + kTagSize, size);
      valid = std::memcmp(window + kTagSize, expected.Data(), size) == 0;
    }
  }
  delete state;
  return valid;
}

void SSignatureNoVerifyStream_Finish(SSignatureData* state) { delete state; }

// `data` is the signed message with its trailer at the end, and `length` covers both.
bool SSignatureVerify(const void* data, uint32_t length, const uint8_t* modulus, uint32_t modulusLength,
                      const uint8_t* exponent, uint32_t exponentLength) {
  SSignatureData* state = nullptr;
  if (!SSignatureVerifyStream_Begin(&state, modulusLength, exponentLength)) return false;
  SSignatureVerifyStream_ProvideData(state, data, length);
  return SSignatureVerifyStream_Finish(state, modulus, exponent);
}

// `out` is replaced only on success; the two unnamed parameters are ignored.
bool SSignatureGenerate(const Tarnwick::Util::Digest<20>& digest, const uint8_t* modulus, uint32_t modulusLength,
                        const uint8_t* exponent, uint32_t exponentLength, const uint8_t*, uint32_t,
                        std::vector<uint8_t>* out) {
  if (!modulus || !exponent || modulusLength < kSmallestSignature || exponentLength == 0) return false;
  std::vector<uint8_t> trailer(kTagSize + modulusLength);
  std::memcpy(trailer.data(), kSignatureTag, kTagSize);
  SignedBlock(digest, trailer.data() + kTagSize, modulusLength);
  Tarnwick::Crypt::RSA rsa;
  rsa.Prepare(modulus, modulusLength, exponent, exponentLength);
  rsa.Process(trailer.data() + kTagSize, modulusLength);
  out->swap(trailer);
  return true;
}
