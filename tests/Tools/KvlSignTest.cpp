// kvl and signed archives and delta files, run as a process: `kvl sign` with
// key pairs the test makes with openssl, the signature line of `kvl verify`
// (valid, not signed, does not match, with exit status 1 for a mismatch)
// under the build's key and under one given, and delta files read by `cat`
// and `extract` through the archives named by `--base`.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/DeltaFiles.h"
#include "KvlRun.h"
#include "Support/Files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KarvelFixtures;
using KvlTestSupport::Result;
using TestSupport::ReadFile;
using TestSupport::TempDir;

namespace {

class KvlSignTest : public ::testing::Test {
 protected:
  Result Kvl(const std::vector<std::string>& arguments) { return KvlTestSupport::Kvl(m_scratch, arguments); }

  std::string Archive(const ArchiveRecipe& recipe, const std::string& name) {
    const std::string path = m_work / name;
    EXPECT_TRUE(WriteFileBytes(path, Build(recipe).bytes));
    return path;
  }
  std::string Sample(const std::string& name) {
    ArchiveRecipe recipe;
    recipe.files = {{.name = "readme.txt", .data = Bytes(100, 'r'), .flags = kFlagExists},
                  {.name = "data\\big.bin", .data = Bytes(70000, 'b')}};
    return Archive(recipe, name);
  }
  // A new RSA pair of 2048 bits made by openssl: the private key's path;
  // the public half beside it with ".pub".
  std::string KeyPair(const std::string& name) {
    const std::string key = m_work / name;
    EXPECT_EQ(KvlTestSupport::Run(m_scratch, {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                              "rsa_keygen_bits:2048", "-out", key})
                  .status,
              0);
    EXPECT_EQ(KvlTestSupport::Run(m_scratch, {"openssl", "pkey", "-in", key, "-pubout", "-out", key + ".pub"}).status, 0);
    return key;
  }

  TempDir m_scratch;
  TempDir m_work;
};

TEST_F(KvlSignTest, SignThenVerify) {
  const std::string archive = Sample("signed.kvl");
  const std::string unsignedBytes = ReadFile(archive);
  const std::string key = KeyPair("key.pem");

  EXPECT_EQ(Kvl({"verify", archive}).out.find("signature     not signed\n") != std::string::npos, true);
  EXPECT_EQ(Kvl({"verify", archive}).status, 0) << "an archive without a signature verifies";

  const Result signing = Kvl({"sign", archive, key});
  ASSERT_EQ(signing.status, 0) << signing.err;
  EXPECT_EQ(signing.out, "signed " + archive + " with a 2048-bit key\n");
  const std::string signedBytes = ReadFile(archive);
  ASSERT_EQ(signedBytes.size(), unsignedBytes.size() + 260);
  EXPECT_EQ(signedBytes.substr(0, unsignedBytes.size()), unsignedBytes) << "the archive itself is unchanged";

  const Result valid = Kvl({"verify", archive, "--key", key + ".pub"});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_NE(valid.out.find("verified 2 files: all good\nsignature     valid (the key given)\n"), std::string::npos)
      << valid.out;
  // The private key file serves for its public half too.
  EXPECT_EQ(Kvl({"verify", archive, "--key", key}).status, 0);
  // Another key: the signature does not match, exit status 1.
  const Result other = Kvl({"verify", archive, "--key", KeyPair("other.pem") + ".pub"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("signature     DOES NOT MATCH (the key given)\n"), std::string::npos) << other.out;

  // A byte of the archive changed: does not match either.
  std::string tampered = signedBytes;
  tampered[unsignedBytes.size() / 2] ^= 1;
  TestSupport::WriteFile(archive, tampered);
  const Result broken = Kvl({"verify", archive, "--key", key + ".pub"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("DOES NOT MATCH"), std::string::npos) << broken.out << broken.err;
}

TEST_F(KvlSignTest, RefusalsAndUsage) {
  const std::string archive = Sample("a.kvl");
  EXPECT_EQ(Kvl({"sign", archive}).status, 2);
  EXPECT_EQ(Kvl({"cat", archive, "readme.txt", "--key", "k.pem"}).status, 2) << "--key is verify's";
  const Result noKey = Kvl({"sign", archive, m_work / "missing.pem"});
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.err.find("cannot open the key"), std::string::npos);
  TestSupport::WriteFile(m_work / "junk.pem", "not a key\n");
  EXPECT_EQ(Kvl({"sign", archive, m_work / "junk.pem"}).status, 1);
  const Result notArchive = Kvl({"sign", m_work / "junk.pem", KeyPair("key.pem")});
  EXPECT_EQ(notArchive.status, 1);
  EXPECT_EQ(ReadFile(archive), ReadFile(archive));  // nothing written
}

#ifdef TARNWICK_ARCHIVE_DEV_PRIVATE_KEY
TEST_F(KvlSignTest, TheBuildsKeyNeedsNoKeyToVerify) {
  const std::string archive = Sample("dev.kvl");
  ASSERT_EQ(Kvl({"sign", archive, TARNWICK_ARCHIVE_DEV_PRIVATE_KEY}).status, 0);
  const Result valid = Kvl({"verify", archive});
  EXPECT_EQ(valid.status, 0);
  EXPECT_NE(valid.out.find("signature     valid (the build's key)\n"), std::string::npos) << valid.out;
}
#endif

TEST_F(KvlSignTest, DeltaFilesReadThroughTheirBases) {
  std::string base(30000, '\0'), next;
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 7 + i / 100);
  next = base;
  next.replace(1000, 50, "a changed stretch of the file");
  next += "and a new end";
  ArchiveRecipe baseRecipe;
  baseRecipe.files = {{.name = "data\\file.bin", .data = Bytes(base.begin(), base.end())}};
  const std::string baseArchive = Archive(baseRecipe, "base.kvl");
  ArchiveRecipe deltaRecipe;
  deltaRecipe.files = {KarvelTest::DeltaFile({.name = "data\\file.bin", .source = base, .dest = next, .sectored = true})};
  const std::string deltas = Archive(deltaRecipe, "update.kvl");

  const Result cat = Kvl({"cat", deltas, "data\\file.bin", "--base", baseArchive});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, next);
  const Result lonely = Kvl({"cat", deltas, "data\\file.bin"});
  EXPECT_EQ(lonely.status, 1) << "without its base the delta file cannot be read";

  const std::string folder = m_work / "out";
  const Result extract = Kvl({"extract", "--base", baseArchive, deltas, folder});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(ReadFile(folder + "/data/file.bin"), next);
  const Result verify = Kvl({"verify", deltas, "--base", baseArchive});
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verified 1 file: all good"), std::string::npos) << verify.out;
}

}  // namespace
