// Answers of the local update agent through the agent client's readers: the
// body parser, every record reader and the install-form reader, the games
// list walk, the traffic log's masking and the register body built on the
// text. Besides the sanitizers' checks it holds the writer to its promise:
// whatever was parsed is written as JSON that parses again into the same
// members (the bytes may differ in the last digits of a long fraction, which
// the reader takes at its normal precision), and a register body always
// names the game's uid exactly once.
#include "Agent/InstallForm.h"
#include "Agent/ParsedData.h"
#include "Agent/Records.h"
#include "Agent/RequestBodies.h"
#include "Transport/TrafficLog.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadRecords(const Agent::ParsedData& data) {
  const Agent::JsonValue& object = data.Object();
  Agent::ServerData game;
  Agent::InitClassFromJsonObject(object, game);
  Agent::UpdateClassFromJsonObject(object, game);
  Agent::InstallProgressInfo progress;
  Agent::UpdateClassFromJsonObject(object, progress);
  Agent::UpdateClassFromJsonObject(object, progress);
  Agent::InstallForm form;
  Agent::ParsedData::GetObject(object, "form", form);
  Agent::InitClassFromJsonObject(object, form);
  std::vector<Agent::OperationInfo> operations;
  data.GetObjectList("operations", operations);
  Agent::StringMap details;
  Agent::ParsedData::GetObject(object, "error_details", details);
  Agent::InstallSystemRequirements requirements;
  Agent::InitClassFromJsonObject(object, requirements);
  for (const std::string& key : data.Keys()) {
    std::string link;
    data.GetLink(key, link);
    Agent::Scoped<Agent::GameSession> session;
    Agent::ParsedData::GetObject(object, key, session);
    std::vector<float> floats;
    Agent::ParsedData::GetNumericList(object, key, floats);
    std::vector<bool> flags;
    Agent::ParsedData::GetTrivialList(object, key, flags);
    unsigned int number;
    data.GetUInt32(key, number);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);

  Agent::ParsedData data;
  if (data.Parse(text)) {
    ReadRecords(data);
    std::string written;
    data.FormatOutputString(written);
    Agent::ParsedData again;
    Check(again.Parse(written));
    Check(again.Keys() == data.Keys());
  }

  const std::string masked = Transport::detail::MaskSecrets(text);
  Check(masked.size() <= text.size() + 16 * (1 + text.size() / 8));

  std::string body;
  Agent::FormRegisterRequestJson(body, "", std::string(text), "ef");
  Agent::ParsedData registered;
  Check(registered.Parse(body));
  std::string uid;
  Check(registered.GetString("uid", uid) && uid == "ef");
  int uids = 0;
  for (const std::string& key : registered.Keys()) uids += key == "uid";
  Check(uids == 1);
  return 0;
}
