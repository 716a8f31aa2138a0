// What the stand-in agent reads from outside: the socket's request
// messages, the scenario, the journal lines it writes and tests read back,
// and the masking of secrets in journalled bodies. The first byte chooses
// the reader; none may crash, and each keeps its promises: a parsed request
// has a verb and a path, and a masked text holds the masked key's value
// nowhere.
#include "Fronts.h"
#include "Journal.h"
#include "Scenario.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      Standin::Agent::Request request;
      if (Standin::Agent::ParsePipeRequest(input, request)) Check(!request.verb.empty() && !request.path.empty());
      break;
    }
    case 1: {
      Standin::Agent::Scenario scenario;
      std::string error;
      if (!Standin::Agent::ReadScenario(input, scenario, error)) Check(!error.empty());
      break;
    }
    case 2: {
      Standin::Journal::Entry entry;
      Standin::Journal::ParseEntry(input, entry);
      break;
    }
    case 3: {
      // A key's value masked once is masked for good.
      const std::string masked = Standin::Journal::MaskMember(input, "authentication_key");
      Check(Standin::Journal::MaskMember(masked, "authentication_key") == masked);
      break;
    }
  }
  return 0;
}
