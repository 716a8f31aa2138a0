// Test support for opened archives: fixture archives written to real files
// in a temporary folder and opened through the engine, the records behind
// handles, and the messages the engine left.
#pragma once

#include "System/FileTestSupport.h"
#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Karvel/Support/Diagnostics.h"
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KarvelTest {

using KarvelFixtures::Bytes;

// The archive file's own stack over a plain file, as the engine's disk
// opener builds it; an empty handle when the file cannot be opened.
inline HSFILERecord OpenPlainFile(const std::string& path) {
  auto* record = new Tarnwick::Karvel::KvlHandleRecord();
  record->stack = System_Karvel::FindIOStackManager(System_Karvel::kStackBase);
  System_Karvel::KvlParams params;
  params.operation = &Tarnwick::Karvel::Kvlsystem::open;
  params.name = path.c_str();
  params.openFlags = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist;
  if (!System_Karvel::CallStack(record, &params)) {
    delete record;
    return HSFILERecord();
  }
  return HSFILERecord(record);
}

// Archive files in a temporary folder, opened through `SFileOpenArchive`
// over an open file. Every archive still open at the end is closed.
class ArchiveFiles {
 public:
  ArchiveFiles() = default;
  ArchiveFiles(const ArchiveFiles&) = delete;
  ArchiveFiles& operator=(const ArchiveFiles&) = delete;

  // Writes the bytes to a new file of the folder and returns its path.
  std::string Write(const Bytes& bytes, const std::string& name = {}) {
    const std::string path = m_dir / (name.empty() ? "archive" + std::to_string(++m_files) + ".kvl" : name);
    EXPECT_TRUE(KarvelFixtures::WriteFileBytes(path, bytes));
    return path;
  }

  // Opens the bytes as an archive named by its path; 0 when the open fails.
  uint64_t Open(const Bytes& bytes, uint32_t flags = 0, int priority = 1) {
    return OpenPath(Write(bytes), flags, priority);
  }

  // Opens the file at the path as an archive over its own open file.
  uint64_t OpenPath(const std::string& path, uint32_t flags = 0, int priority = 1) {
    HSFILERecord file = OpenPlainFile(path);
    EXPECT_TRUE(file) << path;
    uint64_t handle = 0;
    if (!SFileOpenArchive(&file, path.c_str(), priority, flags, &handle)) {
      EXPECT_EQ(handle, 0u);
      return 0;
    }
    m_open.emplace_back(handle);
    return handle;
  }

  // Closes an archive opened here (and forgets it).
  bool Close(uint64_t handle) {
    Forget(handle);
    return SFileCloseArchive(handle);
  }

  // Forgets an archive closed or abandoned by the test itself.
  void Forget(uint64_t handle) {
    std::erase_if(m_open, [handle](Tarnwick::Karvel::ScopedArchive& open) {
      return open.get() == handle && open.Release();
    });
  }

  const FileTest::TempDir& dir() const { return m_dir; }

 private:
  FileTest::TempDir m_dir;
  std::vector<Tarnwick::Karvel::ScopedArchive> m_open;
  int m_files = 0;
};

// The newest message on the calling thread's error stack, and its code.
inline std::string NewestError() {
  const Tarnwick::Debug::ErrorStackRecord* stack = Tarnwick::File::GetLastErrorStack();
  return stack && stack->text ? stack->text : "";
}
inline int32_t NewestErrorCode() {
  const Tarnwick::Debug::ErrorStackRecord* stack = Tarnwick::File::GetLastErrorStack();
  return stack ? stack->code : 0;
}
// Whether any message on the stack reads exactly `text`.
inline bool ErrorStackHolds(const std::string& text) {
  for (const Tarnwick::Debug::ErrorStackRecord* r = Tarnwick::File::GetLastErrorStack(); r; r = r->next)
    if (r->text && text == r->text) return true;
  return false;
}
inline void ClearErrors() {
  Tarnwick::File::SetLastErrorStack(nullptr);
  Tarnwick::File::SetLastError(0);
  SFileSetLastError(Tarnwick::Karvel::kErrorNone);
}

// A test that opens archives and loads their tables, keeping the
// diagnostic lines of the load. Repair is off, as in the installer.
class LoadedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SFileDisableRepairOnDemand(true);
    ClearErrors();
  }

  // Opens the bytes and loads the tables; `loaded` and `complaints` tell how.
  uint64_t OpenAndLoad(const Bytes& bytes, uint32_t flags = 0) { return OpenAndLoadPath(files.Write(bytes), flags); }
  // The same for an archive file already in the folder.
  uint64_t OpenAndLoadPath(const std::string& path, uint32_t flags = 0) {
    const uint64_t handle = files.OpenPath(path, flags);
    EXPECT_NE(handle, 0u);
    System_SFile::ArchivePtr record(handle);
    CapturedDiagnostics captured;
    loaded = record && record->InitializeTables();
    complaints = captured.Text();
    return handle;
  }

  ArchiveFiles files;
  bool loaded = false;
  std::string complaints;
};

// A small archive of the given format version with a few plain files.
inline KarvelFixtures::ArchiveRecipe SmallArchive(uint16_t version = 1) {
  KarvelFixtures::ArchiveRecipe recipe;
  recipe.version = version;
  for (const char* name : {"readme.txt", "data\\one.bin", "data\\two.bin"})
    recipe.files.push_back({.name = name, .data = Bytes(100, static_cast<uint8_t>(name[0])),
                          .flags = KarvelFixtures::kFlagExists});
  return recipe;
}

}  // namespace KarvelTest
