// Server lists without the network: entries, ranks, sorting, and the URL
// helpers. Host names under ".invalid" never resolve.
#include "Tarnwick/SimpleMovingAverage.h"
#include "Tarnwick/URL.h"

#include "Packages/URL/MultiServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

using Tarnwick::URL::Ranker;
using Tarnwick::URL::ServerList;
using Tarnwick::URL::UrlToServerList;

namespace {

// Keeps the list's order, so comparing the result checks the sequence of the entries as well as
// their presence.
std::vector<std::string> UrlsOf(const ServerList& list) {
  std::vector<std::string> urls;
  for (const auto& entry : list.entries) urls.emplace_back(entry.first.c_str());
  return urls;
}

// Resolves "mirror.test" to two addresses and nothing else.
bool TwoAddressResolver(const char* host, std::vector<Tarnwick::string>& addresses) {
  if (std::string(host) != "mirror.test") return false;
  addresses = {"10.0.0.1", "10.0.0.2"};
  return true;
}

// Swaps the process-wide resolver for one scope. The destructor puts null back, even when a test
// returns early, so that later tests such as AddResolvesWithTheSystemResolver are not answered by
// the fake one.
struct InstalledResolver {
  explicit InstalledResolver(System_URL::Resolver resolver) { System_URL::SetResolver(resolver); }
  ~InstalledResolver() { System_URL::SetResolver(nullptr); }
};

}  // namespace

// Until the ring is full the average covers only the samples present: 1 and 2 give 1.5. With three
// slots, adding 10 to 1, 2, 3 leaves (2 + 3 + 10) / 3 = 5.
TEST(SimpleMovingAverage, AveragesTheLastSamplesOfItsRing) {
  Tarnwick::SimpleMovingAverage<double> average(3);
  EXPECT_EQ(average.GetAverage(), 0.0);
  average.AddSample(1);
  average.AddSample(2);
  EXPECT_DOUBLE_EQ(average.GetAverage(), 1.5);
  average.AddSample(3);
  EXPECT_DOUBLE_EQ(average.GetAverage(), 2.0);
  Tarnwick::SimpleMovingAverage<double> copy = average;
  average.AddSample(10);  // replaces the 1
  EXPECT_DOUBLE_EQ(average.GetAverage(), 5.0);
  // Counts the samples ever added, not the slots in use, so it passes the ring size of 3.
  EXPECT_EQ(average.GetCount(), 4);
  EXPECT_DOUBLE_EQ(copy.GetAverage(), 2.0);
  copy.AddSample(4);  // the copy has slots of its own
  EXPECT_DOUBLE_EQ(copy.GetAverage(), 3.0);

  // A ring without slots ignores samples and still averages to 0 instead of dividing by zero.
  Tarnwick::SimpleMovingAverage<double> none(0);
  none.AddSample(5);
  EXPECT_EQ(none.GetAverage(), 0.0);
}

TEST(Ranker, ComputesTheRankOfAServer) {
  ServerList::Rank fresh;
  // The rank is 100 times four factors, for connection time, failures, timeouts and rate. Without
  // history each is 1.1, and 100 * 1.1^4 = 146.41.
  EXPECT_DOUBLE_EQ(Ranker::ComputeRank(0, 1000, fresh), 146.41);

  ServerList::Rank tried;
  tried.attempts = 4;
  tried.failures = 1;
  tried.timeouts = 1;
  tried.connectionTime.AddSample(200'000'000);
  tried.transferRate.AddSample(5000);
  // The allowance is in milliseconds, the samples in nanoseconds: 200 ms of 1000 gives 1.1 - 0.2 =
  // 0.9. One failure and one timeout in four attempts give 1.1 - 0.25 = 0.85 each, and a rate
  // equal to the best gives 1.1. Together 100 * 0.9 * 0.85 * 0.85 * 1.1 = 71.5275.
  EXPECT_NEAR(Ranker::ComputeRank(5000, 1000, tried), 71.5275, 1e-9);

  // Slower to connect than the whole allowance: that factor is 0.1.
  ServerList::Rank slow;
  slow.attempts = 1;
  slow.connectionTime.AddSample(2e9);
  EXPECT_NEAR(Ranker::ComputeRank(0, 1000, slow), 0.1 * 100 * 1.1 * 1.1 * 1.1, 1e-9);

  // A rate but no best rate yet; and a zero allowance stays a number.
  ServerList::Rank rated;
  rated.attempts = 1;
  rated.transferRate.AddSample(100);
  EXPECT_NEAR(Ranker::ComputeRank(0, 1000, rated), 1.1 * 100 * 1.1 * 1.1 * 0.1, 1e-9);
  // `rated` has no connection time and `slow` has one, so the zero allowance is tried both without
  // and with a time to divide.
  EXPECT_TRUE(std::isfinite(Ranker::ComputeRank(0, 0, rated)));
  EXPECT_TRUE(std::isfinite(Ranker::ComputeRank(0, 0, slow)));
}

TEST(ServerList, SortOrdersByRandomWeightTimesRank) {
  ServerList list;
  // These names do not resolve, so each Add makes exactly one entry, the one by name.
  for (int i = 0; i < 8; ++i) list.Add(("http://s" + std::to_string(i) + ".invalid/").c_str());
  std::srand(7);
  list.Sort();
  // Fresh entries all rank alike: the weights alone decide.
  for (size_t i = 0; i < list.entries.size(); ++i) {
    const int32_t weight = list.entries[i].second.randomWeight;
    EXPECT_GE(weight, 0);
    EXPECT_LT(weight, 100);
    if (i > 0) {
      // Sorting is by descending product; equal weights may stand next to each other, so the
      // comparison is not strict.
      EXPECT_LE(weight, list.entries[i - 1].second.randomWeight);
    }
  }

  // A server that failed every time ranks last whatever its weight.
  auto& failing = list.Find(list.entries.front().first.c_str())->second;
  failing.attempts = 2;
  // 2.2 failures over 2 attempts make 1.1, which cancels the 1.1 in the failure factor: the rank
  // is 0, and so is its product with any weight.
  failing.failures = 2.2;
  // Copied before sorting, because afterwards neither the front entry nor the `failing` reference
  // need denote this server.
  const std::string failingUrl = list.entries.front().first.c_str();
  list.Sort();
  EXPECT_EQ(UrlsOf(list).back(), failingUrl);
}

TEST(ServerList, SortGivesWayToAHolderOfTheLock) {
  ServerList list;
  list.Add("http://a.invalid/");
  list.Add("http://b.invalid/");
  list.Lock();
  // Sort runs on a second thread so that it meets a lock held by someone else. If it waited for
  // the lock, join() would never return, as Unlock comes after it.
  std::thread([&list] { list.Sort(); }).join();
  list.Unlock();
  EXPECT_EQ(UrlsOf(list), (std::vector<std::string>{"http://a.invalid/", "http://b.invalid/"}));
  // 100 is the weight an entry starts with and lies outside the 0 to 99 that Sort assigns, so it
  // shows that no weights were drawn.
  for (const auto& entry : list.entries) EXPECT_EQ(entry.second.randomWeight, 100);
}

TEST(ServerList, AddMakesOneEntryPerAddressAndOneByName) {
  InstalledResolver resolver(&TwoAddressResolver);
  ServerList list;
  list.Add("http://mirror.test:8080/patch/");
  list.Add("http://mirror.test:8080/patch/");  // nothing new
  EXPECT_EQ(UrlsOf(list), (std::vector<std::string>{"http://10.0.0.1:8080/patch/", "http://10.0.0.2:8080/patch/",
                                                    "http://mirror.test:8080/patch/"}));
  // Entries by address keep the original host and port, which their URL no longer shows. The entry
  // by name leaves the field empty.
  EXPECT_EQ(list.entries[0].second.host, "mirror.test:8080");
  EXPECT_EQ(list.entries[1].second.host, "mirror.test:8080");
  EXPECT_EQ(list.entries[2].second.host, "");

  list.Add("http://elsewhere.invalid/x/");  // does not resolve: by name only
  EXPECT_EQ(list.entries.size(), 4u);
  EXPECT_EQ(list.entries[3].second.host, "");
}

TEST(ServerList, AddResolvesWithTheSystemResolver) {
  ServerList list;
  list.Add("http://localhost:9/base/");
  EXPECT_EQ(UrlsOf(list), (std::vector<std::string>{"http://127.0.0.1:9/base/", "http://localhost:9/base/"}));
  EXPECT_EQ(list.entries[0].second.host, "localhost:9");
}

TEST(ServerList, FindArticleClearAndRates) {
  ServerList list;
  list.Add("http://a.invalid/data/");
  list.Add("http://b.invalid/");
  EXPECT_NE(list.Find("http://b.invalid/"), list.entries.end());
  // Unlike the header lookup of a response head, this comparison is case-sensitive.
  EXPECT_EQ(list.Find("HTTP://B.INVALID/"), list.entries.end());
  const char* text = "see http://b.invalid/file.bin";
  // The server URL may stand anywhere in the text; the article is what follows it. Text naming no
  // listed server comes back whole.
  EXPECT_STREQ(list.FindArticle(text), "file.bin");
  EXPECT_EQ(list.FindArticle("nothing here"), std::string("nothing here"));

  list.UpdateMaxRate(10);
  list.UpdateMaxRate(5);
  EXPECT_EQ(list.bestRate, 10);
  list.UpdateConnectionExpiration(250);
  // Clear drops the entries and the best rate but keeps the connection expiration, which is a
  // setting and not a measurement.
  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.bestRate, 0);
  EXPECT_EQ(list.connectionExpiration, 250);
}

// With one argument the URL is cut after its last slash. With alternates, the first piece found
// inside the URL splits it: what precedes it is put before every alternate, and the article keeps
// its leading slash. A piece found at position 0, or none found, falls back to the one-argument
// cut. An empty piece matches at 0, so in the last row it wins before cdn2.invalid is tried.
TEST(UrlToServerList, SplitsAURLIntoServersAndAnArticle) {
  struct Case {
    const char* url;
    const char* alternates;  // null: the one-argument form
    std::string article;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"http://h.invalid/a/b/file.bin", nullptr, "file.bin", {"http://h.invalid/a/b/"}},
      {"http://h.invalid/dir/", nullptr, "", {"http://h.invalid/dir/"}},
      {"nohost", nullptr, "", {"nohost"}},
      {"http://cdn1.invalid/patch/x.bin", "cdn1.invalid|cdn2.invalid", "/patch/x.bin",
       {"http://cdn1.invalid", "http://cdn2.invalid"}},
      {"http://cdn2.invalid/x.bin", "cdn1.invalid|cdn2.invalid", "/x.bin", {"http://cdn1.invalid", "http://cdn2.invalid"}},
      // The alternate starts the URL: as the one-argument form.
      {"cdn1.invalid/x.bin", "cdn1.invalid|cdn2.invalid", "x.bin", {"cdn1.invalid/"}},
      {"http://other.invalid/y", "cdn1.invalid", "y", {"http://other.invalid/"}},
      // Empty pieces are pieces: one is found at the very start.
      {"http://cdn2.invalid/z", "nowhere.invalid||cdn2.invalid", "z", {"http://cdn2.invalid/"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    // The rows without alternates go through the one-argument constructor itself, not through a
    // null second argument.
    auto made = test.alternates ? std::make_unique<UrlToServerList>(test.url, test.alternates)
                                : std::make_unique<UrlToServerList>(test.url);
    EXPECT_EQ(made->url, test.url);
    EXPECT_EQ(made->article.c_str(), test.article);
    EXPECT_EQ(UrlsOf(*made->list), test.servers);
    EXPECT_EQ(made->list->count, 1);
  }
}
