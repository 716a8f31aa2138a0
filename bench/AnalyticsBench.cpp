// Analytics events to the stand-in collectors, against a plain libcurl loop
// sending the same requests in the same run.
//
// - AnalyticsThroughput: batches of events, each batch waited for until the
//   sender has sent every one; the reference posts (or gets) the same bodies
//   (or URLs) with the same headers through one reused easy handle.
// - AnalyticsLatency: one event at a time, from the emitting call until its
//   request has been answered; the reference is one transfer.
// - AnalyticsDeadCollector: the emitting thread's cost per event when the
//   collector's port has nobody listening; the reference is the synchronous
//   transfer a sender on that thread would make instead.
#include "Analytics/Analytics.h"
#include "Analytics/BI/SinkBI.h"
#include "Analytics/GA/SinkGA.h"
#include "Analytics/Logger.h"
#include "Analytics/Transport/AnalyticsEventProcessor.h"
#include "BootstrapperAnalytics/MessageSinks.h"

#include "CollectorProcess.h"
#include "Support/UnusedPort.h"

#include "Tarnwick/Lock.h"

#include "bootstrappersession.pb.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>

namespace {

using namespace vdk::analytics;
using Standin::Collectors::CollectorProcess;

constexpr int kBatch = 100;

CollectorProcess& Collector(const std::string& program) {
  static std::map<std::string, CollectorProcess*> started;
  CollectorProcess*& collector = started[program];
  if (!collector) {
    collector = new CollectorProcess;
    if (!collector->Start(program)) std::abort();
  }
  return *collector;
}

std::string BIUrl() { return Collector(CollectorProcess::BIProgram()).Url("/submit/VANT_APP"); }
std::string DeadUrl() {
  static const std::string url = "http://127.0.0.1:" + std::to_string(TestSupport::UnusedPort()) + "/submit/VANT_APP";
  return url;
}

ApplicationInfo Identity() {
  ApplicationInfo info;
  info.session_id = 12345678901234567890ull;
  info.locale = "enUS";
  info.region = "US";
  info.version = "1.2.3.4567";
  return info;
}

// The library as the setup program sets it up, with the sink types "BI",
// "GA" and "BIDead" (the BI sink posting where nobody listens).
struct Library {
  Library() {
    InitializeProtobufSinkRegistry(BIUrl(), *messages);
    InitializeProtobufSinkRegistry(DeadUrl(), *deadMessages);
    registry.RegisterType("BI", [this] { return std::make_shared<SinkBI>(messages); });
    registry.RegisterType("BIDead", [this] { return std::make_shared<SinkBI>(deadMessages); });
    const std::string gaHost = Collector(CollectorProcess::GAProgram()).HostAndPort();
    registry.RegisterType("GA", [gaHost] {
      return std::make_shared<SinkGA>(gaHost, "UA-1111-2", "example.org", "/APP/bootstrapper");
    });
  }

  // Returns once the sender has done everything posted before.
  void Drain() {
    processor.Post([this] { Tarnwick::Lock::EventSet(drained.event); });
    Tarnwick::Lock::EventWaitForever(drained.event);
  }

  std::shared_ptr<SinkRegistry> messages = std::make_shared<SinkRegistry>();
  std::shared_ptr<SinkRegistry> deadMessages = std::make_shared<SinkRegistry>();
  SinkRegistry registry;
  Tarnwick::Lock::REvent drained;
  AnalyticsEventProcessor processor{AnalyticsEventProcessor::Limits{5, 10, 100'000}};
  Analytics analytics{&processor, &registry, SinkConfiguration()};
};

Library& TheLibrary() {
  static Library* library = new Library;
  return *library;
}

void SessionEvent(const char* type) {
  Logger() << SinkType(type) << SerializationProtocol("BootstrapperSession") << Field("step", "setup-start")
           << Field("uuid", "6F9619FF-8B86-D011-B42D-00C04FC964FF") << Field("game_uid", "EFB")
           << Field("game_locale", "enUS") << Field<int32_t>("bootstrapper_version", 4567)
           << Field<bool>("is_igr_mode", false) << Identity() << Field<uint64_t>("timestamp", 1'700'000'000'000'000ull);
}

void PageView() {
  Logger() << SinkType("GA") << Field("pageview", "/setup-start/") << Identity()
           << FieldTupleList{"custom_variables", {{3, "BootstrapperVersion", 2, "1.2.3.4567"}}};
}

// The body the session event posts.
std::string SessionBody() {
  VANT::BI::BootstrapperSession message;
  message.set_session_id(12345678901234567890ull);
  message.set_timestamp(1'700'000'000'000'000ull);
  message.set_step("setup-start");
  message.set_uuid("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  message.set_game_uid("EFB");
  message.set_game_locale("enUS");
  message.set_bootstrapper_version(4567);
  message.set_is_igr_mode(false);
  return message.SerializeAsString();
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One reused easy handle doing what the sender does per request.
class PlainCurl {
 public:
  PlainCurl() : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "ir-exchange: BIAPI");
    headers_ = curl_slist_append(headers_, "irrh-x-proto-message-type: VANT.BI.BootstrapperSession");
    headers_ = curl_slist_append(headers_, "Content-Type: text/plain");
  }
  ~PlainCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  long Post(const std::string& url, const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return Perform();
  }

  long Get(const std::string& url) {
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    return Perform();
  }

 private:
  long Perform() {
    long status = 0;
    curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// The URL a page view of the GA sink asks for.
std::string PageViewUrl() {
  return "http://" + Collector(CollectorProcess::GAProgram()).HostAndPort() +
         "/__utm.gif?utmwv=5.3.9&utmac=UA-1111-2&utmhn=us.example.org&utmcs=UTF-8"
         "&utmp=%2FAPP%2Fbootstrapper%2Fsetup-start%2F&utmul=enUS&utms=1&utmsr=0x0&utmhid=12345678901234567890"
         "&utmn=123456&utmcc=__utma%3D169301091.12345678901234567890.1333590926.1333590926.1333649525.2%3B%2B"
         "&utmu=q~&utmt=&utme=8(3!BootstrapperVersion)9(3!1.2.3.4567)11(3!2)";
}

void AnalyticsThroughput_ours_bi(benchmark::State& state) {
  Library& library = TheLibrary();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) SessionEvent("BI");
    library.Drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void AnalyticsThroughput_ref_bi(benchmark::State& state) {
  PlainCurl curl;
  const std::string url = BIUrl(), body = SessionBody();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (curl.Post(url, body) != 200) state.SkipWithError("post failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void AnalyticsThroughput_ours_ga(benchmark::State& state) {
  Library& library = TheLibrary();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) PageView();
    library.Drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void AnalyticsThroughput_ref_ga(benchmark::State& state) {
  PlainCurl curl;
  const std::string url = PageViewUrl();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (curl.Get(url) != 200) state.SkipWithError("get failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void AnalyticsLatency_ours_bi(benchmark::State& state) {
  Library& library = TheLibrary();
  for (auto _ : state) {
    SessionEvent("BI");
    library.Drain();
  }
}

void AnalyticsLatency_ref_bi(benchmark::State& state) {
  PlainCurl curl;
  const std::string url = BIUrl(), body = SessionBody();
  for (auto _ : state) {
    if (curl.Post(url, body) != 200) state.SkipWithError("post failed");
  }
}

// Only the emitting call is timed; the sender's attempts are waited for
// between batches so that the queue never fills.
void AnalyticsDeadCollector_ours(benchmark::State& state) {
  Library& library = TheLibrary();
  int emitted = 0;
  for (auto _ : state) {
    SessionEvent("BIDead");
    if (++emitted % kBatch == 0) {
      state.PauseTiming();
      library.Drain();
      state.ResumeTiming();
    }
  }
  library.Drain();
}

void AnalyticsDeadCollector_ref(benchmark::State& state) {
  PlainCurl curl;
  const std::string url = DeadUrl(), body = SessionBody();
  for (auto _ : state) {
    if (curl.Post(url, body) != 0) state.SkipWithError("somebody answered");
  }
}

}  // namespace

BENCHMARK(AnalyticsThroughput_ours_bi)->Name("AnalyticsThroughput/ours/bi")->UseRealTime();
BENCHMARK(AnalyticsThroughput_ref_bi)->Name("AnalyticsThroughput/ref/bi")->UseRealTime();
BENCHMARK(AnalyticsThroughput_ours_ga)->Name("AnalyticsThroughput/ours/ga")->UseRealTime();
BENCHMARK(AnalyticsThroughput_ref_ga)->Name("AnalyticsThroughput/ref/ga")->UseRealTime();
BENCHMARK(AnalyticsLatency_ours_bi)->Name("AnalyticsLatency/ours/bi")->UseRealTime();
BENCHMARK(AnalyticsLatency_ref_bi)->Name("AnalyticsLatency/ref/bi")->UseRealTime();
BENCHMARK(AnalyticsDeadCollector_ours)->Name("AnalyticsDeadCollector/ours")->UseRealTime();
BENCHMARK(AnalyticsDeadCollector_ref)->Name("AnalyticsDeadCollector/ref")->UseRealTime();

BENCHMARK_MAIN();
