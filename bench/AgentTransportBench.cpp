// The agent client's traffic: 1,000 GET requests through the HTTP transport
// and through the local-socket transport, against a curl command loop doing
// the same GET on the same HTTP server in the same run; and a 200-game
// answer read through the record readers against rapidjson parsing the same
// text alone.
//
// The HTTP server is the scripted one as a process; the socket peer is the
// tests' scripted one on a thread. The transports write their log entry per
// request, as they do in the program.
#include "Agent/ParsedData.h"
#include "Agent/Records.h"
#include "Agent/Transport.h"

#include "Agent/Support/PipeAgent.h"
#include "CurlCommand.h"
#include "Httpd.h"
#include "ScratchFolder.h"
#include "Tarnwick/Log.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

namespace {

// Both peers serve this same text, so the two transports carry equal bodies.
constexpr const char* kStatus = R"({"version": "3.1.0.900", "pid": 4242, "user_id": "501", "state": 1004})";

struct Peers {
  Standin::Httpd::ServerProcess http;
  TestSupport::PipeAgent* pipe = nullptr;
  std::string url;
};

// Started once for the whole run.
Peers& TheAgent() {
  // The initialiser runs once, on the first call, and the object is never deleted, so the
  // reference stays valid for every benchmark. A peer that cannot start aborts the run, since no
  // request could be measured without it.
  static Peers* peers = [] {
    auto* made = new Peers;
    if (!made->http.Start() || !made->http.Script("/agent", Standin::Httpd::Reply{200, {}, kStatus})) std::abort();
    made->url = made->http.Url("/agent");
    made->pipe = new TestSupport::PipeAgent(BenchSupport::Scratch() / "Agent.app.pipe");
    if (!made->pipe->Listening()) std::abort();
    made->pipe->Script(TestSupport::PipeAgent::Reply{200, kStatus});
    // Set before any request goes out, so that the entries the transports log per request land in
    // the scratch folder.
    Tarnwick::Log::SetPref(2, Tarnwick::Log::kPrefLogDir, BenchSupport::Scratch().path().c_str());
    return made;
  }();
  return *peers;
}

// Sends the same request whichever transport is asked for; only `transportType` differs between
// the two benchmarks. The peers are fetched before the loop, which keeps their start out of the
// measured time.
void Get(benchmark::State& state, Transport::TransportType type) {
  Peers& agent = TheAgent();
  Transport::Parameters request;
  Transport::Response response;
  for (auto _ : state) {
    // The request is emptied and filled again in each iteration, so the cost of building it is
    // part of the figure.
    request.Reset();
    request.verb = "GET";
    request.path = "/agent";
    request.host = "127.0.0.1";
    request.port = static_cast<uint16_t>(agent.http.Port());
    request.headers["Authorization"] = "0123456789abcdef0123456789abcdef";
    request.headers["pid"] = "4242";
    request.primaryPipeName = agent.pipe->Path();
    request.transportType = type;
    // Both the transport's own result and the HTTP status are checked, so a quick failure cannot
    // pass for a quick request.
    if (Transport::SendRequest(request, response) != 1 || response.status != 200) {
      state.SkipWithError("request failed");
      break;
    }
  }
  // Gives a rate beside the time: 1000 iterations in half a second are reported as 2000 items per
  // second.
  state.SetItemsProcessed(state.iterations());
}

void Get_ours_http(benchmark::State& state) { Get(state, Transport::TransportCurl); }
void Get_ours_socket(benchmark::State& state) { Get(state, Transport::TransportNamedPipe); }

// Runs one curl command per request, with the same two headers as Get, so each iteration also pays
// for starting a process and opening a new connection.
void Get_ref(benchmark::State& state) {
  const std::string& url = TheAgent().url;
  for (auto _ : state) {
    if (!BenchSupport::RunCurl({"-H", "Authorization: 0123456789abcdef0123456789abcdef", "-H", "pid: 4242", url})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// An answer naming 200 games, each with every key a game answer has and a
// list of operations.
const std::string& GameList() {
  // Built once, on the first call; both benchmarks fetch the text before their loops, so building
  // it is not measured.
  static const std::string text = [] {
    std::string list = "{";
    for (int i = 0; i < 200; ++i) {
      // The names run from "game0" to "game199" and are all different, which the checks for 200
      // games and 200 members rely on.
      const std::string uid = "game" + std::to_string(i);
      if (i) list += ",";
      list += "\"" + uid + "\": {\"link\": \"/game/" + uid + "\", \"install_dir\": \"/Applications/Vantor/" + uid +
              "\", \"local_version\": \"1.2.3." + std::to_string(i) + "\", \"current_version\": \"1.2.4.0\", "
              "\"selected_locale\": \"enUS\", \"supports_multibox\": false, \"display_locales\": [\"enUS\", "
              "\"deDE\", \"frFR\"], \"installed_locales\": [\"enUS\"], \"playable\": true, \"needs_rebase\": "
              "false, \"last_played\": 1700000000, \"background_download_available\": true, "
              "\"background_download_complete\": false, \"update_progress\": 0.75, \"download_complete\": true, "
              "\"patch_application_complete\": true, \"update_method\": \"patch on demand\", \"operations\": "
              "[{\"version\": \"/version/" + uid + "\"}, {\"backfill\": \"/backfill/" + uid + "\"}]}";
    }
    return list + "}";
  }();
  return text;
}

// Measures parsing plus reading: each game's link, its record and its operations are taken out of
// the parsed text, where GameList_ref stops after the parse. The gap between the two therefore
// includes the work of the record readers.
void GameList_ours(benchmark::State& state) {
  const std::string& text = GameList();
  Agent::ParsedData data;
  for (auto _ : state) {
    if (!data.Parse(text)) {
      state.SkipWithError("parse failed");
      break;
    }
    size_t games = 0;
    for (const std::string& uid : data.Keys()) {
      std::string link;
      // A game whose link cannot be read is left out of the count, and the check after the loop
      // then reports it.
      if (!data.GetLink(uid, link)) continue;
      // `uid` is one of the keys just listed from the same data, which is what allows the result
      // to be dereferenced below.
      const Agent::JsonValue* game = Agent::ParsedData::FindMember(data.Object(), uid);
      Agent::ServerData server;
      server.installed = true;
      Agent::InitClassFromJsonObject(*game, server);
      std::vector<Agent::OperationInfo> operations;
      Agent::ParsedData::GetObjectList(*game, "operations", operations);
      // Adds 1 only when both operations were read and `playable` came out true, as the text has
      // it for every game. One misread game leaves 199 and stops the benchmark with an error.
      games += operations.size() == 2 && server.playable;
    }
    if (games != 200) {
      state.SkipWithError("games missing");
      break;
    }
    // Keeps the compiler from treating the count, and the work behind it, as unused.
    benchmark::DoNotOptimize(games);
  }
  // Both list benchmarks divide the same text size by their time, so their bytes per second
  // compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The document is made anew in each iteration, so allocating and freeing its memory counts towards
// the time.
void GameList_ref(benchmark::State& state) {
  const std::string& text = GameList();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(text.data(), text.size());
    // The parse error is tested first because MemberCount may only be called on an object, which a
    // failed parse does not give.
    if (document.HasParseError() || document.MemberCount() != 200) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

// Wall-clock time is used because a request is mostly spent waiting for another process or thread,
// which this thread's CPU time would miss.
BENCHMARK(Get_ours_http)->Name("AgentGet/ours/http")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Get_ref)->Name("AgentGet/ref/http")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Get_ours_socket)
    ->Name("AgentGet/ours/socket")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// The same curl run over HTTP again, registered under a second name so that the socket figure has
// a reference of its own to stand against.
BENCHMARK(Get_ref)->Name("AgentGet/ref/socket")->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Without a fixed count the library picks the number of iterations itself, and it goes by CPU
// time, which suits work that never waits.
BENCHMARK(GameList_ours)->Name("AgentGameList/ours/200")->Unit(benchmark::kMicrosecond);
BENCHMARK(GameList_ref)->Name("AgentGameList/ref/200")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
