// Fetching ranges through the request queue: the waiting and the
// asynchronous make-local, what they report, a request that keeps failing
// while others are served, a paused queue, and the requests themselves.
#include "Completion.h"
#include "ErrorRecords.h"
#include "StreamingSession.h"

#include "Support/StreamingStorage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace File = Tarnwick::File;
namespace Storage = Tarnwick::Storage;
namespace Streaming = Tarnwick::Streaming;
using Standin::Httpd::Reply;
using StreamingTest::Fetch;
using StreamingTest::FetchesSince;

namespace {

using StreamingTest::Completion;

// Two streamed files stand behind the tests: game.bin, which the server holds, and broken.bin,
// which the manifest lists but the server answers with 404. Both are opened before a test starts,
// so it can go straight to asking for ranges.
class MakeLocal : public StreamingTest::StreamingSession {
 protected:
  void SetUp() override {
    StreamingSession::SetUp();
    // The length has to agree with the size given to the manifest below, because the tests take 1
    // << 20 as the end of game.bin for their range checks.
    data = StreamingTest::SourceBytes(1 << 20, 21);
    remote->Add("game.bin", data, StreamingTest::kPlain);
    StreamingTest::ManifestText manifest(server.Url(""));
    manifest.File("game.bin", "game.bin", 1 << 20, StreamingTest::kPlain);
    manifest.File("broken.bin", "broken.bin", 40'000, StreamingTest::kPlain);
    // The manifest entry lets broken.bin be opened like a sound file; the 404 shows itself when
    // bytes are asked for.
    ASSERT_TRUE(server.Script("/files/broken.bin", Reply{.status = 404}));
    ASSERT_TRUE(Start(manifest.Text()));
    ASSERT_TRUE(File::Open(LocalPath("game.bin").c_str(), File::kOpenRead | File::kOpenMustExist, game));
    ASSERT_TRUE(File::Open(LocalPath("broken.bin").c_str(), File::kOpenRead | File::kOpenMustExist, broken));
  }
  // gtest runs this even after an ASSERT in SetUp has failed, when one or both records may still
  // be null. The records are closed while the session is still up.
  void TearDown() override {
    if (game) File::Close(game);
    if (broken) File::Close(broken);
    StreamingSession::TearDown();
  }

  std::string data;
  File::StreamRecord* game = nullptr;
  File::StreamRecord* broken = nullptr;
};

}  // namespace

TEST_F(MakeLocal, WaitingFetchesTheRangeAndSaysSo) {
  Streaming::MakeLocalParams params;
  params.callerData[0] = 41;
  // 99 is none of the codes expected in this suite, so a 0 afterwards must have been written by
  // the call.
  params.resultCode = 99;
  uint64_t from = JournalEnd();
  EXPECT_TRUE(Streaming::MakeLocalBlocking(game, 10'000, 50'000, &params, nullptr));
  EXPECT_EQ(params.resultCode, 0);
  EXPECT_EQ(params.callerData[0], 41) << "the caller's fields are not touched";
  EXPECT_EQ(Streaming::IsLocal(game, 10'000, 50'000), 1);
  // The range covers bytes 10'000 to 59'999. Widened to multiples of 16'384 it becomes 0 to
  // 65'535, which is asked for in a single request.
  EXPECT_EQ(FetchesSince(server, from), (std::vector<Fetch>{{"/files/game.bin", 0, 65535}}))
      << "one turn fetches the whole chunks of the range";
  EXPECT_TRUE(WritesDone());

  // A local range is not fetched again; the code is cleared all the same.
  from = JournalEnd();
  params.resultCode = 99;
  EXPECT_TRUE(Streaming::MakeLocalBlocking(game, 20'000, 100, &params, nullptr));
  EXPECT_EQ(params.resultCode, 0);
  EXPECT_TRUE(Streaming::MakeLocalBlocking(game, 0, 1, nullptr, nullptr)) << "no parameter block";
  EXPECT_TRUE(FetchesSince(server, from).empty());

  // The whole file: only its absent chunks, in one run.
  from = JournalEnd();
  EXPECT_TRUE(Streaming::MakeLocalBlocking(game, 0, 1 << 20, &params, nullptr));
  EXPECT_EQ(Streaming::IsLocal(game, 0, 1 << 20), 1);
  EXPECT_EQ(FetchesSince(server, from), (std::vector<Fetch>{{"/files/game.bin", 65536, (1 << 20) - 1}}));
  EXPECT_TRUE(WritesDone()) << "the pool is empty again when the queue drains";
  EXPECT_EQ(ReadAt(game, 0, 1 << 20).size(), data.size());
}

TEST_F(MakeLocal, WhatCannotBeMadeLocalIsNotReportedLocal) {
  Streaming::MakeLocalParams params;
  // A range outside the file is refused when the request is made.
  uint64_t from = JournalEnd();
  // The range ends one byte too far: 1'048'566 + 11 = 1'048'577. It is refused as a whole, not cut
  // down to the ten bytes that exist, and code 3 marks a refusal that never reached the server.
  EXPECT_FALSE(Streaming::MakeLocalBlocking(game, (1 << 20) - 10, 11, &params, nullptr));
  EXPECT_EQ(params.resultCode, 3);
  EXPECT_FALSE(Streaming::MakeLocalBlocking(game, -1, 10, &params, nullptr));
  EXPECT_EQ(params.resultCode, 3);
  EXPECT_TRUE(FetchesSince(server, from).empty());

  // A file that is not streamed is local as it is.
  TestSupport::WriteFile(base / "plain.txt", "text");
  File::StreamRecord* plain = nullptr;
  ASSERT_TRUE(File::Open((base / "plain.txt").c_str(), File::kOpenRead | File::kOpenMustExist, plain));
  params.resultCode = 99;
  EXPECT_TRUE(Streaming::MakeLocalBlocking(plain, 0, 4, &params, nullptr));
  EXPECT_EQ(params.resultCode, 0);
  File::Close(plain);

  // A fetch that keeps failing ends after a bounded number of turns.
  from = JournalEnd();
  const auto start = std::chrono::steady_clock::now();
  // Code 2 tells a fetch that was tried and given up from a range refused at once. The caller
  // stays blocked through the failed turns, hence the time limit below.
  EXPECT_FALSE(Streaming::MakeLocalBlocking(broken, 0, 100, &params, nullptr));
  EXPECT_EQ(params.resultCode, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(FetchesSince(server, from).size(), static_cast<size_t>(3 * Streaming::BasicQueue::kMaxFailedTurns))
      << "each turn makes the server's three attempts";
  EXPECT_EQ(Streaming::IsLocal(broken, 0, 100), 0);
}

TEST_F(MakeLocal, AFailingRequestDoesNotHoldUpTheOthers) {
  Streaming::MakeLocalParams params;
  std::atomic<bool> brokenDone{false};
  // The blocking call holds its thread until broken.bin is given up, so it gets a thread and a
  // parameter block of its own while the test thread asks for game.bin.
  std::thread waiter([&] {
    Streaming::MakeLocalParams own;
    Streaming::MakeLocalBlocking(broken, 0, 100, &own, nullptr);
    brokenDone = true;
  });
  // Once the broken request has failed a turn, a good one goes first.
  ASSERT_TRUE(TestSupport::Eventually([&] { return server.JournalOf("/files/broken.bin").size() >= 3; }));
  // Three journal entries make up one failed turn. Asking sooner could put the good request ahead
  // of the first turn and prove nothing about the order after a failure.
  EXPECT_TRUE(Streaming::MakeLocalBlocking(game, 0, 16'384, &params, nullptr));
  // Joined before the journal is read, so that the last attempt for broken.bin is already in it.
  waiter.join();
  EXPECT_TRUE(brokenDone.load());
  EXPECT_EQ(Streaming::IsLocal(game, 0, 16'384), 1);
  // The good request was served between the broken one's turns.
  uint64_t good = 0, lastBroken = 0;
  // Later entries overwrite earlier ones, which leaves the sequence number of the last request for
  // either path.
  for (const Standin::Httpd::Request& request : server.Journal()) {
    if (request.Path() == "/files/game.bin") good = request.sequence;
    if (request.Path() == "/files/broken.bin") lastBroken = request.sequence;
  }
  EXPECT_LT(good, lastBroken);
}

TEST_F(MakeLocal, WithoutWaitingTheCallbackCompletesOnce) {
  Completion fetched;
  // The ten bytes lie inside the stretch from 98'304 to 114'687, well away from anything fetched
  // before, so this request has to go to the server.
  EXPECT_TRUE(Streaming::MakeLocal(game, 100'000, 10, &fetched, nullptr));
  bool result = false;
  ASSERT_TRUE(fetched.Wait(result));
  EXPECT_TRUE(result);
  EXPECT_EQ(Streaming::IsLocal(game, 100'000, 10), 1);

  Completion local;
  EXPECT_TRUE(Streaming::MakeLocal(game, 100'000, 10, &local, nullptr));
  ASSERT_TRUE(local.Wait(result));
  EXPECT_TRUE(result) << "already local";

  Completion outside;
  // The offset is the first byte past the end. The call returns false and still completes the
  // callback, so a waiting caller is not left hanging.
  EXPECT_FALSE(Streaming::MakeLocal(game, 1 << 20, 10, &outside, nullptr));
  ASSERT_TRUE(outside.Wait(result));
  EXPECT_FALSE(result);

  Completion failing;
  // True means that the request was accepted; the failure comes later and is told through the
  // callback alone.
  EXPECT_TRUE(Streaming::MakeLocal(broken, 0, 10, &failing, nullptr));
  ASSERT_TRUE(failing.Wait(result));
  EXPECT_FALSE(result);
  // Each successful Wait has shown at least one call, so a sum of four means exactly one for each
  // completion.
  EXPECT_EQ(fetched.Calls() + local.Calls() + outside.Calls() + failing.Calls(), 4);
  EXPECT_TRUE(Streaming::MakeLocal(game, 0, 10, nullptr, nullptr)) << "no callback at all";
}

TEST_F(MakeLocal, APausedQueueKeepsItsRequestsUntilResumed) {
  // Paused before the request is made; otherwise the queue could serve it before its length is
  // looked at.
  Streaming::PauseStreaming();
  Completion fetched;
  const uint64_t from = JournalEnd();
  EXPECT_TRUE(Streaming::MakeLocal(game, 500'000, 10, &fetched, nullptr));
  // The count is read through BasicQueue, so the cast holds as long as the default queue is of
  // that type.
  auto* queue = static_cast<Streaming::BasicQueue*>(Streaming::g_DefaultQueue.load());
  EXPECT_EQ(queue->QueuedRequests(), 1u);
  EXPECT_EQ(fetched.Calls(), 0);
  Streaming::ResumeStreaming();
  bool result = false;
  ASSERT_TRUE(fetched.Wait(result));
  EXPECT_TRUE(result);
  EXPECT_EQ(FetchesSince(server, from).size(), 1u);
  // Relies on a request having left the count by the time its callback is seen.
  EXPECT_EQ(queue->QueuedRequests(), 0u);
}

// ---- Requests ------------------------------------------------------------------------

namespace {

// A store whose every chunk is there, or none.
struct AllOrNothing : Storage::BackingStore {
  explicit AllOrNothing(bool present) : present(present) {}
  // The range is ignored, so a request's own bounds check can be told apart from the store's
  // answer.
  bool IsAvailable(int64_t, int64_t) override { return present; }
  bool Invalidate(int64_t, int64_t) override { return true; }
  // Open to the tests, which flip it between steps to stand for data arriving or missing.
  bool present;
};

// Works without a session or server: units are set up by hand and requests are driven directly.
class Requests : public ::testing::Test {
 protected:
  TestSupport::RunningStorage storage;
};

}  // namespace

TEST_F(Requests, TheirStateIsDecidedWhenTheyAreMade) {
  Storage::StorageUnitHandle none;
  Streaming::Request* request = Streaming::Request::RequestFactory(none, 0, 10);
  EXPECT_EQ(request->GetState(), Streaming::Request::kFailed) << "no unit";
  request->Release();

  Storage::StorageUnitHandle unit(5, false);
  unit.unit->size = 1000;
  request = Streaming::Request::RequestFactory(unit, 0, 10);
  EXPECT_EQ(request->GetState(), Streaming::Request::kFetch) << "no backing store";
  // A request to be fetched starts with one pending write, held for the fetch itself, so it cannot
  // finish before the fetch lets go.
  EXPECT_EQ(request->PendingWrites(), 1);
  EXPECT_EQ(request->Wait(20), 0) << "nothing signalled it within the time";
  request->Release();

  unit.unit->backingStore = new AllOrNothing(true);
  request = Streaming::Request::RequestFactory(unit, 0, 10);
  EXPECT_EQ(request->GetState(), Streaming::Request::kLocal);
  EXPECT_EQ(request->PendingWrites(), 0);
  request->Release();
  // 995 + 10 = 1005 passes the size of 1000, and that decides the state although the store reports
  // everything present.
  request = Streaming::Request::RequestFactory(unit, 995, 10);
  EXPECT_EQ(request->GetState(), Streaming::Request::kFailed) << "past the unit's end";
  request->Release();

  static_cast<AllOrNothing*>(unit.unit->backingStore)->present = false;
  request = Streaming::Request::RequestFactory(unit, 0, 10);
  EXPECT_EQ(request->GetState(), Streaming::Request::kFetch);
  // The count goes from 1 to 2 and back to 1. Passing true reports a failed write, which shows in
  // the state at once, while the fetch's own write is still pending.
  request->AcquireWrite();
  request->ReleaseWrite(true);
  EXPECT_EQ(request->GetState(), Streaming::Request::kWriteFailed);
  // Set before the last write is released, because the store is asked again at that point: its
  // answer replaces the earlier kWriteFailed.
  static_cast<AllOrNothing*>(unit.unit->backingStore)->present = true;
  // Keeps the request alive past its last write, as it is still waited on and cancelled below.
  request->Acquire();
  request->ReleaseWrite(false);  // the fetch's own, the last one
  EXPECT_EQ(request->Wait(1000), Streaming::Request::kLocal) << "the range is local after the last write";
  // Cancelling counts even after completion: the state moves from kLocal to kCancelled, and Wait
  // returns that.
  request->Cancel();
  EXPECT_TRUE(request->IsCancelled());
  EXPECT_EQ(request->Wait(1000), Streaming::Request::kCancelled);
  request->Release();
}

TEST_F(Requests, ACancelledRequestAtTheHeadIsDroppedWithoutAFetch) {
  Storage::StorageUnitHandle unit(6, false);
  unit.unit->size = 1000;
  unit.unit->backingStore = new AllOrNothing(false);  // no HTTP source: a fetch would fail
  Streaming::BasicQueue queue;
  ASSERT_TRUE(queue.Initialize(true));
  Streaming::Request* request = Streaming::Request::RequestFactory(unit, 0, 10);
  queue.AddToQueue(*request);
  // Cancelled before Resume, so the queue cannot have begun a fetch when it first looks at the
  // request.
  request->Cancel();
  queue.Resume();
  ASSERT_TRUE(TestSupport::Eventually([&] { return queue.QueuedRequests() == 0; }));
  // The test's own reference keeps the request readable after the queue has dropped it.
  EXPECT_EQ(request->GetState(), Streaming::Request::kCancelled) << "never fetched, so never failed";
  queue.Shutdown();
  request->Release();
}
