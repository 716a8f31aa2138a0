// The six events, each streamed in its fixed order.
#include "BootstrapperAnalytics/Events.h"

#include "Analytics/Logger.h"
#include "BootstrapperAnalytics/Identity.h"

namespace vdk::analytics {

// Turns each kind of event into a chain of typed fields on a fresh logger: first the sinks, then
// the message name where there is one, then the event's own fields, and last `Closing` for the
// parts common to all. The field names and their C++ types are a contract with the field maps in
// MessageSinks.cpp, which pick values by both. A name changed on one side only would silently
// leave that value out of the message.
Field<std::string> field(const std::string& name, const char* value) { return {name, value ? value : ""}; }

}  // namespace vdk::analytics

namespace Bootstrapper::Analytics {

using vdk::analytics::Field;
using vdk::analytics::field;
using vdk::analytics::Logger;
using vdk::analytics::SerializationProtocol;
using vdk::analytics::SinkType;

namespace {

// What ends every event.
Logger& Closing(Logger& logger) {
  // The identity is copied twice here, once as the application info and once inside the custom
  // variables for its version, each time under the identity's lock.
  return logger << GetApplicationInfo() << GetMicrosecondsSinceEpoch() << GetGACustomVariables();
}

}  // namespace

void SendSessionStep(const SessionStep& session) {
  Logger logger;
  // The page is made from the step: "setup-start" gives "/setup-start/". The message name has to
  // be the one under which MessageSinks.cpp registers the session message.
  logger << SinkType("GA") << SinkType("BI") << SerializationProtocol("BootstrapperSession")
         << field("pageview", ("/" + session.step + "/").c_str()) << field("step", session.step.c_str())
         << field("uuid", session.uuid.c_str()) << field("game_uid", session.gameUid.c_str())
         << field("game_locale", session.gameLocale.c_str())
         << Field<int32_t>("bootstrapper_version", session.bootstrapperVersion)
         << Field<bool>("is_igr_mode", session.igr);
  Closing(logger);
}

void SendSelfPatch(const std::string& mfilUrl, int32_t newVersion, int32_t oldVersion) {
  Logger logger;
  logger << SinkType("GA") << SinkType("BI") << SerializationProtocol("BootstrapperSelfPatch")
         << field("pageview", "/selfupdate/") << field("mfil_url", mfilUrl.c_str())
         << Field<int32_t>("new_version", newVersion) << Field<int32_t>("old_version", oldVersion);
  Closing(logger);
}

void SendError(const std::string& category, const std::string& action, const char* label, const std::string& step,
               int32_t bootstrapperVersion) {
  Logger logger;
  // Category, action and label each go out twice: under their own names, and as "error_type",
  // "error_message" and "context", which are the names the "BootstrapperError" field map reads. A
  // null label becomes the empty text through `field`.
  logger << SinkType("GA") << SinkType("BI") << SerializationProtocol("BootstrapperError")
         << field("category", category.c_str()) << field("action", action.c_str()) << field("label", label)
         << field("step", step.c_str()) << field("error_type", category.c_str())
         << field("error_message", action.c_str()) << field("context", label)
         << Field<int32_t>("bootstrapper_version", bootstrapperVersion);
  Closing(logger);
}

void SendPageView(const std::string& page) {
  Logger logger;
  // No message name is given, since the event does not go to "BI".
  logger << SinkType("GA") << field("pageview", page.c_str());
  Closing(logger);
}

void SendInstallReport(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion, bool isSetup) {
  Logger logger;
  // Agent builds of -1 are passed on unchanged; the message's field map is what leaves them out.
  logger << SinkType("GA") << SinkType("BI") << SerializationProtocol("BootstrapperInstallReport")
         << field("pageview", page.c_str()) << field("step", step.c_str())
         << Field<int32_t>("retail_agent_version", retailAgentVersion)
         << Field<int32_t>("beta_agent_version", betaAgentVersion) << Field<bool>("is_bootstapper_setup", isSetup);
  Closing(logger);
}

void SendAgentExtraction(int32_t retailAgentVersion, int32_t betaAgentVersion, bool isSetup) {
  SendInstallReport("install-agent", "/install/agent/", retailAgentVersion, betaAgentVersion, isSetup);
}

}  // namespace Bootstrapper::Analytics
