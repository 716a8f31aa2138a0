// Test support for archives the engine writes: archives created and opened
// by path in a temporary folder, files added from byte vectors, files read
// back whole, and the independent checker's view of an archive file.
#pragma once

#include "Karvel/Support/ArchiveFiles.h"
#include "Karvel/Fixtures/ArchiveFixture.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"
#include "Tarnwick/Util/Digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <algorithm>
#include <vector>

namespace KarvelTest {

// An open file of the engine, closed at the end of the scope.
using OpenFile = Tarnwick::Karvel::ScopedFile;

// Archive open flags of an archive opened to be changed.
inline constexpr uint32_t kWritable = Tarnwick::Karvel::kArchiveWritable;

// Archives created and opened by path in a temporary folder; every one
// still open at the end of the test is closed (which commits it).
class WrittenArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearErrors(); }
  void TearDown() override { m_open.clear(); }

  std::string Path(const std::string& name) const { return m_dir / name; }
  // Creates by path; 0 when the creation fails.
  uint64_t TryCreate(const std::string& name, uint32_t userData, const Tarnwick::Karvel::ArchiveOptions* options) {
    uint64_t handle = 0;
    if (!SFileCreateArchive(Path(name).c_str(), 1, userData, &handle, options)) {
      EXPECT_EQ(handle, 0u);
      return 0;
    }
    return Keep(handle);
  }
  // Opens by path; the test fails when it does not open.
  uint64_t OpenByPath(const std::string& name, uint32_t flags, int priority = 1) {
    uint64_t handle = 0;
    EXPECT_TRUE(SFileOpenArchive(Path(name).c_str(), priority, flags, &handle)) << name;
    return Keep(handle);
  }
  // Closes an archive of the test (a writing phase commits).
  bool Close(uint64_t handle) {
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
      if (it->get() != handle) continue;
      const bool closed = it->Close();
      m_open.erase(it);
      return closed;
    }
    return SFileCloseArchive(handle);
  }
  // Closes `handle` at the end of the test.
  uint64_t Keep(uint64_t handle) {
    if (handle) m_open.emplace_back(handle);
    return handle;
  }
  // Takes `handle` out of the test's care: the test closes or abandons it.
  void Forget(uint64_t handle) {
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
      if (it->get() != handle) continue;
      it->Release();
      m_open.erase(it);
      return;
    }
  }

  FileTest::TempDir m_dir;
  std::vector<Tarnwick::Karvel::ScopedArchive> m_open;
};

// Adds a file to an archive: created with `flags`, written in one write,
// closed. False when any step fails.
inline bool AddFile(uint64_t archive, const std::string& name, const Bytes& data, uint32_t flags) {
  HSFILERecord* created = nullptr;
  if (!SFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(data.size()), flags, &created)) return false;
  OpenFile file(created);
  return data.empty() || SFileWriteFile(file.get(), data.data(), static_cast<uint32_t>(data.size()));
}

// A file of an archive read whole; nothing when it cannot be loaded.
inline std::optional<Bytes> Load(uint64_t archive, const std::string& name) {
  void* data = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name.c_str(), &data, &size, 0, 0)) return std::nullopt;
  Bytes bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  SFileUnloadFile(data);
  return bytes;
}

// The entry of a name in an archive, as its open file reports it.
struct EntryView {
  bool found = false;
  uint64_t position = 0;
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  uint32_t crc = 0;
  Tarnwick::Util::Digest<16> md5{};
};

inline EntryView Entry(uint64_t archive, const std::string& name) {
  EntryView view;
  HSFILERecord* opened = nullptr;
  if (SFileOpenFileEx(archive, name.c_str(), 0, &opened) != Tarnwick::Karvel::kOpenedInArchive) return view;
  OpenFile file(opened);
  const System_SFile::BLOCKENTRY& entry = file->get()->blockEntry;
  view = {true, entry.position, entry.storedSize, entry.fileSize, entry.flags, entry.crc, entry.md5};
  return view;
}

inline Tarnwick::Util::Digest<16> MD5Of(const Bytes& data) {
  Tarnwick::Util::Digest<16> digest;
  Tarnwick::Util::MD5::Hash(digest, data.data(), data.size());
  return digest;
}

// One file an archive is expected to hold.
struct Expected {
  std::string name;
  Bytes data;
};

// Every expected file reads back through the engine with its bytes, and
// its recorded CRC-32 and MD5 are those of the bytes.
inline void ExpectFiles(uint64_t archive, const std::vector<Expected>& files) {
  for (const Expected& expected : files) {
    SCOPED_TRACE(expected.name);
    const std::optional<Bytes> read = Load(archive, expected.name);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, expected.data);
    const EntryView entry = Entry(archive, expected.name);
    EXPECT_EQ(entry.crc, Tarnwick::Util::CRC32(expected.data.data(), expected.data.size(), 0));
    EXPECT_EQ(entry.md5, MD5Of(expected.data));
  }
}

// The independent checker reads the archive file without a problem and
// finds every expected file (and no other) with its bytes, CRC-32 and MD5,
// and the attributes file records the same values.
inline void ExpectCheckerAgrees(const std::string& path, const std::vector<Expected>& files) {
  const KarvelFixtures::CheckedArchive checked = KarvelFixtures::CheckFile(path);
  ASSERT_TRUE(checked.error.empty()) << checked.error;
  for (const std::string& problem : checked.problems) ADD_FAILURE() << problem;
  size_t named = 0;
  for (const KarvelFixtures::CheckedFile& file : checked.files)
    if (file.name.empty() || file.name.front() != '(') ++named;
  EXPECT_EQ(named, files.size());
  for (const Expected& expected : files) {
    SCOPED_TRACE(expected.name);
    const KarvelFixtures::CheckedFile* file = checked.Find(expected.name);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->ok()) << file->error;
    EXPECT_EQ(file->data, expected.data);
    EXPECT_EQ(file->md5, MD5Of(expected.data));
    if (checked.attributes && !checked.attributes->crcs.empty()) {
      EXPECT_EQ(checked.attributes->crcs.at(file->blockIndex), file->crc);
    }
    if (checked.attributes && !checked.attributes->md5s.empty()) {
      EXPECT_EQ(checked.attributes->md5s.at(file->blockIndex), file->md5);
    }
  }
}

}  // namespace KarvelTest
