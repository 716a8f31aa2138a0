// Repair on demand over real streaming: an archive with MD5 chunks served
// by the scripted server, whose first answers carry a damaged byte. The
// damaged bytes become local; once the server serves the sound file, the
// repair makes the damaged range remote, streaming fetches it again and the
// read goes through.
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/Diagnostics.h"
#include "Streaming/StreamingSession.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Log.h"
#include "Tarnwick/Repair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KarvelFixtures;
using Tarnwick::Karvel::kArchiveLoadTables;

namespace {

constexpr const char kName[] = "data\\file.bin";
constexpr uint32_t kMD5Chunk = 4096;
constexpr size_t kFileSize = 40'000;

class StreamedRepair : public StreamingTest::StreamingSession {
 protected:
  void SetUp() override {
    StreamingSession::SetUp();
    Tarnwick::Log::SetPref(Tarnwick::Repair::kRepairLogClass, Tarnwick::Log::kPrefLogDir, m_logs.path().c_str());
    const std::string text = StreamingTest::SourceBytes(kFileSize, 7);
    m_content.assign(text.begin(), text.end());
    ArchiveRecipe recipe;
    recipe.version = 3;
    recipe.md5ChunkSize = kMD5Chunk;
    recipe.files = {{.name = kName, .data = m_content, .flags = kFlagExists}};
    m_built = Build(recipe);
  }
  void TearDown() override {
    if (m_archive) SFileCloseArchive(m_archive);
    StreamingSession::TearDown();
    SFileDisableRepairOnDemand(true);
  }

  // Serves the archive with the byte at `at` changed and starts streaming.
  void ServeDamaged(uint64_t at) {
    std::string bytes(m_built.bytes.begin(), m_built.bytes.end());
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    m_served = remote->FileOf(remote->Add("game.kvl", bytes, StreamingTest::kPlain));
    StreamingTest::ManifestText manifest(server.Url(""));
    manifest.File("game.kvl", "game.kvl", static_cast<int64_t>(bytes.size()), StreamingTest::kPlain);
    ASSERT_TRUE(Start(manifest.Text()));
  }
  // From now on the server answers with the sound archive.
  void ServeSound() { TestSupport::WriteFile(m_served, std::string(m_built.bytes.begin(), m_built.bytes.end())); }

  bool OpenArchive(uint32_t flags) {
    return SFileOpenArchive(LocalPath("game.kvl").c_str(), 1, flags, &m_archive);
  }
  Bytes Load() {
    void* data = nullptr;
    uint32_t size = 0;
    if (!SFileLoadFile(m_archive, kName, &data, &size, 0, 0)) return {};
    Bytes bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    SFileUnloadFile(data);
    return bytes;
  }
  uint64_t DataAt() const { return m_built.archiveStart + m_built.Find(kName)->block.position; }
  // Whether the server was asked for a range holding byte `at` from journal
  // entry `from` on.
  bool Fetched(uint64_t from, uint64_t at) const {
    for (const StreamingTest::Fetch& fetch : StreamingTest::FetchesSince(server, from))
      if (fetch.first <= static_cast<int64_t>(at) && static_cast<int64_t>(at) <= fetch.last) return true;
    return false;
  }
  std::string RepairLog() {
    Tarnwick::Log::Flush(Tarnwick::Repair::kRepairLogClass);
    return TestSupport::ReadFile(m_logs / "Logs/repair-on-demand.log");
  }

  TestSupport::TempDir m_logs;
  Bytes m_content;
  BuiltArchive m_built;
  std::string m_served;
  uint64_t m_archive = 0;
};

}  // namespace

TEST_F(StreamedRepair, ADamagedMD5BlockIsFetchedAgain) {
  const uint64_t damaged = DataAt() + 2 * kMD5Chunk + 100;  // MD5 block #2
  ServeDamaged(damaged);
  SFileDisableRepairOnDemand(true);
  ASSERT_TRUE(OpenArchive(0));
  {
    const KarvelTest::CapturedDiagnostics quiet;
    EXPECT_TRUE(Load().empty()) << "the damaged block is local now";
  }

  ServeSound();
  SFileDisableRepairOnDemand(false);  // the handler is chosen at each open
  const uint64_t from = JournalEnd();
  EXPECT_EQ(Load(), m_content);
  EXPECT_TRUE(Fetched(from, damaged));
  EXPECT_TRUE(Fetched(from, DataAt() + kFileSize + 2 * 16)) << "the block's MD5 entry";
  const std::string log = RepairLog(), name = LocalPath("game.kvl") + " # data\\file.bin";
  EXPECT_NE(log.find("Detected corruption in " + name + " for MD5 block #2, amount = 4096\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Succeeded to re-read MD5 (file = " + name), std::string::npos) << log;

  // Repaired, the bytes stay sound: a later read asks the server nothing.
  const uint64_t after = JournalEnd();
  EXPECT_EQ(Load(), m_content);
  EXPECT_TRUE(StreamingTest::FetchesSince(server, after).empty());
}

TEST_F(StreamedRepair, ADamagedTableIsFetchedAgainAtOpen) {
  ServeDamaged(m_built.hashTableAt + 3);
  SFileDisableRepairOnDemand(true);
  {
    const KarvelTest::CapturedDiagnostics quiet;
    if (OpenArchive(kArchiveLoadTables)) {  // the damaged table is local now
      EXPECT_TRUE(Load().empty());
      SFileCloseArchive(m_archive);
      m_archive = 0;
    }
  }

  ServeSound();
  SFileDisableRepairOnDemand(false);
  const uint64_t from = JournalEnd();
  ASSERT_TRUE(OpenArchive(kArchiveLoadTables));
  EXPECT_EQ(Load(), m_content);
  EXPECT_TRUE(Fetched(from, m_built.hashTableAt + 3));
  EXPECT_NE(RepairLog().find("Successfully re-read and verify the bad section: file = "), std::string::npos)
      << RepairLog();
}
