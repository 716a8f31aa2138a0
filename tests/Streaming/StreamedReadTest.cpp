// Streamed files read through the file stack against the scripted server:
// every layout and size at random offsets and sizes, byte-equal to the
// source, with exactly the ranges the chunk model predicts in the journal;
// a second run that sends nothing; and a run stopped halfway that fetches
// only the rest when it resumes.
#include "StreamingSession.h"

#include <random>

namespace File = Tarnwick::File;
namespace Streaming = Tarnwick::Streaming;
using StreamingTest::ChunkModel;
using StreamingTest::Fetch;
using StreamingTest::FetchesSince;
using StreamingTest::Layout;

namespace {

struct Case {
  Layout layout;
  int64_t size;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.layout.name << " " << c.size; }

class StreamedRead : public StreamingTest::StreamingSession, public ::testing::WithParamInterface<Case> {
 protected:
  // Lays out the file and starts streaming over a manifest that names it.
  void StartWith(const std::string& name, const std::string& data) {
    remote->Add(name, data, GetParam().layout);
    StreamingTest::ManifestText manifest(server.Url(""));
    manifest.File(name, name, static_cast<int64_t>(data.size()), GetParam().layout);
    ASSERT_TRUE(Start(manifest.Text()));
  }

  // The journal's fetches a read must cause, by the model.
  std::vector<Fetch> Expected(ChunkModel& model, const std::string& name, int64_t offset, int64_t count) {
    std::vector<Fetch> expected;
    for (const auto& [first, end] : model.Read(offset, count)) {
      for (const Fetch& fetch : remote->PhysicalRanges(name, first, end)) expected.push_back(fetch);
    }
    return expected;
  }
};

INSTANTIATE_TEST_SUITE_P(Layouts, StreamedRead,
                         ::testing::Values(Case{StreamingTest::kPlain, 40'000}, Case{StreamingTest::kPlain, 1 << 20},
                                           Case{StreamingTest::kRecords16k, 40'000},
                                           Case{StreamingTest::kRecords16k, 1 << 20},
                                           Case{StreamingTest::kRecords4k, 40'000},
                                           Case{StreamingTest::kRecords4k, 1 << 20}),
                         [](const auto& info) {
                           return std::string(info.param.layout.name) + "_" + std::to_string(info.param.size);
                         });

}  // namespace

TEST_P(StreamedRead, RandomReadsAreTheSourceAndFetchEachChunkOnce) {
  const std::string data = StreamingTest::SourceBytes(static_cast<size_t>(GetParam().size), 7);
  StartWith("game.bin", data);
  const std::string local = LocalPath("game.bin");
  ASSERT_TRUE(Streaming::IsStreamedFile(local.c_str()));

  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(local.c_str(), File::kOpenRead | File::kOpenMustExist, record));
  ASSERT_TRUE(Streaming::IsStreamedFile(record));
  EXPECT_EQ(File::GetFileInfo(record)->size, GetParam().size);

  ChunkModel model(GetParam().size);
  std::mt19937 random(11);
  const int64_t size = GetParam().size;
  for (int i = 0; i < 40; ++i) {
    const int64_t offset = static_cast<int64_t>(random() % static_cast<uint32_t>(size));
    const auto count = static_cast<int32_t>(1 + random() % static_cast<uint32_t>(std::min<int64_t>(size - offset, 70'000)));
    const uint64_t from = JournalEnd();
    const std::string got = ReadAt(record, offset, count);
    ASSERT_EQ(got.size(), static_cast<size_t>(count)) << "read " << i << " at " << offset;
    ASSERT_TRUE(got == data.substr(static_cast<size_t>(offset), static_cast<size_t>(count))) << "read " << i;
    ASSERT_TRUE(WritesDone());
    EXPECT_EQ(FetchesSince(server, from), Expected(model, "game.bin", offset, count)) << "read " << i;
  }
  // The rest, in reads of 100,000 bytes.
  for (int64_t offset = 0; offset < size; offset += 100'000) {
    const auto count = static_cast<int32_t>(std::min<int64_t>(100'000, size - offset));
    const uint64_t from = JournalEnd();
    ASSERT_TRUE(ReadAt(record, offset, count) == data.substr(static_cast<size_t>(offset), static_cast<size_t>(count)));
    ASSERT_TRUE(WritesDone());
    EXPECT_EQ(FetchesSince(server, from), Expected(model, "game.bin", offset, count));
  }
  EXPECT_EQ(Streaming::IsLocal(record, 0, size), 1);
  EXPECT_TRUE(File::Close(record));

  // Another run finds everything on disk and asks for nothing.
  Restart();
  const uint64_t from = JournalEnd();
  ASSERT_TRUE(File::Open(local.c_str(), File::kOpenRead | File::kOpenMustExist, record));
  EXPECT_EQ(Streaming::IsLocal(record, 0, size), 1);
  EXPECT_TRUE(ReadAt(record, 0, static_cast<int32_t>(size)) == data);
  EXPECT_TRUE(File::Close(record));
  EXPECT_TRUE(FetchesSince(server, from).empty());
}

TEST_P(StreamedRead, AStopHalfwayResumesWithTheMissingChunksOnly) {
  const std::string data = StreamingTest::SourceBytes(static_cast<size_t>(GetParam().size), 3);
  StartWith("game.bin", data);
  const std::string local = LocalPath("game.bin");
  const int64_t size = GetParam().size;
  const int64_t half = size / 2 / StreamingTest::kChunk * StreamingTest::kChunk;

  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(local.c_str(), File::kOpenRead | File::kOpenMustExist, record));
  ChunkModel model(size);
  ASSERT_TRUE(ReadAt(record, 0, static_cast<int32_t>(half + 1)) == data.substr(0, static_cast<size_t>(half + 1)));
  model.Read(0, half + 1);
  // Stopped with the file still open: its bit field reaches the disk all
  // the same, and the record is only let go by its close.
  Streaming::ShutdownStreaming();
  EXPECT_TRUE(File::Close(record));

  ASSERT_TRUE(
      Streaming::InitializeStreaming(manifestPath.c_str(), base.path().c_str(), nullptr, nullptr));
  const uint64_t from = JournalEnd();
  ASSERT_TRUE(File::Open(local.c_str(), File::kOpenRead | File::kOpenMustExist, record));
  EXPECT_EQ(Streaming::IsLocal(record, 0, half), 1);
  EXPECT_EQ(Streaming::IsLocal(record, half, size - half), 0);
  EXPECT_TRUE(ReadAt(record, 0, static_cast<int32_t>(size)) == data);
  ASSERT_TRUE(WritesDone());
  std::vector<Fetch> expected;
  for (const auto& [first, end] : model.Read(0, size)) {
    for (const Fetch& fetch : remote->PhysicalRanges("game.bin", first, end)) expected.push_back(fetch);
  }
  EXPECT_EQ(FetchesSince(server, from), expected);
  EXPECT_TRUE(File::Close(record));
}
