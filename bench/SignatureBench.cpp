// Archive signatures: one RSA-2048 verification (the public operation and
// the comparison of the block) against OpenSSL's raw public operation on the
// same key, and the strong check of a signed 1 GiB archive against sha1sum
// reading the same file (wall-clock time: sha1sum runs as a process of its
// own); the check also with the SHA-1 a processor without the SHA
// instructions gets.
#include "Packages/Util/SHA1Transforms.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/Signature.h"

#include "ScratchFolder.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Measures signature checks with a key made afresh in each process and, for the large case, an
// archive signed with that key. Both are built on first use and then shared, so the archive can be
// checked just with this run's key. Each benchmark fetches them before its timed loop. The SHA-1
// transform is a setting outside the benchmarks: Authenticate selects it before its loop and
// resets it afterwards, so the next benchmark starts from the default.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

// The same key in two forms: pkey for OpenSSL's calls, and the raw numbers, least significant byte
// first, for the signature functions under test.
struct Key {
  EVP_PKEY* pkey = nullptr;
  Bytes modulus, publicExponent, privateExponent;
};

// Pads with zero bytes at the end up to size. An exponent of 65537 in 3 bytes becomes 01 00 01.
Bytes LittleEndian(const BIGNUM* n, int size) {
  Bytes bytes(static_cast<size_t>(size));
  BN_bn2lebinpad(n, bytes.data(), size);
  return bytes;
}

const Key& TheKey() {
  static const Key key = [] {
    Key k;
    k.pkey = EVP_RSA_gen(2048);
    // The pointers must start as null: OpenSSL then allocates each number itself, and the caller
    // has to free it.
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
    EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(k.pkey, OSSL_PKEY_PARAM_RSA_D, &d);
    k.modulus = LittleEndian(n, 256);
    k.publicExponent = LittleEndian(e, BN_num_bytes(e));
    // Given the full 256 bytes and not its own length, since a private exponent can be shorter
    // than the modulus and the callers pass 256 as its size.
    k.privateExponent = LittleEndian(d, 256);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    return k;
  }();
  return key;
}

// A short message with its trailer.
Bytes SignedMessage() {
  const Key& key = TheKey();
  const Bytes message(64, 'm');
  Tarnwick::Util::Digest<20> digest;
  Tarnwick::Util::SHA1::Hash(digest, message.data(), 64);
  std::vector<uint8_t> trailer;
  SSignatureGenerate(digest, key.modulus.data(), 256, key.privateExponent.data(), 256, nullptr, 0, &trailer);
  // Message and trailer go into one buffer because SSignatureVerify takes a single block holding
  // both.
  Bytes all(message.size() + trailer.size());
  std::copy(message.begin(), message.end(), all.begin());
  std::copy(trailer.begin(), trailer.end(), all.begin() + static_cast<std::ptrdiff_t>(message.size()));
  return all;
}

void RSAVerify_ours(benchmark::State& state) {
  const Key& key = TheKey();
  const Bytes message = SignedMessage();
  for (auto _ : state) {
    // No digest is passed in, so whatever hashing of the 64-byte message the check needs is part
    // of the measured time.
    if (!SSignatureVerify(message.data(), static_cast<uint32_t>(message.size()), key.modulus.data(), 256,
                          key.publicExponent.data(), static_cast<uint32_t>(key.publicExponent.size())))
      state.SkipWithError("the signature did not verify");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void RSAVerify_ref(benchmark::State& state) {
  const Key& key = TheKey();
  const Bytes message = SignedMessage();
  // OpenSSL takes the signature most significant byte first.
  Bytes signature(message.end() - 256, message.end());
  std::reverse(signature.begin(), signature.end());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.pkey, nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  // Without padding the operation hands back the whole 256-byte block and does not parse it.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes block(256);
  for (auto _ : state) {
    // The length is both input and output, so it is set to the buffer's size again before each
    // call.
    size_t length = block.size();
    if (EVP_PKEY_verify_recover(ctx, block.data(), &length, signature.data(), signature.size()) != 1)
      state.SkipWithError("OpenSSL's public operation failed");
    // Adds the cost of a 20-byte comparison at the end of the block, 236 + 20 = 256. Its outcome
    // decides nothing.
    benchmark::DoNotOptimize(std::memcmp(block.data() + 236, message.data(), 20));
  }
  EVP_PKEY_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A signed archive of one 1 GiB file, made once in the scratch folder.
const std::string& SignedArchive() {
  // An empty path marks a failure. Being static, it is remembered too: later callers skip with an
  // error and do not try again.
  static const std::string path = [] {
    const std::string file = BenchSupport::Scratch() / "signed-1GiB.kvl";
    const Key& key = TheKey();
    uint64_t archive = 0;
    // The size is announced before any data is written, so the pieces must add up to it exactly:
    // 64 pieces of 16 MiB make 1 GiB.
    constexpr uint32_t kSize = 1u << 30, kPiece = 16u << 20;
    HSFILERecord* big = nullptr;
    if (!SFileCreateArchive(file.c_str(), 1, 0, &archive, nullptr) ||
        !SFileCreateFile(archive, "big.bin", kSize, 0, &big))
      return std::string();
    std::vector<uint8_t> piece(kPiece);
    std::mt19937_64 random(3);
    for (uint32_t at = 0; at < kSize; at += kPiece) {
      for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(piece.data() + i, &v, 8);
      }
      if (!SFileWriteFile(big, piece.data(), kPiece)) return std::string();
    }
    // The file is closed before signing, so the signature is made over its finished contents.
    SFileCloseFile(big);
    if (!SFileSignArchive(archive, key.publicExponent.data(), static_cast<uint32_t>(key.publicExponent.size()),
                          key.modulus.data(), 256, key.privateExponent.data(), 256, "") ||
        !SFileCloseArchive(archive))
      return std::string();
    return file;
  }();
  return path;
}

void Authenticate(benchmark::State& state, System_Util::SHA1BlockTransform transform) {
  const std::string& path = SignedArchive();
  uint64_t archive = 0;
  if (path.empty() || !SFileOpenArchive(path.c_str(), 1, 0, &archive)) {
    state.SkipWithError("the signed archive could not be made");
    return;
  }
  // Selected after SignedArchive has returned, so the archive is always built with the default
  // transform, and an early return above leaves the setting alone.
  System_Util::SHA1UseTransform(transform);
  const Key& key = TheKey();
  for (auto _ : state) {
    Tarnwick::Karvel::AuthResult result;
    if (!SFileAuthenticateArchiveEx(archive, &result, key.modulus.data(), 256, key.publicExponent.data(),
                                    static_cast<uint32_t>(key.publicExponent.size()), ""))
      state.SkipWithError("the archive did not authenticate");
  }
  System_Util::SHA1UseTransform(nullptr);
  // The size comes from the open archive, so it has to be read before the close below.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SFileGetArchiveSize(archive)));
  SFileCloseArchive(archive);
}

void Sha1sum(benchmark::State& state) {
  const std::string& path = SignedArchive();
  if (path.empty()) {
    state.SkipWithError("the signed archive could not be made");
    return;
  }
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child goes to /dev/null, which keeps the printed sums out of the
    // benchmark's report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>("sha1sum"), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    int status = 0;
    // The order matters: status holds the child's result just when the spawn and the wait have
    // both succeeded.
    if (posix_spawnp(&pid, "sha1sum", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("sha1sum failed");
    posix_spawn_file_actions_destroy(&actions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}

void Authenticate_ours(benchmark::State& state) { Authenticate(state, nullptr); }
void AuthenticateNoSHAExt_ours(benchmark::State& state) {
  // A null result from the AVX getter means that variant cannot be used, and the other vector
  // schedule takes its place.
  Authenticate(state, System_Util::SHA1TransformVectorScheduleAVX() ? System_Util::SHA1TransformVectorScheduleAVX()
                                                                    : System_Util::SHA1TransformVectorSchedule());
}

}  // namespace

BENCHMARK(RSAVerify_ours)->Name("RSA2048Verify/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(RSAVerify_ref)->Name("RSA2048Verify/ref")->Unit(benchmark::kMicrosecond);
BENCHMARK(Authenticate_ours)->Name("Authenticate/ours/1GiB")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(Sha1sum)->Name("Authenticate/ref/1GiB")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(AuthenticateNoSHAExt_ours)->Name("AuthenticateNoSHAExt/ours/1GiB")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
// Registered a second time under another name, so each variant of the check has a reference with
// its own prefix.
BENCHMARK(Sha1sum)->Name("AuthenticateNoSHAExt/ref/1GiB")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

BENCHMARK_MAIN();
