// Archive signatures: archives the engine writes and signs with key pairs
// the tests generate, checked by the engine and with OpenSSL's own RSA;
// damage to the data, the tag, the signature or the signed text; the
// refusals of the signing call; the streaming verifier's feeding.
#include "Karvel/Support/WrittenArchives.h"

#include "Tarnwick/Karvel/Signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <random>

using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

// An RSA key pair as the engine takes it: little-endian byte strings.
struct KeyPair {
  Bytes modulus, publicExponent, privateExponent;
};

// Pads with zeros at the high end up to `size`, which must be at least the number's own byte
// count.
Bytes LittleEndian(const BIGNUM* n, int size) {
  Bytes bytes(static_cast<size_t>(size));
  BN_bn2lebinpad(n, bytes.data(), size);
  return bytes;
}

KeyPair FromPkey(EVP_PKEY* pkey) {
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  // A null pointer on entry makes OpenSSL allocate the BIGNUM, so all three are freed below. The
  // EVP_PKEY stays with the caller.
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  // The private exponent gets the modulus's length, not its own: it can come out a byte shorter,
  // and the padding keeps its size the same for every key.
  KeyPair key{LittleEndian(n, BN_num_bytes(n)), LittleEndian(e, BN_num_bytes(e)), LittleEndian(d, BN_num_bytes(n))};
  BN_free(n);
  BN_free(e);
  // Wipes the private exponent's memory before releasing it.
  BN_clear_free(d);
  return key;
}

// A 2048-bit pair of this test run's own, made once.
const KeyPair& TestKey(int which = 0) {
  // The first call makes both pairs, whichever one it asks for, and later calls return the same
  // objects. RSA generation is slow, so the tests share them; the references stay valid until the
  // program ends.
  static KeyPair keys[2] = {[] {
                              EVP_PKEY* pkey = EVP_RSA_gen(2048);
                              KeyPair key = FromPkey(pkey);
                              EVP_PKEY_free(pkey);
                              return key;
                            }(),
                            [] {
                              EVP_PKEY* pkey = EVP_RSA_gen(2048);
                              KeyPair key = FromPkey(pkey);
                              EVP_PKEY_free(pkey);
                              return key;
                            }()};
  // `which` must be 0 or 1.
  return keys[which];
}

uint32_t Size(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// The engine takes the public exponent before the modulus here, while the authentication call
// takes the modulus first. Success means that the key was accepted; the signature itself is made
// when the archive is closed.
bool Sign(uint64_t archive, const KeyPair& key, const char* text = "") {
  return SFileSignArchive(archive, key.publicExponent.data(), Size(key.publicExponent), key.modulus.data(),
                          Size(key.modulus), key.privateExponent.data(), Size(key.privateExponent), text);
}

AuthResult Check(uint64_t archive, const KeyPair& key, const char* text = "", bool* ok = nullptr) {
  // Preset to −1 so that an answer the call never wrote does not pass for a real one.
  AuthResult result = static_cast<AuthResult>(-1);
  const bool valid = SFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), Size(key.modulus),
                                                key.publicExponent.data(), Size(key.publicExponent), text);
  if (ok) *ok = valid;
  return result;
}

// The standard fixes the output of std::mt19937, so the same size and seed give the same bytes
// everywhere and a test can rebuild the expected content instead of keeping it.
Bytes Pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

class ArchiveSignatureTest : public WrittenArchiveTest {
 protected:
  // An archive with two files written and signed by the engine; its size
  // before signing in `unsignedSize`.
  std::string MakeSigned(const char* text = "", const KeyPair& key = TestKey()) {
    const std::string name = "signed.kvl";
    const uint64_t archive = TryCreate(name, 0, nullptr);
    // The function returns a value, so it can only use EXPECT: the ASSERT macros need a void
    // function.
    EXPECT_NE(archive, 0u);
    EXPECT_TRUE(AddFile(archive, "data\\one.bin", Pattern(70000, 1), KarvelFixtures::kFlagCompressed));
    EXPECT_TRUE(AddFile(archive, "two.txt", Bytes(5000, 'x'), 0));
    // Signing has to come before Close, whose commit writes the trailer over the finished archive.
    EXPECT_TRUE(Sign(archive, key, text));
    EXPECT_TRUE(Close(archive)) << "the commit signs";
    return Path(name);
  }
  uint64_t OpenSigned() { return OpenByPath("signed.kvl", 0); }
};

TEST_F(ArchiveSignatureTest, SignedArchiveAuthenticates) {
  const std::string path = MakeSigned();
  const uint64_t archive = OpenSigned();
  // The trailer follows the archive's end: "NGIS" and 256 bytes.
  const std::string bytes = TestSupport::ReadFile(path);
  ASSERT_GE(bytes.size(), 260u);
  // The trailer has 260 bytes, 4 for the tag and 256 for a 2048-bit signature, and the archive's
  // own size does not count them.
  EXPECT_EQ(SFileGetArchiveSize(archive) + 260, bytes.size());
  EXPECT_EQ(bytes.substr(SFileGetArchiveSize(archive), 4), "NGIS");

  bool ok = false;
  EXPECT_EQ(Check(archive, TestKey(), "", &ok), kAuthStrongSignature);
  EXPECT_TRUE(ok);
  // A null text has to hash like the empty one, or archives signed without a text would fail here.
  EXPECT_EQ(Check(archive, TestKey(), nullptr), kAuthStrongSignature);  // no text is the empty text
  // Another key does not verify it.
  EXPECT_EQ(Check(archive, TestKey(1), "", &ok), kAuthNotAuthenticated);
  EXPECT_FALSE(ok);
  // A trailer that is present but does not verify sets an error, unlike one that cannot be read at
  // all.
  EXPECT_EQ(SFileGetLastError(), kErrorNotAuthenticated);
  EXPECT_EQ(NewestError(), "SFileAuthenticateArchiveEx - SFILE_ERROR_NOT_AUTHENTICATED");
  // The files read as before.
  EXPECT_EQ(Load(archive, "data\\one.bin"), Pattern(70000, 1));
}

TEST_F(ArchiveSignatureTest, TamperingBreaksTheSignature) {
  const std::string path = MakeSigned("release 7");
  const std::string original = TestSupport::ReadFile(path);
  // The offset of the tag; the signature starts four bytes later.
  const size_t end = original.size() - 260;
  // One case for each region that the signature covers or consists of, then two with untouched
  // bytes, where only the text given to the check differs.
  const struct {
    const char* what;
    size_t at;  // the byte changed; npos: none
    const char* text;
  } cases[] = {
      {"a data byte", 1000, "release 7"},
      {"the header", 3, "release 7"},
      {"the last archive byte", end - 1, "release 7"},
      {"the tag", end, "release 7"},
      {"a signature byte", end + 4 + 100, "release 7"},
      {"the last signature byte", original.size() - 1, "release 7"},
      {"another text", std::string::npos, "release 8"},
      {"no text", std::string::npos, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = original;
    // XOR with a nonzero mask always changes the byte, whatever it held. In the tag it turns 'N'
    // into 'n'.
    if (c.at != std::string::npos) bytes[c.at] ^= 0x20;
    TestSupport::WriteFile(path, bytes);
    uint64_t archive = 0;
    if (!SFileOpenArchive(path.c_str(), 1, kArchiveNoSearch, &archive)) {
      // Only the header's damage keeps it from opening.
      EXPECT_EQ(c.at, 3u);
      continue;
    }
    // Clears what opening may have left behind, so the error read below comes from the check.
    SFileSetLastError(kErrorNone);
    bool ok = true;
    EXPECT_EQ(Check(archive, TestKey(), c.text, &ok), kAuthNotAuthenticated);
    EXPECT_FALSE(ok);
    EXPECT_EQ(SFileGetLastError(), kErrorNotAuthenticated);
    // With the built-in key and the weak scheme after it: nothing verified.
    AuthResult result = kAuthStrongSignature;
    // The result starts as a strong signature, so the call has to overwrite it even though it
    // fails.
    EXPECT_FALSE(SFileAuthenticateArchive(archive, &result));
    EXPECT_EQ(result, kAuthNothingVerified);
    EXPECT_EQ(NewestError(), "SFileAuthenticateArchiveCrypto - SFILE_ERROR_NOT_AUTHENTICATED");
    SFileCloseArchive(archive);
  }
  // The untouched bytes verify again, which shows that the failures came from the changes and not
  // from rewriting the file.
  TestSupport::WriteFile(path, original);
  const uint64_t archive = OpenSigned();
  EXPECT_EQ(Check(archive, TestKey(), "release 7"), kAuthStrongSignature);
}

TEST_F(ArchiveSignatureTest, NothingVerifiedWithoutATrailer) {
  const std::string path = MakeSigned();
  const std::string original = TestSupport::ReadFile(path);
  // Cutting 260 bytes removes the whole trailer; cutting 1 leaves 259, too few for a tag and a
  // full signature. Both count as no signature, not as a bad one.
  for (const size_t cut : {size_t{260}, size_t{1}}) {
    SCOPED_TRACE(cut);
    TestSupport::WriteFile(path, original.substr(0, original.size() - cut));
    uint64_t archive = 0;
    // The archive still opens because its own bytes are complete; only what follows them was cut.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 1, 0, &archive));
    // Both error records are emptied after opening, so the two checks below prove that the failed
    // read adds nothing to either.
    Tarnwick::File::SetLastErrorStack(nullptr);
    SFileSetLastError(kErrorNone);
    bool ok = true;
    EXPECT_EQ(Check(archive, TestKey(), "", &ok), kAuthNothingVerified);
    EXPECT_FALSE(ok);
    EXPECT_EQ(SFileGetLastError(), kErrorNone) << "no message for a trailer that cannot be read";
    EXPECT_EQ(Tarnwick::File::GetLastErrorStack(), nullptr) << NewestError();
    SFileCloseArchive(archive);
  }
}

TEST_F(ArchiveSignatureTest, NothingVerifiedWhileWritingOrWithHalfAKey) {
  MakeSigned();
  // Opening for writing alone changes nothing, so the old signature still holds until the first
  // file is added.
  const uint64_t writable = OpenByPath("signed.kvl", kWritable);
  EXPECT_EQ(Check(writable, TestKey()), kAuthStrongSignature) << "not changed yet";
  ASSERT_TRUE(AddFile(writable, "three.bin", Bytes(10, 3), 0));
  EXPECT_EQ(Check(writable, TestKey()), kAuthNothingVerified) << "being written";
  // No key was given in this session, so the commit writes no new trailer, and the old one would
  // not match the changed data.
  ASSERT_TRUE(Close(writable));
  // The change committed without a key: the old trailer is gone.
  const uint64_t archive = OpenSigned();
  EXPECT_EQ(Check(archive, TestKey()), kAuthNothingVerified);

  AuthResult result = kAuthStrongSignature;
  const KeyPair& key = TestKey();
  // A modulus without an exponent, and next an exponent without a modulus: half a key must not
  // fall back to the built-in one, which is used when both parts are null.
  EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), Size(key.modulus), nullptr, 0, ""));
  EXPECT_EQ(result, kAuthNothingVerified);
  EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, key.publicExponent.data(), 3, ""));
  // A zero handle still writes the result instead of leaving it unset.
  EXPECT_FALSE(SFileAuthenticateArchiveEx(0, &result, nullptr, 0, nullptr, 0, ""));
  EXPECT_EQ(result, kAuthNothingVerified);
  EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, nullptr, nullptr, 0, nullptr, 0, ""));  // no result wanted
}

TEST_F(ArchiveSignatureTest, SigningRefusesWhatCannotSign) {
  // Written without a signature and closed, so the same file can be opened read-only first and for
  // writing after that.
  const uint64_t created = TryCreate("plain.kvl", 0, nullptr);
  ASSERT_TRUE(AddFile(created, "a", Bytes(100, 1), 0));
  ASSERT_TRUE(Close(created));
  const uint64_t readOnly = OpenByPath("plain.kvl", 0);
  const KeyPair& key = TestKey();
  EXPECT_FALSE(Sign(readOnly, key));
  EXPECT_EQ(SFileGetLastError(), kErrorInvalidParameter);
  // rfind with position 0 can match only at the start, so this is a prefix test. The part after
  // the last dash is left open.
  EXPECT_EQ(NewestError().rfind("SFileSignArchive - the archive is not open for writing - ", 0), 0u) << NewestError();

  const uint64_t writable = OpenByPath("plain.kvl", kWritable);
  KeyPair mismatched = key;
  // The modulus of one pair with the private exponent of the other: each is well formed alone, so
  // only trying them against each other reveals the mismatch. It has to be refused at this call
  // and not at the commit.
  mismatched.privateExponent = TestKey(1).privateExponent;
  KeyPair shortModulus = key;
  // 40 bytes cannot hold the padded block along with its digest as the signing call demands.
  shortModulus.modulus.resize(40);
  const struct {
    const char* what;
    KeyPair key;
    const char* message;
  } refused[] = {
      {"a private exponent of another key", mismatched,
       "SFileSignArchive - the private exponent does not match the public key - "},
      {"a short modulus", shortModulus, "SFileSignArchive - the modulus is too short - "},
      {"no private exponent", KeyPair{key.modulus, key.publicExponent, {}},
       "SFileSignArchive - a part of the key is missing - "},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(Sign(writable, r.key)) << r.what;
    EXPECT_EQ(SFileGetLastError(), kErrorInvalidParameter) << r.what;
    EXPECT_EQ(NewestError().rfind(r.message, 0), 0u) << NewestError();
  }
  // An unknown handle gets its own error code, separate from a bad key.
  EXPECT_FALSE(Sign(0x1234567, key));
  EXPECT_EQ(SFileGetLastError(), kErrorInvalidHandle);
  // A key that can sign still signs after the refusals.
  EXPECT_TRUE(Sign(writable, key));
  // The commit signs with the accepted key, so none of the refused ones may have left anything
  // behind.
  ASSERT_TRUE(Close(writable));
  EXPECT_EQ(Check(OpenByPath("plain.kvl", 0), key), kAuthStrongSignature);
}

TEST_F(ArchiveSignatureTest, ALaterKeyReplacesTheFirst) {
  const uint64_t archive = TryCreate("twice.kvl", 0, nullptr);
  ASSERT_TRUE(AddFile(archive, "a", Bytes(100, 1), 0));
  // Each call only sets the key and text for the commit, so the second replaces both and a single
  // trailer is written. That is why the first key with its own text no longer verifies.
  ASSERT_TRUE(Sign(archive, TestKey(0), "first"));
  ASSERT_TRUE(Sign(archive, TestKey(1), "second"));
  ASSERT_TRUE(Close(archive));
  const uint64_t reopened = OpenByPath("twice.kvl", 0);
  EXPECT_EQ(Check(reopened, TestKey(1), "second"), kAuthStrongSignature);
  EXPECT_EQ(Check(reopened, TestKey(0), "first"), kAuthNotAuthenticated);
}

#ifdef TARNWICK_ARCHIVE_DEV_PRIVATE_KEY
// The build's development pair: the built-in public key is its public half.
TEST_F(ArchiveSignatureTest, BuiltInKeyVerifiesTheBuildsPair) {
  FILE* pem = std::fopen(TARNWICK_ARCHIVE_DEV_PRIVATE_KEY, "r");
  ASSERT_NE(pem, nullptr);
  EVP_PKEY* pkey = PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr);
  // Closed before the key is checked, so a failed assertion does not leave the file open.
  std::fclose(pem);
  ASSERT_NE(pkey, nullptr);
  const KeyPair key = FromPkey(pkey);
  EVP_PKEY_free(pkey);
  MakeSigned("", key);
  const uint64_t archive = OpenSigned();
  AuthResult result = kAuthNothingVerified;
  EXPECT_TRUE(SFileAuthenticateArchive(archive, &result));
  EXPECT_EQ(result, kAuthStrongSignature);
  // With both key parts null the extended call uses the built-in key, and a null text counts as
  // none.
  EXPECT_TRUE(SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, nullptr));
  // A text is part of the message: the archive alone fails with one.
  EXPECT_FALSE(SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, "more"));
  EXPECT_EQ(result, kAuthNotAuthenticated);
}
#endif

// ---- The verifier and the RSA step --------------------------------------------------

// A message and its trailer made by SSignatureGenerate.
Bytes SignedMessage(const Bytes& message, const KeyPair& key) {
  Tarnwick::Util::Digest<20> digest;
  // The signature covers the message's SHA-1 digest. The generated trailer already starts with the
  // tag, so appending it gives the full stream the verifier expects.
  Tarnwick::Util::SHA1::Hash(digest, message.data(), Size(message));
  std::vector<uint8_t> trailer;
  EXPECT_TRUE(SSignatureGenerate(digest, key.modulus.data(), Size(key.modulus), key.privateExponent.data(),
                                 Size(key.privateExponent), nullptr, 0, &trailer));
  Bytes all = message;
  all.insert(all.end(), trailer.begin(), trailer.end());
  return all;
}

TEST(SignatureStream, PiecesOfAnySizeGiveTheSameAnswer) {
  const KeyPair& key = TestKey();
  const Bytes signedBytes = SignedMessage(Pattern(3000, 4), key);
  // A verifier runs through Begin, any number of ProvideData calls, and Finish, which also ends
  // the state's life. Begin needs only the key's lengths, as the modulus length fixes the
  // trailer's size; the key bytes are first needed in Finish.
  auto feed = [&](size_t piece, const Bytes& bytes) {
    SSignatureData* state = nullptr;
    EXPECT_TRUE(SSignatureVerifyStream_Begin(&state, Size(key.modulus), Size(key.publicExponent)));
    EXPECT_EQ(SSignatureVerifyStream_GetSignatureLength(state), 260u);
    // The last piece is cut to what remains: 3260 bytes in pieces of 7 end with one of 5.
    for (size_t at = 0; at < bytes.size(); at += piece)
      SSignatureVerifyStream_ProvideData(state, bytes.data() + at,
                                         static_cast<uint32_t>(std::min(piece, bytes.size() - at)));
    return SSignatureVerifyStream_Finish(state, key.modulus.data(), key.publicExponent.data());
  };
  // The stream does not announce its end, so the last 260 bytes seen so far may be the trailer and
  // cannot be hashed yet. Pieces of 259, 260 and 261 bytes sit right around that limit, and the
  // largest delivers everything at once.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{259}, size_t{260}, size_t{261}, size_t{4096}, size_t{1} << 20})
    EXPECT_TRUE(feed(piece, signedBytes)) << piece;
  EXPECT_TRUE(SSignatureVerify(signedBytes.data(), Size(signedBytes), key.modulus.data(), Size(key.modulus),
                               key.publicExponent.data(), Size(key.publicExponent)));
  Bytes damaged = signedBytes;
  // One flipped bit in the message, fed byte by byte, must change the digest.
  damaged[10] ^= 1;
  EXPECT_FALSE(feed(1, damaged));
  // Shorter than a trailer: false; and a stream may be dropped unchecked.
  EXPECT_FALSE(feed(1, Bytes(signedBytes.end() - 259, signedBytes.end())));
  SSignatureData* dropped = nullptr;
  ASSERT_TRUE(SSignatureVerifyStream_Begin(&dropped, 256, 3));
  // Releases a state that will not be finished with a check; null is accepted. A verifier must end
  // in one of the two Finish calls, not both.
  SSignatureNoVerifyStream_Finish(dropped);
  SSignatureNoVerifyStream_Finish(nullptr);
  // Without a modulus length there is no trailer size, so Begin refuses.
  EXPECT_FALSE(SSignatureVerifyStream_Begin(&dropped, 0, 3));
}

TEST(SignatureStream, TrailersAgreeWithOpenSSLsRSA) {
  // OpenSSL's raw RSA on the same key: its public operation on our
  // signature gives our block, and our verifier accepts its private
  // operation on the block.
  const KeyPair& key = TestKey();
  BIGNUM* n = BN_lebin2bn(key.modulus.data(), static_cast<int>(Size(key.modulus)), nullptr);
  BIGNUM* e = BN_lebin2bn(key.publicExponent.data(), static_cast<int>(Size(key.publicExponent)), nullptr);
  BIGNUM* d = BN_lebin2bn(key.privateExponent.data(), static_cast<int>(Size(key.privateExponent)), nullptr);
  BN_CTX* ctx = BN_CTX_new();
  const Bytes message = Pattern(1234, 9);
  const Bytes signedBytes = SignedMessage(message, key);
  const Bytes signature(signedBytes.end() - 256, signedBytes.end());

  BIGNUM* s = BN_lebin2bn(signature.data(), 256, nullptr);
  BIGNUM* m = BN_new();
  // Undoes the signature with the public exponent, m = s^e mod n, which leaves the padded block.
  BN_mod_exp(m, s, e, n, ctx);
  Bytes block = LittleEndian(m, 256);
  Tarnwick::Util::Digest<20> digest;
  Tarnwick::Util::SHA1::Hash(digest, message.data(), Size(message));
  // In little-endian order the digest fills bytes 0 to 19, the fill runs from 20 to 254, and the
  // end byte sits at 255, the most significant place.
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 20), Bytes(digest.bytes, digest.bytes + 20));
  EXPECT_EQ(block[20], kSignatureFill);
  EXPECT_EQ(block[254], kSignatureFill);
  EXPECT_EQ(block[255], kSignatureEnd);

  // The reverse direction, s = m^d mod n, written over the old signature, which is no longer
  // needed.
  BN_mod_exp(s, m, d, n, ctx);
  Bytes theirs = message;
  // The tag goes between message and signature, as in the engine's own trailer.
  theirs.insert(theirs.end(), kSignatureTag, kSignatureTag + 4);
  const Bytes theirSignature = LittleEndian(s, 256);
  theirs.insert(theirs.end(), theirSignature.begin(), theirSignature.end());
  EXPECT_TRUE(SSignatureVerify(theirs.data(), Size(theirs), key.modulus.data(), 256, key.publicExponent.data(),
                               Size(key.publicExponent)));

  // RSA::Process on random values below the modulus.
  std::mt19937 random(5);
  for (int i = 0; i < 20; ++i) {
    Bytes value = Pattern(256, static_cast<uint32_t>(random()));
    // The top byte becomes at most 0x3F, while that of a 2048-bit modulus is at least 0x80, so the
    // value is always smaller. RSA is defined only for such values.
    value[255] &= 0x3F;
    Tarnwick::Crypt::RSA rsa;
    rsa.Prepare(key.modulus.data(), 256, key.publicExponent.data(), Size(key.publicExponent));
    BIGNUM* v = BN_lebin2bn(value.data(), 256, nullptr);
    BN_mod_exp(m, v, e, n, ctx);
    // Process replaces the value in place, so OpenSSL's copy had to be taken before this call.
    rsa.Process(value.data(), 256);
    EXPECT_EQ(value, LittleEndian(m, 256));
    BN_free(v);
  }
  // These are plain pointers without an owner. The test uses only EXPECT, which does not return
  // early, so this cleanup is always reached.
  BN_free(s);
  BN_free(m);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  BN_CTX_free(ctx);
}

}  // namespace
