// The streaming transport: the layout arithmetic and the digest check, and
// every fault of the scripted server's plan met by a read through the file
// stack, with the records it leaves and the attempts it makes.
#include "ErrorRecords.h"
#include "StreamingSession.h"

#include "Packages/Streaming/Transport/Transport.h"

#include "Tarnwick/Debug.h"

namespace File = Tarnwick::File;
namespace Streaming = Tarnwick::Streaming;
namespace Transport = Tarnwick::Streaming::Transport;
using Standin::Httpd::Reply;

namespace {

// Copies by length, so zero bytes in binary data survive and the result can be compared with a
// std::string.
std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

}  // namespace

TEST(TransportLayout, RecordsAndPartsOfARange) {
  // A read inside one record starts at that record and ends at its end.
  int64_t start = 65536, end = 65536 + 16383;
  // Each record is stored as a 32-byte digest followed by its data, and both ends of a range are
  // inclusive. Byte 65536 opens record 4, so four full records of 16416 bytes lie before it; the
  // end has five digests before it, giving 82,079. The result 0 says that the wanted byte is the
  // first of its record.
  EXPECT_EQ(Transport::GetByteRanges(&start, &end, 16384, 1 << 20), 0);
  EXPECT_EQ(start, 4 * (16384 + 32));
  EXPECT_EQ(end, 65536 + 16383 + 5 * 32);
  start = 100;
  end = 149;
  // The range widens to the whole of record 0, stored bytes 0 to 4127, and the result 100 is how
  // far into the record's data the wanted bytes begin.
  EXPECT_EQ(Transport::GetByteRanges(&start, &end, 4096, 40'000), 100);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 4095 + 32);
  // The last record of the file is short.
  start = 39'000;
  // Record 2 would run to logical byte 49,151, but the file ends at 39,999. The end stops there,
  // plus the three digests before it.
  end = 39'999;
  Transport::GetByteRanges(&start, &end, 16384, 40'000);
  EXPECT_EQ(end, 39'999 + 3 * 32);

  // With m = 16384 and s = 65536 (parts of 65664 bytes), logical 65536 is
  // the first record of part 1.
  std::vector<Transport::URL_INFO> pieces;
  // The range is given in stored bytes, digests included, while a piece's `length` counts data
  // only: 16416 stored bytes carry 16384 of data. `resourceLength` is the stored size of the whole
  // part, four records of 16416.
  Transport::GetSplitFileURL("/files/f", 4 * 16416, 4 * 16416 + 16415, 0, 65536, 16384, 16384, 1 << 20, pieces);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(S(pieces[0].url), "/files/f.1");
  EXPECT_EQ(pieces[0].start, 0);
  EXPECT_EQ(pieces[0].end, 16415);
  EXPECT_EQ(pieces[0].length, 16384);
  EXPECT_EQ(pieces[0].resourceLength, 65664);

  // Across a boundary: the first piece ends at the part's last byte, the
  // next starts at 0; a third part follows when the range is long enough.
  pieces.clear();
  // Six records starting at record 3, with four records to a part: one comes from part 0, four
  // from part 1 and one from part 2. The data lengths 16384, 65536 and 16384 add up to the 6 *
  // 16384 asked for.
  Transport::GetSplitFileURL("/files/f", 3 * 16416, 9 * 16416 - 1, 0, 65536, 16384, 6 * 16384, 1 << 20, pieces);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].start, 3 * 16416);
  EXPECT_EQ(pieces[0].end, 65663);
  EXPECT_EQ(pieces[0].length, 16384);
  EXPECT_EQ(pieces[1].start, 0);
  EXPECT_EQ(pieces[1].end, 65663);
  EXPECT_EQ(pieces[1].length, 65536);
  EXPECT_EQ(S(pieces[2].url), "/files/f.2");
  EXPECT_EQ(pieces[2].end, 16415);
  EXPECT_EQ(pieces[2].length, 16384);
}

TEST(TransportLayout, DigestsAreCheckedAndStripped) {
  const std::string data = StreamingTest::SourceBytes(10'000, 5);
  const std::string records = StreamingTest::Records(data, 4096);
  Tarnwick::string buffer(records.data(), records.size());
  // The 10,000 bytes make records of 4096, 4096 and 1808 bytes. On success the three digests are
  // removed in place, so the buffer shrinks from 10,096 bytes to the plain data.
  ASSERT_TRUE(Transport::MD5_Data(buffer, 4096));
  EXPECT_TRUE(S(buffer) == data);

  Tarnwick::string damaged(records.data(), records.size());
  // The first record takes 4128 bytes and the second digest 32 more, so this is byte 8 of the
  // second record's data. One bad record fails the whole buffer.
  damaged[4096 + 32 + 40] ^= 1;  // in the second record's data
  EXPECT_FALSE(Transport::MD5_Data(damaged, 4096));
  Tarnwick::string upper(records.data(), records.size());
  // The cast matters because std::toupper is undefined for negative values other than EOF, and
  // char may be signed.
  for (size_t i = 0; i < 32; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_TRUE(Transport::MD5_Data(upper, 4096)) << "hexadecimal digits of either case";
  Tarnwick::string empty;
  EXPECT_FALSE(Transport::MD5_Data(empty, 4096));
  Tarnwick::string digestOnly(records.data(), 32);
  EXPECT_FALSE(Transport::MD5_Data(digestOnly, 4096)) << "a digest without data";
}

// ---- Faults ------------------------------------------------------------------------

namespace {

struct Fault {
  const char* name;
  std::vector<Reply> plan;  // per attempt; the last one answers every later attempt
  bool reads;               // whether the read succeeds
  size_t attempts;          // requests the server gets
  const char* text;         // the transport's record ("%s - %s (%d)" with URL and status), or null
  // Compared only when `text` is set. It is 0 when no status arrived at all, as with a dropped or
  // stalled connection, and 206 when the headers were fine but the body was not.
  int httpStatus;
};

class TransportFaults : public StreamingTest::StreamingSession {};

}  // namespace

TEST_F(TransportFaults, EveryFaultOfThePlan) {
  const std::string data = StreamingTest::SourceBytes(40'000, 9);
  const std::string file = remote->Folder() + "/source";
  TestSupport::WriteFile(file, data);
  const Reply good{.file = file};
  // Takes the reply by value and adds the source file, so a row of the table names only its fault.
  const auto with = [&](Reply reply) {
    reply.file = file;
    return reply;
  };
  // Three attempts are the limit: a plan that never turns good ends after the third, and one that
  // recovers stops at its first good answer. Slow answers are not faults as long as they stay
  // within the time-out, so those rows expect a single attempt.
  const Fault faults[] = {
      {"fails twice, then answers", {Reply{.status = 404}, Reply{.status = 503}, good}, true, 3, nullptr, 0},
      {"never found", {Reply{.status = 404}}, false, 3, "DownloadURL failed - File not found", 404},
      {"forbidden", {Reply{.status = 403}}, false, 3, "DownloadURL failed", 403},
      {"drops the connection", {Reply{.drop = true}}, false, 3, "DownloadURL failed", 0},
      {"drops it midway, then answers", {with(Reply{.dropAfter = 100}), good}, true, 2, nullptr, 0},
      {"drops it midway", {with(Reply{.dropAfter = 100})}, false, 3, "DownloadURL failed", 206},
      {"a short body", {with(Reply{.shortBody = 100})}, false, 3, "Downloaded smaller than expected", 206},
      {"ignores the range", {with(Reply{.ignoreRange = true})}, false, 3, "DownloadURL failed", 200},
      {"a later part than asked", {with(Reply{.shiftRange = 1})}, false, 3, "DownloadURL failed", 206},
      {"slow headers", {with(Reply{.delayMs = 300})}, true, 1, nullptr, 0},
      {"throttled", {with(Reply{.trickleBytes = 4096, .trickleMs = 20})}, true, 1, nullptr, 0},
      {"stalls", {Reply{.stall = true}}, false, 3, "DownloadURL failed - Timed out", 0},
      {"stalls once", {Reply{.stall = true}, good}, true, 2, nullptr, 0},
  };
  StreamingTest::ManifestText manifest(server.Url(""));
  std::map<std::string, std::vector<Reply>> script;
  for (size_t i = 0; i < std::size(faults); ++i) {
    const std::string name = "case" + std::to_string(i);
    // Each fault gets a file of its own, so a chunk fetched in one case cannot satisfy the read of
    // another, and one session serves the whole table.
    manifest.File(name, name, 40'000, StreamingTest::kPlain);
    script["/files/" + name] = faults[i].plan;
  }
  ASSERT_TRUE(server.Script(script));
  // Stalls end at the transport's time-out.
  Streaming::SetTransportHTTPTimeOut(1000);
  // The time-out of 1000 ms leaves room for the headers delayed by 300 ms, yet a case that stalls
  // three times ends after about three seconds. The fixture's TearDown puts 10,000 back.
  ASSERT_TRUE(Start(manifest.Text()));

  for (size_t i = 0; i < std::size(faults); ++i) {
    const Fault& fault = faults[i];
    SCOPED_TRACE(fault.name);
    const std::string name = "case" + std::to_string(i);
    File::StreamRecord* record = nullptr;
    ASSERT_TRUE(File::Open(LocalPath(name).c_str(), File::kOpenRead | File::kOpenMustExist, record));
    // Records are cleared and the journal position is taken after the open, so only what the read
    // itself causes is counted.
    StreamingTest::ClearRecords();
    const uint64_t from = JournalEnd();
    const std::string got = ReadAt(record, 100, 50);
    EXPECT_EQ(!got.empty(), fault.reads);
    if (fault.reads) {
      EXPECT_TRUE(got == data.substr(100, 50));
    }
    const std::vector<StreamingTest::Fetch> fetches = StreamingTest::FetchesSince(server, from);
    EXPECT_EQ(fetches.size(), fault.attempts);
    for (const StreamingTest::Fetch& fetch : fetches) {
      EXPECT_EQ(fetch, (StreamingTest::Fetch{"/files/" + name, 0, 16383})) << "every attempt asks for the whole chunk";
    }
    const std::vector<std::string> http = StreamingTest::TextsOf(Tarnwick::Debug::kCategoryHTTP);
    if (fault.text) {
      // The whole vector is compared, so three failed attempts must leave exactly one record, not
      // one each.
      EXPECT_EQ(http, (std::vector<std::string>{std::string(fault.text) + " - " + server.Url("/files/" + name) + " (" +
                                                std::to_string(fault.httpStatus) + ")"}));
      // The layer above adds its own record, which names the caller's offset and amount rather
      // than the chunk that was requested.
      EXPECT_TRUE(StreamingTest::HasText("FetchData - fail to fetch remote unaligned data: offset 100 amount 50"));
      // Nothing of a failed download may be marked present, even when part of the body had
      // arrived.
      EXPECT_EQ(Streaming::IsLocal(record, 0, 16384), 0);
    } else {
      EXPECT_TRUE(http.empty());
      // The read returns before its chunk is necessarily written, so the test waits for the queue
      // to drain; asking earlier could still find the chunk missing.
      ASSERT_TRUE(WritesDone());
      EXPECT_EQ(Streaming::IsLocal(record, 0, 16384), 1);
    }
    File::Close(record);
  }
}

TEST_F(TransportFaults, RecordsThatDoNotMatchTheirDigestsAreFetchedAgain) {
  const std::string data = StreamingTest::SourceBytes(40'000, 4);
  const std::string stem = remote->Add("game.bin", data, StreamingTest::kRecords4k);
  const std::string part0 = remote->FileOf(stem + ".0");
  // The first answer has a byte of the first record's data inverted.
  ASSERT_TRUE(server.Script(stem + ".0", {Reply{.file = part0, .flips = {50}}, Reply{.file = part0}}));
  StreamingTest::ManifestText manifest(server.Url(""));
  manifest.File("game.bin", "game.bin", 40'000, StreamingTest::kRecords4k);
  ASSERT_TRUE(Start(manifest.Text()));
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(LocalPath("game.bin").c_str(), File::kOpenRead | File::kOpenMustExist, record));
  StreamingTest::ClearRecords();
  const uint64_t from = JournalEnd();
  // Bytes 10 to 5009 span two records of 4096 but a single chunk. The two fetches are therefore
  // the damaged answer and its repeat, and the recovery leaves no record.
  EXPECT_TRUE(ReadAt(record, 10, 5000) == data.substr(10, 5000));
  EXPECT_EQ(StreamingTest::FetchesSince(server, from).size(), 2u);
  EXPECT_TRUE(StreamingTest::TextsOf(Tarnwick::Debug::kCategoryHTTP).empty());

  // Damaged on every attempt: the read fails.
  ASSERT_TRUE(server.Script(stem + ".1", Reply{.file = remote->FileOf(stem + ".1"), .flips = {0}}));
  // Offset 20,000 lies in chunk 1, which the first read did not fetch, so the server has to be
  // asked. Here the inverted byte 0 belongs to the digest itself, and that fails the check just as
  // damaged data does.
  EXPECT_TRUE(ReadAt(record, 20'000, 10).empty());
  // The status is 206 because the transfer itself succeeded, and the address is the file's own,
  // without the suffix of the part.
  EXPECT_EQ(StreamingTest::TextsOf(Tarnwick::Debug::kCategoryHTTP),
            (std::vector<std::string>{"MD5 check failed - " + server.Url("/files/game.bin") + " (206)"}));
  File::Close(record);
}

TEST_F(TransportFaults, AWholeAnswerServesARequestForTheWholeFile) {
  // The file is exactly one chunk long, so the chunk's range is the whole file and an answer that
  // ignores the range still holds the right bytes. With the 40,000-byte file of the fault table
  // the same answer is refused.
  const std::string data = StreamingTest::SourceBytes(16'384, 2);
  const std::string file = remote->Folder() + "/whole";
  TestSupport::WriteFile(file, data);
  ASSERT_TRUE(server.Script("/files/whole", Reply{.file = file, .ignoreRange = true}));
  StreamingTest::ManifestText manifest(server.Url(""));
  manifest.File("whole", "whole", 16'384, StreamingTest::kPlain);
  ASSERT_TRUE(Start(manifest.Text()));
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(LocalPath("whole").c_str(), File::kOpenRead | File::kOpenMustExist, record));
  EXPECT_TRUE(ReadAt(record, 0, 16'384) == data);
  File::Close(record);
}

TEST_F(TransportFaults, NetworkReadsCanBeSwitchedOff) {
  const std::string data = StreamingTest::SourceBytes(40'000, 1);
  remote->Add("game.bin", data, StreamingTest::kPlain);
  StreamingTest::ManifestText manifest(server.Url(""));
  manifest.File("game.bin", "game.bin", 40'000, StreamingTest::kPlain);
  ASSERT_TRUE(Start(manifest.Text()));
  File::StreamRecord* record = nullptr;
  ASSERT_TRUE(File::Open(LocalPath("game.bin").c_str(), File::kOpenRead | File::kOpenMustExist, record));
  // Switched off after the open and before any read, so chunk 0 is not local and the read cannot
  // be met without the network. It fails at once, without a request.
  Streaming::DisableNetworkReads();
  EXPECT_TRUE(Streaming::NetworkReadsDisabled());
  StreamingTest::ClearRecords();
  const uint64_t from = JournalEnd();
  EXPECT_TRUE(ReadAt(record, 0, 10).empty());
  EXPECT_TRUE(StreamingTest::FetchesSince(server, from).empty());
  EXPECT_TRUE(StreamingTest::TextsOf(Tarnwick::Debug::kCategoryHTTP).empty()) << "no record of its own";
  Streaming::EnableNetworkReads();
  // The same read on the same open record now succeeds, so the earlier failure left nothing behind
  // that blocks a later fetch.
  EXPECT_TRUE(ReadAt(record, 0, 10) == data.substr(0, 10));
  File::Close(record);
}
