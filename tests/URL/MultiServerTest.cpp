// Multi-server downloads against scripted servers: which server carries the
// download, what the caller hears, and what the statistics record.
#include "RecordingCallback.h"

#include "Httpd.h"
#include "Packages/URL/MultiServer.h"
#include "Support/UnusedPort.h"
#include "Support/Waiting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using Standin::Httpd::Reply;
using Standin::Httpd::ServerProcess;
using Tarnwick::URL::DownloadCallback;
using Tarnwick::URL::DownloadURL;
using Tarnwick::URL::ServerList;
using TestURL::RecordingCallback;
using TestSupport::UnusedPort;

namespace {

// A counted list that lives for the test.
struct List {
  List() { Tarnwick::Lock::Atomic::Increment(&list->count); }
  ~List() { list->Release(); }
  ServerList* operator->() { return list; }

  // Waits until every attempt on the list has ended, its callbacks
  // delivered or dropped, and let go of the list: only the test's own
  // reference is left. False after ten seconds.
  bool AttemptsEnded() const {
    return TestSupport::Eventually([this] { return list->count.load() == 1; });
  }

  ServerList* list = new ServerList;
};

// Adds the servers so that the next sort puts them in this order: each
// later one's failure record makes it rank a thousand times lower, which no
// random weight from 1 to 99 outweighs, and the seed's first draws are not 0.
void RankInOrder(ServerList& list, const std::vector<std::string>& servers) {
  for (const std::string& server : servers) list.Add(server.c_str());
  for (size_t i = 1; i < servers.size(); ++i) {
    ServerList::Rank& rank = list.Find(servers[i].c_str())->second;
    rank.attempts = 1;
    rank.failures = 1.1 - std::pow(10.0, -3.0 * static_cast<double>(i));
  }
  std::srand(1);
}

const ServerList::Rank& RankOf(ServerList& list, const std::string& server) {
  return list.Find(server.c_str())->second;
}

class MultiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(live.Start());
    ASSERT_TRUE(live.Script("/file", Reply{.body = "from the live server"}));
  }

  ServerProcess live;
};

}  // namespace

TEST_F(MultiServerTest, APathThatIsAURLIgnoresTheList) {
  ServerProcess other;
  ASSERT_TRUE(other.Start());
  List list;
  list->Add(other.Url("/").c_str());
  const std::string url = live.Url("/file");
  for (const std::string& path : {url, "HTTP://" + url.substr(7)}) {
    RecordingCallback callback;
    callback.block = true;
    EXPECT_TRUE(DownloadURL(list.list, path.c_str(), &callback, 1000));
    EXPECT_EQ(callback.Body(), "from the live server");
  }
  EXPECT_TRUE(other.Journal().empty());
  EXPECT_EQ(RankOf(*list.list, other.Url("/")).attempts, 0);

  // No list, or an empty one: a plain download of the path.
  RecordingCallback noList, emptyList;
  noList.block = emptyList.block = true;
  EXPECT_TRUE(DownloadURL(nullptr, url.c_str(), &noList, 1000));
  List empty;
  EXPECT_TRUE(DownloadURL(empty.list, url.c_str(), &emptyList, 1000));
  EXPECT_EQ(live.JournalOf("/file").size(), 4u);
}

TEST_F(MultiServerTest, ASilentServerHandsOverToTheNext) {
  ServerProcess silent;
  ASSERT_TRUE(silent.Start());
  ASSERT_TRUE(silent.Script("/file", Reply{.stall = true}));
  List list;
  const std::string first = silent.Url("/"), second = live.Url("/");
  RankInOrder(*list.list, {first, second});
  const double secondAttempts = RankOf(*list.list, second).attempts;

  RecordingCallback callback;
  callback.timeout = 1500;  // so that the abandoned transfer ends within the test
  ASSERT_TRUE(DownloadURL(list.list, "file", &callback, 300));
  ASSERT_TRUE(callback.WaitCompleted());
  EXPECT_EQ(callback.Events(), (std::vector<std::string>{"status 200", "connected", "content-length 20", "completed 0"}));
  EXPECT_EQ(callback.Body(), "from the live server");
  EXPECT_EQ(silent.JournalOf("/file").size(), 1u);
  EXPECT_EQ(live.JournalOf("/file").size(), 1u);

  // The silent server's transfer ends on its own, unheard by the caller.
  ASSERT_TRUE(list.AttemptsEnded());
  EXPECT_EQ(callback.Completions(), 1);
  list->Lock();
  EXPECT_EQ(RankOf(*list.list, first).attempts, 1);
  EXPECT_EQ(RankOf(*list.list, first).timeouts, 1);
  EXPECT_EQ(RankOf(*list.list, first).failures, 1);  // its own idle limit ran out
  EXPECT_EQ(RankOf(*list.list, second).attempts, secondAttempts + 1);
  EXPECT_EQ(RankOf(*list.list, second).timeouts, 0);
  EXPECT_GT(RankOf(*list.list, second).transferRate.GetAverage(), 0);
  EXPECT_EQ(list->bestRate, RankOf(*list.list, second).transferRate.GetAverage());
  EXPECT_EQ(RankOf(*list.list, second).connectionTime.GetCount(), 1);
  EXPECT_EQ(list->connectionExpiration, 300);
  list->Unlock();
}

TEST_F(MultiServerTest, BlockingFailoverReturnsTheOutcome) {
  ServerProcess silent;
  ASSERT_TRUE(silent.Start());
  ASSERT_TRUE(silent.Script("/file", Reply{.stall = true}));
  ASSERT_TRUE(live.Script("/missing", Reply{.status = 404}));
  for (const char* path : {"file", "missing"}) {
    SCOPED_TRACE(path);
    List list;
    RankInOrder(*list.list, {silent.Url("/"), live.Url("/")});
    RecordingCallback callback;
    callback.block = true;
    callback.timeout = 1000;
    const bool ok = std::string(path) == "file";
    EXPECT_EQ(DownloadURL(list.list, path, &callback, 200), ok);
    EXPECT_EQ(callback.Completions(), 1);
    EXPECT_EQ(callback.LastStatus(), ok ? DownloadCallback::Success : DownloadCallback::NotFound);
  }
}

TEST_F(MultiServerTest, AnErrorAnswerIsTheServersAnswer) {
  ServerProcess second;
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(live.Script("/gone", Reply{.status = 404}));
  List list;
  RankInOrder(*list.list, {live.Url("/"), second.Url("/")});
  RecordingCallback callback;
  EXPECT_TRUE(DownloadURL(list.list, "/gone", &callback, 1000));
  ASSERT_TRUE(callback.WaitCompleted());
  EXPECT_EQ(callback.Events(), (std::vector<std::string>{"status 404", "completed 3"}));
  EXPECT_TRUE(second.Journal().empty());
  list->Lock();
  EXPECT_EQ(RankOf(*list.list, live.Url("/")).failures, 1);
  list->Unlock();
}

TEST_F(MultiServerTest, UnreachableServersHandOverAtOnce) {
  // A per-server wait far longer than the test may take: only moving on at
  // once lets the download finish in time.
  const std::string refused = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/";
  const std::string unknown = "http://no-such-host.invalid/";
  List list;
  RankInOrder(*list.list, {refused, unknown, live.Url("/")});
  const double unknownFailures = RankOf(*list.list, unknown).failures;
  RecordingCallback callback;
  ASSERT_TRUE(DownloadURL(list.list, "file", &callback, 600'000));
  ASSERT_TRUE(callback.WaitCompleted(std::chrono::seconds(20)));
  EXPECT_EQ(callback.LastStatus(), DownloadCallback::Success);
  EXPECT_EQ(callback.Completions(), 1);
  EXPECT_EQ(callback.Events().front(), "status 200");
  list->Lock();
  EXPECT_EQ(RankOf(*list.list, refused).failures, 1);
  EXPECT_EQ(RankOf(*list.list, refused).timeouts, 0);
  EXPECT_EQ(RankOf(*list.list, unknown).failures, unknownFailures + 1);
  list->Unlock();
}

TEST_F(MultiServerTest, TheLastUnreachableServerReportsToTheCaller) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
    List list;
    RankInOrder(*list.list, {"http://127.0.0.1:" + std::to_string(UnusedPort()) + "/", "http://no-such-host.invalid/"});
    RecordingCallback callback;
    callback.block = blocking;
    EXPECT_EQ(DownloadURL(list.list, "file", &callback, 600'000), !blocking);
    ASSERT_TRUE(callback.WaitCompleted(std::chrono::seconds(20)));
    // A blocking caller is asked to wait while the last attempt runs.
    std::vector<std::string> expected{"completed 7"};
    if (blocking) expected.insert(expected.begin(), "wait");
    EXPECT_EQ(callback.Events(), expected);
  }
}

TEST_F(MultiServerTest, AddressEntriesNameTheirHost) {
  System_URL::SetResolver([](const char* host, std::vector<Tarnwick::string>& addresses) {
    if (std::string(host) != "mirror.test") return false;
    addresses = {"127.0.0.1"};
    return true;
  });
  const std::string port = std::to_string(live.Port());
  List list;
  list->Add(("http://mirror.test:" + port + "/").c_str());
  System_URL::SetResolver(nullptr);
  ASSERT_EQ(list->entries.size(), 2u);
  // The entry by address ranks first; the one by name would not resolve.
  RankInOrder(*list.list, {"http://127.0.0.1:" + port + "/", "http://mirror.test:" + port + "/"});

  RecordingCallback plain;
  plain.block = true;
  EXPECT_TRUE(DownloadURL(list.list, "file", &plain, 1000));
  RecordingCallback ownHost;
  ownHost.block = true;
  ownHost.useCustomHeaders = true;
  ownHost.customHeaders = {{"host", "chosen.example"}, {"X-Extra", "1"}};
  RankInOrder(*list.list, {});
  EXPECT_TRUE(DownloadURL(list.list, "file", &ownHost, 1000));
  const auto journal = live.JournalOf("/file");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].Header("Host"), "mirror.test:" + port);
  EXPECT_EQ(journal[1].Header("Host"), "chosen.example");
  EXPECT_EQ(journal[1].HeaderCount("Host"), 1u);
  EXPECT_EQ(journal[1].Header("X-Extra"), "1");
}

TEST_F(MultiServerTest, TriedServersAreSkippedFirstAndRecorded) {
  ServerProcess other;
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(other.Script("/file", Reply{.body = "other"}));
  List list;
  RankInOrder(*list.list, {other.Url("/"), live.Url("/")});
  std::set<Tarnwick::string> tried{other.Url("/").c_str()};
  RecordingCallback callback;
  callback.block = true;
  EXPECT_TRUE(DownloadURL(list.list, "file", &callback, tried, 1000));
  EXPECT_EQ(callback.Body(), "from the live server");
  EXPECT_TRUE(other.Journal().empty());
  EXPECT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried.count(live.Url("/").c_str()), 1u);
}

TEST_F(MultiServerTest, AThousandDownloadsCompleteExactlyOnceEach) {
  // The first server answers around the per-server wait, so attempts are
  // given up on just as their answer arrives.
  ServerProcess flaky;
  ASSERT_TRUE(flaky.Start());
  std::vector<Reply> replies;
  for (int i = 0; i < 1000; ++i) replies.push_back(Reply{.body = "flaky", .delayMs = static_cast<uint32_t>(i * 7 % 25)});
  ASSERT_TRUE(flaky.Script("/file", replies));
  List list;
  RankInOrder(*list.list, {flaky.Url("/"), live.Url("/")});

  constexpr int kThreads = 8, kPerThread = 125;
  std::vector<std::unique_ptr<RecordingCallback>> callbacks(kThreads * kPerThread);
  for (auto& callback : callbacks) callback = std::make_unique<RecordingCallback>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE(DownloadURL(list.list, "file", callbacks[t * kPerThread + i].get(), 10));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& callback : callbacks) ASSERT_TRUE(callback->WaitCompleted());
  ASSERT_TRUE(list.AttemptsEnded());  // the abandoned ones too
  int fromFlaky = 0;
  for (size_t i = 0; i < callbacks.size(); ++i) {
    const RecordingCallback& callback = *callbacks[i];
    EXPECT_EQ(callback.Completions(), 1) << i;
    EXPECT_EQ(callback.LastStatus(), DownloadCallback::Success) << i;
    const std::string body = callback.Body();
    EXPECT_TRUE(body == "flaky" || body == "from the live server") << i << ": " << body;
    fromFlaky += body == "flaky";
  }
  // Both servers carried downloads.
  EXPECT_GT(fromFlaky, 0);
  EXPECT_LT(fromFlaky, static_cast<int>(callbacks.size()));
}
