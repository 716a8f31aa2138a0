// Changing an open archive while other threads look names up, open and
// read them: deleting names from a cache archive, whose deletions stay in
// memory, and from an archive opened to be changed, whose first deletion
// starts a writing phase that the close commits; setting the archive's
// language and a file's time. The lookups read the tables without the
// record lock, so every name never deleted must be found with its contents
// each time, and a name being deleted found whole or not at all.
#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Support/WrittenArchives.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace KarvelFixtures;
using namespace KarvelTest;
using namespace Tarnwick::Karvel;

namespace {

constexpr int kReaders = 3;
constexpr int kKeptFiles = 24;
constexpr int kDeletedFiles = 24;
// Every reader goes over all names at least this often, and on until the
// changes are done, but never more often than the bound.
constexpr int kLeastRounds = 2;
constexpr int kMostRounds = 2000;

struct NamedFile {
  std::string name;
  Bytes data;
};

Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 7);  // compressible
  return bytes;
}

// What one open and read of a name gave.
enum class Seen { kWhole, kAbsent, kWrong };

Seen OpenAndRead(uint64_t archive, const NamedFile& file) {
  HSFILERecord* opened = nullptr;
  if (SFileOpenFileEx(archive, file.name.c_str(), 0, &opened) != kOpenedInArchive) return Seen::kAbsent;
  OpenFile scoped(opened);
  if (SFileGetFileSize(opened) != static_cast<int64_t>(file.data.size())) return Seen::kWrong;
  Bytes read(file.data.size());
  uint32_t got = 0;
  if (!SFileReadFile(opened, read.data(), static_cast<uint32_t>(read.size()), &got) || got != read.size())
    return Seen::kWrong;
  return read == file.data ? Seen::kWhole : Seen::kWrong;
}

// One reader's findings, reported on the test's thread.
struct Findings {
  int rounds = 0;
  int keptMissed = 0;     // a name never deleted not found, or found wrong
  int deletedWrong = 0;   // a name being deleted found with other contents
  std::string first;      // the first fault, for the message
};

class ChangeWhileReadingTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    SFileDisableRepairOnDemand(true);
    ClearErrors();
    // 48 names in a hash table of 64 entries, so kept and deleted names
    // share probe chains; a third of the files are stored in sectors.
    ArchiveRecipe recipe;
    recipe.hashTableSize = 64;
    for (int i = 0; i < kKeptFiles + kDeletedFiles; ++i) {
      const bool deleted = i % 2 == 1;
      NamedFile file{std::string(deleted ? "gone\\file" : "kept\\file") + std::to_string(i) + ".bin",
                     RandomBytes(1000 + 733 * static_cast<size_t>(i), static_cast<uint32_t>(i))};
      const uint32_t flags = i % 3 == 0 ? kFlagExists | kFlagCompressed | kFlagSectorChecksums : kFlagExists;
      recipe.files.push_back({.name = file.name, .data = file.data, .flags = flags});
      (deleted ? m_deleted : m_kept).push_back(std::move(file));
    }
    m_path = m_files.Write(Build(recipe).bytes, "shared.kvl");
  }

  // Reads every kept name, and between them the watched one of the others,
  // until the changes are done, noting what it found.
  void Read(int reader, uint64_t archive, std::latch& started, const std::atomic<bool>& changesDone,
            const std::atomic<size_t>& watched, Findings& findings) {
    started.count_down();
    auto note = [&](int& count, const std::string& what) {
      if (count++ == 0 && findings.first.empty()) findings.first = what;
    };
    for (; findings.rounds < kMostRounds && (findings.rounds < kLeastRounds || !changesDone.load());
         ++findings.rounds) {
      for (size_t k = 0; k < m_kept.size(); ++k) {
        // Each reader starts at another name, so the threads meet on each.
        const NamedFile& file = m_kept[(k + static_cast<size_t>(reader) * 5) % m_kept.size()];
        if (SFileFileExists(archive, file.name.c_str(), 0, nullptr) != kFileInArchive)
          note(findings.keptMissed, file.name + " not found");
        else if (OpenAndRead(archive, file) != Seen::kWhole)
          note(findings.keptMissed, file.name + " not opened whole");
        const NamedFile& going = m_deleted[watched.load(std::memory_order_relaxed)];
        if (OpenAndRead(archive, going) == Seen::kWrong) note(findings.deletedWrong, going.name + " read wrong");
      }
    }
  }

  // Runs the readers over the archive while this thread makes its changes,
  // setting which name of `m_deleted` the readers watch.
  void ChangeWhileReading(uint64_t archive, const std::function<void(std::atomic<size_t>& watched)>& change) {
    std::latch started(kReaders);
    std::atomic<bool> changesDone{false};
    std::atomic<size_t> watched{0};
    std::vector<Findings> findings(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&, r] { Read(r, archive, started, changesDone, watched, findings[r]); });
    started.wait();
    change(watched);
    changesDone.store(true);
    for (std::thread& reader : readers) reader.join();
    for (const Findings& found : findings) {
      EXPECT_LT(found.rounds, kMostRounds) << "the changes did not end within the readers' rounds";
      EXPECT_EQ(found.keptMissed, 0) << found.first;
      EXPECT_EQ(found.deletedWrong, 0) << found.first;
    }
  }

  // Deletes every name of `m_deleted` while the readers watch it go.
  void DeleteWhileReading(uint64_t archive) {
    ChangeWhileReading(archive, [&](std::atomic<size_t>& watched) {
      for (size_t d = 0; d < m_deleted.size(); ++d) {
        watched.store(d, std::memory_order_relaxed);
        EXPECT_EQ(SFileDeleteFile(archive, m_deleted[d].name.c_str(), 0), kDeletedInArchive) << m_deleted[d].name;
      }
    });
  }

  // Every kept name is there whole, every deleted one gone.
  void ExpectDeletedGone(uint64_t archive) {
    for (const NamedFile& file : m_kept) EXPECT_EQ(OpenAndRead(archive, file), Seen::kWhole) << file.name;
    for (const NamedFile& file : m_deleted) {
      EXPECT_EQ(SFileFileExists(archive, file.name.c_str(), 0, nullptr), kFileNotFound) << file.name;
      EXPECT_EQ(OpenAndRead(archive, file), Seen::kAbsent) << file.name;
    }
  }

  // Opens the archive file by its path (so that a writable archive can be
  // written); 0 when it does not open.
  uint64_t Open(uint32_t flags) const {
    uint64_t handle = 0;
    return SFileOpenArchive(m_path.c_str(), 1, flags, &handle) ? handle : 0;
  }

  ArchiveFiles m_files;
  std::string m_path;
  std::vector<NamedFile> m_kept, m_deleted;
};

TEST_P(ChangeWhileReadingTest, NamesNeverDeletedAreFoundWholeThroughout) {
  const uint32_t flags = GetParam();
  {
    ScopedArchive archive(Open(flags | kArchiveLoadTables));
    ASSERT_NE(archive.get(), 0u);
    DeleteWhileReading(archive.get());
    ExpectDeletedGone(archive.get());
    ASSERT_TRUE(archive.Close());
  }
  // A cache forgets its deletions with its close; a changed archive keeps
  // them.
  ScopedArchive reopened(Open(0));
  ASSERT_NE(reopened.get(), 0u);
  if (flags & kArchiveWritable) {
    ExpectDeletedGone(reopened.get());
  } else {
    for (const NamedFile& file : m_deleted) EXPECT_EQ(OpenAndRead(reopened.get(), file), Seen::kWhole) << file.name;
  }
}

// The archive's language and a file's time change in memory while the
// readers look names up, open and read them: every name stays found whole,
// and the last time set is the file's.
TEST_P(ChangeWhileReadingTest, LanguageAndTimeChangeWhileNamesAreRead) {
  ScopedArchive archive(Open(GetParam() | kArchiveLoadTables));
  ASSERT_NE(archive.get(), 0u);
  const NamedFile& timed = m_deleted.front();
  HSFILERecord* opened = nullptr;
  ASSERT_EQ(SFileOpenFileEx(archive.get(), timed.name.c_str(), 0, &opened), kOpenedInArchive);
  OpenFile file(opened);
  constexpr uint64_t kChanges = 200;
  ChangeWhileReading(archive.get(), [&](std::atomic<size_t>&) {
    for (uint64_t k = 1; k <= kChanges; ++k) {
      SFileSetArchiveLocale(archive.get(), k % 2 ? 0x409 : 0);
      EXPECT_TRUE(SFileSetFileTime(opened, 0x01D0000000000000 + k));
    }
  });
  System_SFile::BLOCKENTRY entry{};
  ASSERT_TRUE(SFileGetFileDetails(archive.get(), timed.name.c_str(), Tarnwick::Util::Digest<16>::k_invalid, 0,
                                  nullptr, &entry));
  EXPECT_EQ(entry.fileTime, 0x01D0000000000000 + kChanges);
}

INSTANTIATE_TEST_SUITE_P(Archives, ChangeWhileReadingTest, ::testing::Values(kArchiveCache, kArchiveWritable),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == kArchiveCache ? "Cache" : "Writable";
                         });

}  // namespace
