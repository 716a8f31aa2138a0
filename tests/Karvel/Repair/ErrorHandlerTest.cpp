// The base error handler: every refusal names the operation and the file.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Layers/HandleRecord.h"

#include "Karvel/Layers/LayerProbe.h"

#include "Tarnwick/Karvel/ErrorHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace KarvelTest;
using Tarnwick::Karvel::KvlErrorHandler;

// Six handler methods are each called with a record inside an archive, a record without one, and
// null. The file label in the error text follows from that: archive and file joined by " # ", the
// name alone, or "<invalid handle>".
TEST(KarvelErrorHandler, RefusalsNameTheOperationAndTheFile) {
  System_SFile::ARCHIVEREC archive;
  std::strcpy(archive.name, "Installer Tome 1.kvl");
  KvlHandleRecord inArchive;
  char name[] = "Agent.app\\Contents\\Info.plist";
  inArchive.name = name;
  inArchive.archive = &archive;
  KvlHandleRecord plain;
  char plainName[] = "/tmp/plain.bin";
  plain.name = plainName;

  KvlErrorHandler handler;
  uint8_t buffer[16] = {};
  uint32_t length = 16;
  // Pairs each method with the name its error text must quote. The lambdas capture the handler,
  // the buffer and the length by reference, so the table is only usable inside this test.
  const struct {
    const char* operation;
    std::function<bool(KvlHandleRecord*)> call;
  } operations[] = {
      {"HandleInitSectorTableError", [&](KvlHandleRecord* f) { return handler.HandleInitSectorTableError(f, buffer, 0, 16); }},
      {"HandleReadChecksumError", [&](KvlHandleRecord* f) { return handler.HandleReadChecksumError(f); }},
      {"HandleReadKVLFileError", [&](KvlHandleRecord* f) { return handler.HandleReadKVLFileError(f, buffer, 0, &length); }},
      {"HandleWriteFileError", [&](KvlHandleRecord* f) { return handler.HandleWriteFileError(f, buffer, 0); }},
      {"HandleMD5BlockError",
       [&](KvlHandleRecord* f) { return handler.HandleMD5BlockError(f, buffer, 100, 0, 4096, 16, buffer); }},
      {"HandleNonStreamableFileError",
       [&](KvlHandleRecord* f) { return handler.HandleNonStreamableFileError(f, buffer, 0, 16); }},
  };
  for (const auto& op : operations) {
    const std::string prefix = std::string("'") + op.operation + "' error handler disabled for '";
    EXPECT_FALSE(op.call(&inArchive));
    EXPECT_EQ(LastErrorCode(), 104);
    EXPECT_EQ(LastErrorText(), prefix + "Installer Tome 1.kvl # Agent.app\\Contents\\Info.plist'.");
    EXPECT_EQ(Tarnwick::File::GetLastErrorStack()->category, Tarnwick::Debug::kCategoryArchive);
    EXPECT_FALSE(op.call(&plain));
    EXPECT_EQ(LastErrorText(), prefix + "/tmp/plain.bin'.");
    EXPECT_FALSE(op.call(nullptr));
    EXPECT_EQ(LastErrorText(), prefix + "<invalid handle>'.");
  }
  // HandleReadKVLFileError got the address of this length three times, and a refusal must leave
  // the caller's value as it was.
  EXPECT_EQ(length, 16u);
}

TEST(KarvelErrorHandler, QuietAnswers) {
  KvlErrorHandler handler;
  // Errors pushed by an earlier test would otherwise still be on the stack and break the null
  // check at the end.
  Tarnwick::File::SetLastErrorStack(nullptr);
  EXPECT_FALSE(handler.HandleDecompressSectorError(3));
  // The 9 is a marker: a handler that cleared the list or added to it would be noticed.
  std::vector<uint32_t> list{9};
  EXPECT_FALSE(handler.GetBadSectorList(list));
  EXPECT_EQ(list, std::vector<uint32_t>{9});
  EXPECT_EQ(Tarnwick::File::GetLastErrorStack(), nullptr);
}

TEST(KarvelErrorHandler, BuiltInTheRecordsBlock) {
  System_SFile::BLOCKENTRY entry{};
  entry.flags = System_SFile::kBlockExists;
  // This form of new also takes a block entry, and the record it yields has room behind it for
  // further parts, the error handler among them.
  auto* record = new ("file", nullptr, &entry, 0) KvlHandleRecord();
  ASSERT_NE(record, nullptr);
  KvlErrorHandler* handler = System_Karvel::ConstructErrorHandler(record, 0);
  ASSERT_NE(handler, nullptr);
  // Equal addresses show that the handler was built inside the record's own allocation. It is
  // therefore taken down through DestroyErrorHandler, while the record still exists, and not with
  // a delete of its own.
  EXPECT_EQ(static_cast<void*>(handler),
            System_Karvel::KvlHandleRecordPrealloc::GetPreallocPart(
                record, 0, System_Karvel::KvlHandleRecordPrealloc::kErrorHandler));
  EXPECT_EQ(record->errorHandler, handler);
  System_Karvel::DestroyErrorHandler(record);
  EXPECT_EQ(record->errorHandler, nullptr);
  delete record;

  // A record allocated alone has no room for one.
  auto* plain = new KvlHandleRecord();
  // Without that room the result is null; there is no fallback to a separate allocation.
  EXPECT_EQ(System_Karvel::ConstructErrorHandler(plain, 0), nullptr);
  delete plain;
}
