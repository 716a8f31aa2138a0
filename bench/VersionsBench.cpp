// The patch-service query and its reply reader against outside references
// measured in the same run:
// - PatchQuery: one query of three components to the stand-in service on
//   127.0.0.1 through the version library, against the curl command posting
//   the same body with the same header to the same address;
// - ParseReply1000: reading a reply of 1,000 records for 1,000 requested
//   components, against expat's own parse of the same text (no handlers).
#include "Version/PatchQuery.h"
#include "Version/Versioner.h"

#include "CurlCommand.h"
#include "PatchService.h"

#include <benchmark/benchmark.h>

#include <expat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Version::Component;
using Version::FourCC;

// Each of these program and component pairs has a record in the service's table below, so a full
// answer holds three entries.
const std::vector<Component>& ThreeComponents() {
  static const std::vector<Component> components = {Component(FourCC("Agnt"), FourCC('c', 'd', 'n', '\0'), "", "1"),
                                                    Component(FourCC("VKSB"), FourCC("Mac"), "", "1"),
                                                    Component(FourCC("VCLT"), FourCC("blob"), "", "1")};
  return components;
}

// The service, started once for the whole run, answering its table.
const std::string& ServiceURL() {
  // Started at the first call and never destroyed, so it answers both query benchmarks.
  static Standin::Httpd::ServerProcess* service = [] {
    auto* process = new Standin::Httpd::ServerProcess;
    const std::vector<Standin::PatchService::Record> records = {
        {"Agnt", "cdn", "http://127.0.0.1/agent;5"},
        {"VKSB", "Mac", "http://127.0.0.1/setup/manifest;a;b;1234"},
        {"VCLT", "blob", "Vantor;Client;x;Instructions"}};
    // The script can only be given to a running server, hence the order. There is no benchmark
    // state here to report an error to, so a failure ends the program.
    if (!process->Start(Standin::PatchService::DefaultProgram()) ||
        !process->Script(Standin::PatchService::kPath, Standin::PatchService::RecordsReply(records)))
      std::abort();
    return process;
  }();
  // Static as well, so the reference handed out stays valid for the rest of the run.
  static const std::string url = service->Url(Standin::PatchService::kPath);
  return url;
}

void PatchQuery_ours(benchmark::State& state) {
  const std::string& url = ServiceURL();
  // Built once outside the loop and used for every query, while the reply is new each time, so its
  // size counts the answers of one query only.
  Version::Versioner versioner(Version::Versioner::kProductRoI);
  for (auto _ : state) {
    Version::Reply reply;
    if (!versioner.Report(url.c_str(), ThreeComponents(), reply, nullptr) || reply.size() != 3) {
      state.SkipWithError("query failed");
      break;
    }
  }
}

void PatchQuery_ref(benchmark::State& state) {
  const std::string& url = ServiceURL();
  // The body is formed once before timing, so the reference does not pay for building it. The
  // product name has to match the one the versioner is built with above, or the two would post
  // different requests.
  const std::string body = std::string(Version::FormRequestXml("RoI", ThreeComponents()).c_str()) + "\r\n";
  for (auto _ : state) {
    // --data-binary sends the body as it stands, with the closing CRLF.
    if (!BenchSupport::RunCurl({"-X", "POST", "-H", "Content-type: text/html", "--data-binary", body, url})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
}

// 1,000 requested components and the reply that answers each.
struct LargeReply {
  std::vector<Component> asked;
  std::string text;
};

const LargeReply& Thousand() {
  static const LargeReply reply = [] {
    LargeReply built;
    built.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<version program=\"RoI\">";
    // The names run from 1000 to 1999, so each has exactly the four characters a FourCC holds and
    // none repeats. For i = 234 the component is 1234, and the same number stands in the path and
    // in the second field of its record.
    for (int i = 0; i < 1000; ++i) {
      const std::string name = std::to_string(1000 + i);
      built.asked.emplace_back(FourCC("EF"), FourCC(name.c_str()), "", "1");
      built.text += "<record program=\"EF\" component=\"" + name + "\">http://cdn.example.test/builds/" + name +
                    "/manifest;" + name + ";data/path;12345</record>\n";
    }
    built.text += "</version>\n";
    return built;
  }();
  return reply;
}

void ParseReply1000_ours(benchmark::State& state) {
  const LargeReply& reply = Thousand();
  // Converted once before the loop, so that copying the text into the library's string type is not
  // timed.
  const Tarnwick::string text(reply.text.data(), reply.text.size());
  for (auto _ : state) {
    // A new report for each pass, so answers left from an earlier pass cannot help to reach the
    // count of 1000. Its construction from the asked components is part of the measured time.
    Version::VersionHttpReport report(reply.asked);
    if (!report.ParseHttpPostResponse(text) || report.AnsweredCount() != 1000) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.text.size()));
}

void ParseReply1000_ref(benchmark::State& state) {
  const LargeReply& reply = Thousand();
  for (auto _ : state) {
    // A parser that has taken its final piece cannot parse another document without a reset, so
    // each pass makes and frees its own, and that cost is timed.
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The 1 marks this as the last piece, so expat also fails a document that is not closed at its
    // end.
    const bool parsed = XML_Parse(parser, reply.text.data(), static_cast<int>(reply.text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed) {
      state.SkipWithError("parse failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.text.size()));
}

}  // namespace

// The query spends its time waiting for another process, which CPU time would not show, so wall
// time is used. Both parsers run on the calling thread and keep CPU time.
BENCHMARK(PatchQuery_ours)->Name("PatchQuery/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PatchQuery_ref)->Name("PatchQuery/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ParseReply1000_ours)->Name("ParseReply1000/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseReply1000_ref)->Name("ParseReply1000/ref")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
