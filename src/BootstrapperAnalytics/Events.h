// Bootstrapper::Analytics events — the six kinds of event the setup program
// emits, each one statement on a fresh `vdk::analytics::Logger`.
//
// Every event ends with the identity, the "timestamp" field and the custom
// variables (Identity.h). Error events are web-analytics event hits; every
// other kind is a page view of "/APP/bootstrapper" and its page. The page
// view of `SendPageView` goes to "GA" only, every other kind to "GA" and
// "BI" with its message. Before the identity is valid the "GA" sink sends
// nothing, so events then reach "BI" alone.
//
// Failure: nothing is reported and nothing is retried. Threads: any thread;
// an event never waits for the network.
#pragma once

#include "Analytics/Field.h"

#include <cstdint>
#include <string>

namespace vdk::analytics {

// A string field; a null value is the empty text.
Field<std::string> field(const std::string& name, const char* value);

}  // namespace vdk::analytics

namespace Bootstrapper::Analytics {

// A step of the session ("setup-start", "launcher-stop", ...):
// "BootstrapperSession", page "/<step>/".
struct SessionStep {
  std::string step;
  std::string uuid;        // the user's UUID
  std::string gameUid;     // the game's identifier or product code
  std::string gameLocale;
  int32_t bootstrapperVersion = 0;  // the build: the version's fourth part
  bool igr = false;
};
void SendSessionStep(const SessionStep& session);

// A newer setup program was fetched and unpacked: "BootstrapperSelfPatch",
// page "/selfupdate/".
void SendSelfPatch(const std::string& mfilUrl, int32_t newVersion, int32_t oldVersion);

// An error: "BootstrapperError", a web-analytics event of the category's
// text, the action and the label (null: none).
void SendError(const std::string& category, const std::string& action, const char* label, const std::string& step,
               int32_t bootstrapperVersion);

// A page view, web analytics only.
void SendPageView(const std::string& page);

// A step of the install: "BootstrapperInstallReport". An agent build of -1
// (not read) is left out of the message.
void SendInstallReport(const std::string& step, const std::string& page, int32_t retailAgentVersion,
                       int32_t betaAgentVersion, bool isSetup);

// The agent was extracted: the install report of step "install-agent",
// page "/install/agent/".
void SendAgentExtraction(int32_t retailAgentVersion, int32_t betaAgentVersion, bool isSetup);

}  // namespace Bootstrapper::Analytics
