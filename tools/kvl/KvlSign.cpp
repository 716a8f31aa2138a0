// kvl sign: attaches the key of a PEM file to the archive, opened by its path
// for writing, and closes it, which commits it with its signature trailer.
// The key's parts are handed over as the engine wants them (little-endian)
// and wiped here afterwards. The signature line of `kvl verify` checks the
// trailer under the build's key or one named on the command line.
#include "KvlSign.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"
#include "Tarnwick/Karvel/Signature.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string.h>

namespace KvlSign {

namespace {

constexpr int kNotMine = -1;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A key's number as little-endian bytes, padded to `size` (its own length
// when 0); wiped when it goes.
struct Number {
  std::vector<uint8_t> bytes;
  ~Number() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

bool Get(EVP_PKEY* key, const char* name, Number& out, int size = 0) {
  BIGNUM* n = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &n)) return false;
  out.bytes.assign(static_cast<size_t>(size ? size : BN_num_bytes(n)), 0);
  const bool ok = BN_bn2lebinpad(n, out.bytes.data(), static_cast<int>(out.bytes.size())) >= 0;
  BN_clear_free(n);
  return ok;
}

// The key in a PEM file, private (`privateKey`) or public.
Pkey ReadKey(const std::string& path, bool privateKey) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) {
    std::fprintf(stderr, "kvl: cannot open the key %s\n", path.c_str());
    return nullptr;
  }
  EVP_PKEY* key = privateKey ? PEM_read_PrivateKey(file, nullptr, nullptr, nullptr) : nullptr;
  if (!privateKey) {
    key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    if (!key) {
      std::rewind(file);
      key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    }
  }
  std::fclose(file);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    std::fprintf(stderr, "kvl: %s holds no RSA %s key\n", path.c_str(), privateKey ? "private" : "public");
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

std::string Absolute(const char* path) {
  char absolute[Tarnwick::File::kPathBufferSize];
  if (!Tarnwick::File::MakeAbsolutePath(path, absolute, sizeof(absolute), false)) return {};
  return absolute;
}

int Sign(const char* archivePath, const char* keyPath) {
  const Pkey key = ReadKey(keyPath, true);
  if (!key) return kExitFailed;
  Number modulus, publicExponent, privateExponent;
  if (!Get(key.get(), OSSL_PKEY_PARAM_RSA_N, modulus) || !Get(key.get(), OSSL_PKEY_PARAM_RSA_E, publicExponent) ||
      !Get(key.get(), OSSL_PKEY_PARAM_RSA_D, privateExponent, static_cast<int>(modulus.bytes.size()))) {
    std::fprintf(stderr, "kvl: %s holds no RSA private key\n", keyPath);
    return kExitFailed;
  }
  const std::string path = Absolute(archivePath);
  Tarnwick::Karvel::ScopedArchive archive;
  if (path.empty() || !Tarnwick::File::IsFile(path.c_str()) ||
      !SFileOpenArchive(path.c_str(), 1, Tarnwick::Karvel::kArchiveWritable | Tarnwick::Karvel::kArchiveLoadTables,
                        archive.out())) {
    std::fprintf(stderr, "kvl: cannot open %s for writing (error %d)\n", archivePath, SFileGetLastError());
    return kExitFailed;
  }
  const auto size = [](const Number& n) { return static_cast<uint32_t>(n.bytes.size()); };
  const bool attached = SFileSignArchive(archive.get(), publicExponent.bytes.data(), size(publicExponent),
                                         modulus.bytes.data(), size(modulus), privateExponent.bytes.data(),
                                         size(privateExponent), "");
  const int error = SFileGetLastError();
  // The close commits the archive with its trailer.
  const bool signedArchive = archive.Close() && attached;
  if (!signedArchive) {
    std::fprintf(stderr, "kvl: %s was not signed (error %d)\n", archivePath, attached ? SFileGetLastError() : error);
    return kExitFailed;
  }
  std::printf("signed %s with a %u-bit key\n", archivePath, 8 * size(modulus));
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "sign") return kNotMine;
  if (argc != 4) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  return Sign(argv[2], argv[3]);
}

void PrintUsage(std::FILE* out) { std::fprintf(out, "       kvl sign    <archive> <private key>\n"); }

bool ReadPublicKey(const std::string& path, PublicKey& out) {
  const Pkey key = ReadKey(path, false);
  Number modulus, exponent;
  if (!key || !Get(key.get(), OSSL_PKEY_PARAM_RSA_N, modulus) || !Get(key.get(), OSSL_PKEY_PARAM_RSA_E, exponent)) {
    if (key) std::fprintf(stderr, "kvl: %s holds no RSA public key\n", path.c_str());
    return false;
  }
  out.modulus = modulus.bytes;
  out.exponent = exponent.bytes;
  return true;
}

// Whether the archive's file ends where the archive does: then no trailer
// follows it, so it is not signed, and the check's pass over the whole
// archive is spared.
bool NothingBehind(uint64_t archive) {
  char path[1024];
  int64_t start = 0;
  struct stat st;
  return SFileGetArchiveName(archive, path, sizeof(path)) && SFileGetArchiveStartingLocation(archive, &start) &&
         stat(path, &st) == 0 && st.st_size <= start + static_cast<int64_t>(SFileGetArchiveSize(archive));
}

bool PrintSignature(uint64_t archive, const PublicKey* key) {
  Tarnwick::Karvel::AuthResult result = Tarnwick::Karvel::kAuthNothingVerified;
  if (NothingBehind(archive)) {
    // not signed
  } else if (key) {
    SFileAuthenticateArchiveEx(archive, &result, key->modulus.data(), static_cast<uint32_t>(key->modulus.size()),
                               key->exponent.data(), static_cast<uint32_t>(key->exponent.size()), "");
  } else {
    SFileAuthenticateArchiveEx(archive, &result, nullptr, 0, nullptr, 0, "");
  }
  switch (result) {
    case Tarnwick::Karvel::kAuthStrongSignature:
      std::printf("signature     valid (%s)\n", key ? "the key given" : "the build's key");
      return true;
    case Tarnwick::Karvel::kAuthNotAuthenticated:
      std::printf("signature     DOES NOT MATCH (%s)\n", key ? "the key given" : "the build's key");
      return false;
    default:
      std::printf("signature     not signed\n");
      return true;
  }
}

}  // namespace KvlSign
