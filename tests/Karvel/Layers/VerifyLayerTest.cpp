// The verify layer on real files: written data read back through the
// verify and cache stack, the chunks a direct write checks, the writes it
// refuses, read-back faults, resizing, and its checksum table.
#include "System/FileTestSupport.h"
#include "Karvel/Layers/LayerProbe.h"
#include "Karvel/Codecs/CoderInputs.h"

#include "Packages/Karvel/Layers/ChecksumLayer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace System_Karvel;
using namespace KarvelTest;
using FileTest::ReadFile;
using FileTest::TempDir;
using FileTest::WriteFile;

namespace {

constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kReadWrite = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite;

KvlHandleRecord* OpenOn(Kvlsystem* top, const std::string& path) { return OpenNamed(top, path.c_str(), kReadWrite); }

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A layer that flips the first byte of every read that passes it upward.
bool CorruptRead(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  if (params->operation == &Kvlsystem::read && params->count > 0) static_cast<uint8_t*>(params->buffer)[0] ^= 1;
  return true;
}
const Kvlsystem kCorruptingLayer = {.bits = 0, .lower = nullptr, .open = CorruptRead, .close = CorruptRead,
                                    .read = CorruptRead, .write = CorruptRead, .flush = CorruptRead,
                                    .getfilesize = CorruptRead, .setfilesize = CorruptRead,
                                    .setposition = CorruptRead, .reload = CorruptRead, .abandon = CorruptRead,
                                    .getphysicalspan = CorruptRead};

}  // namespace

// Data written through the plain-file stack with verification (verify
// under the cache) in pieces of any size is on disk as written; every
// chunk was read back once.
TEST(KarvelVerifyLayer, WrittenDataReadsBackThroughTheStack) {
  TempDir dir;
  const std::string path = dir / "written.bin";
  const std::vector<uint8_t> data = RandomBytes(5 * kMiB / 2 + 12345);
  HSFILERecord file(OpenOn(FindIOStackManager(kStackBase | kStackVerify), path));
  ASSERT_TRUE(file);
  ASSERT_NE(file->verify, nullptr);
  for (size_t at = 0; at < data.size();) {
    const uint32_t piece = std::min<uint32_t>(static_cast<uint32_t>(data.size() - at), 300000 + at % 7777);
    ASSERT_TRUE(file.Write(data.data() + at, static_cast<int64_t>(at), piece));
    at += piece;
  }
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(file.GetFileSize(), static_cast<int64_t>(data.size()));
  uint32_t chunk = 0;
  EXPECT_FALSE(file->verify->table.FindKnownChecksum(&chunk));  // each chunk was read back and matched
  file.Release();
  EXPECT_EQ(ReadFile(path), Text(data));
}

// In a 5 MiB file a write of 2 MiB at 1 MiB checks chunks 1 and 2; one of
// 1.5 MiB there fails before anything is written (neither the end nor whole
// chunks). In a file of 2.5 MiB the same write reaches the end and checks
// chunk 2 over its 0.5 MiB.
TEST(KarvelVerifyLayer, DirectWritesAndTheChunksTheyCheck) {
  struct Case {
    uint32_t fileSize, count;
    bool ok;
    std::vector<std::pair<int64_t, int32_t>> readBacks;
  } cases[] = {
      {5 * kMiB, 2 * kMiB, true, {{kMiB, kMiB}, {2 * kMiB, kMiB}}},
      {5 * kMiB, 3 * kMiB / 2, false, {}},
      {5 * kMiB / 2, 3 * kMiB / 2, true, {{kMiB, kMiB}, {2 * kMiB, kMiB / 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileSize) + " / " + std::to_string(c.count));
    TempDir dir;
    const std::string path = dir / "direct.bin";
    WriteFile(path, std::string(c.fileSize, 'x'));
    TestStack stack{&s_basestack, &s_userdatastack, &kProbeLayer, &s_verifystack};
    HSFILERecord file(OpenOn(stack.top(), path));
    ASSERT_TRUE(file);
    const std::vector<uint8_t> data = RandomBytes(c.count);
    Probe probe;
    EXPECT_EQ(file.Write(data.data(), kMiB, c.count), c.ok);
    std::vector<std::pair<int64_t, int32_t>> readBacks;
    for (const auto& call : probe.Of(&Kvlsystem::read)) readBacks.emplace_back(call.offset, call.count);
    EXPECT_EQ(readBacks, c.readBacks);
    EXPECT_EQ(probe.Of(&Kvlsystem::write).size(), c.ok ? 1u : 0u);
  }
}

// Unaligned offsets are refused before writing; a read-back that fails or
// differs fails the write after the data went down.
TEST(KarvelVerifyLayer, RefusedWritesAndReadBackFaults) {
  TempDir dir;
  const std::string path = dir / "faults.bin";
  WriteFile(path, std::string(2 * kMiB, 'x'));
  const std::vector<uint8_t> data = RandomBytes(kMiB);
  {
    TestStack stack{&s_basestack, &s_userdatastack, &kProbeLayer, &s_verifystack};
    HSFILERecord file(OpenOn(stack.top(), path));
    Probe probe;
    EXPECT_FALSE(file.Write(data.data(), 4096, kMiB));
    EXPECT_TRUE(probe.calls.empty());
    probe.failReads = true;
    EXPECT_FALSE(file.Write(data.data(), 0, kMiB));
    EXPECT_EQ(probe.Of(&Kvlsystem::write).size(), 1u);
  }
  {
    TestStack stack{&s_basestack, &s_userdatastack, &kCorruptingLayer, &s_verifystack};
    HSFILERecord file(OpenOn(stack.top(), path));
    EXPECT_FALSE(file.Write(data.data(), kMiB, kMiB));
  }
  EXPECT_EQ(ReadFile(path).substr(kMiB), Text(data));  // written, then found different
}

// Setting the size it has already does not reach the layers below; another
// size forgets the checksums at and beyond it and goes down.
TEST(KarvelVerifyLayer, SetFileSize) {
  TempDir dir;
  const std::string path = dir / "sized.bin";
  WriteFile(path, std::string(3 * kMiB, 'x'));
  TestStack stack{&s_basestack, &s_userdatastack, &kProbeLayer, &s_verifystack};
  HSFILERecord file(OpenOn(stack.top(), path));
  Probe probe;
  EXPECT_TRUE(file.SetFileSize(3 * kMiB));
  EXPECT_TRUE(probe.calls.empty());
  ASSERT_TRUE(file->verify->table.SetChecksum(2, 7));
  EXPECT_TRUE(file.SetFileSize(2 * kMiB));
  EXPECT_EQ(probe.Of(&Kvlsystem::setfilesize).size(), 1u);
  uint32_t chunk = 0;
  EXPECT_FALSE(file->verify->table.FindKnownChecksum(&chunk));
  EXPECT_EQ(file.GetFileSize(), 2 * kMiB);
  EXPECT_EQ(FileTest::FileSize(path), 2 * kMiB);
}

// The table grows by doubling its groups, keeps chunks apart and forgets
// from a chunk on.
TEST(KarvelVerifyLayer, ChecksumTable) {
  VerifyData::ChecksumTable table;
  ASSERT_TRUE(table.SetChecksum(3, 30));
  EXPECT_EQ(table.groups.Count(), 1u);
  ASSERT_TRUE(table.SetChecksum(100, 1000));
  EXPECT_EQ(table.groups.Count(), 4u);
  ASSERT_TRUE(table.SetChecksum(40, 400));
  EXPECT_EQ(table.GetChecksum(100), 1000u);
  uint32_t chunk = 4;
  ASSERT_TRUE(table.FindKnownChecksum(&chunk));
  EXPECT_EQ(chunk, 40u);
  table.ForgetChecksum(40);
  chunk = 4;
  ASSERT_TRUE(table.FindKnownChecksum(&chunk));
  EXPECT_EQ(chunk, 100u);
  table.ForgetAllChecksumsAtOrBeyond(2);
  EXPECT_EQ(table.groups.Count(), 1u);
  chunk = 0;
  EXPECT_FALSE(table.FindKnownChecksum(&chunk));
  ASSERT_TRUE(table.SetChecksum(1, 10));
  table.ForgetAllChecksumsAtOrBeyond(2);
  chunk = 0;
  ASSERT_TRUE(table.FindKnownChecksum(&chunk));
  EXPECT_EQ(chunk, 1u);
}
