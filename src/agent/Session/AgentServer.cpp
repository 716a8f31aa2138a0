// Agent::AgentServer: the record of the agent, refreshed by status checks,
// and what it adds to every request.
#include "Agent/AgentServer.h"

#include "Transport/TrafficLog.h"

#include "Tarnwick/Log.h"
#include "Tarnwick/Process.h"
#include "Tarnwick/String.h"

namespace Agent {
namespace {

using Tarnwick::Lock::ScopedMutex;

// What is sent while no token is known; the agent answers it with 401.
const std::string kNoToken(32, '0');

}  // namespace

const char* GetClientName() { return "vantor"; }
bool IsClientName(const std::string& uid) { return uid == "vantor"; }
bool IsClientNameVariant(const std::string& uid) { return uid == "vantor" || uid == "client"; }

// Worked out once, on the first call, and kept for the life of the process, an empty result
// included. Trailing separators go first, so that the cut removes a real folder name:
// "/opt/app/bin/" becomes "/opt/app/bin" and then "/opt/app".
const std::string& GetClientInstallPath() {
  static const std::string path = [] {
    char folder[1024];
    if (!Tarnwick::Process::GetProcessDirectory(folder, sizeof folder)) return std::string();
    std::string text(folder);
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    const size_t cut = text.find_last_of("/\\");
    if (cut != std::string::npos) text.resize(cut);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  }();
  return path;
}

// The path is cut to 1023 characters before the endings are added, so a long path cannot push them
// out. Path "/a/Agent.app" and port 1119 give "/a/Agent.app.1119.pipe" with the port and
// "/a/Agent.app.pipe" without it.
void GetPipeName(std::string& out, const char* agentPath, unsigned short port, bool withPort) {
  out.assign(agentPath ? agentPath : "");
  if (out.size() > 1023) out.resize(1023);
  if (withPort) out += "." + std::to_string(port);
  out += ".pipe";
}

// Null strings become empty ones. Nothing is requested or started here; that waits for
// InitializeServer, AuthorizeClient or AddServerParams.
AgentServer::AgentServer(const char* basePath, const char* locale, const char* agentTypeName,
                         Transport::TransportType transport, const char* session)
    : statusCheck_(GetClientName(), basePath ? basePath : "", locale ? locale : "", session ? session : "",
                   agentTypeName ? agentTypeName : ""),
      transportType_(transport) {
  Tarnwick::Lock::MutexCreate(lock_);
}

AgentServer::~AgentServer() { Tarnwick::Lock::MutexDestroy(lock_); }

void AgentServer::InitializeServer() {
  ScopedMutex guard(lock_);
  InitializeLocked();
}

// Clearing the flag forces a new check and with it a fresh token. If that check throws, the flag
// stays false and the next request tries again.
void AgentServer::AuthorizeClient() {
  ScopedMutex guard(lock_);
  initialized_ = false;
  InitializeLocked();
}

// The lock stays held for the whole check, which may start the agent and
// take more than a minute: other threads asking for the agent wait for it.
void AgentServer::InitializeLocked() {
  if (initialized_) return;
  char path[1024];
  if (!statusCheck_.PerformBlocking(false)) {
    // The record is reset before the throw, so no port or token of an earlier agent outlives a
    // failed check.
    port_ = 0;
    authorization_ = kNoToken;
    agentPath_ = statusCheck_.GetAgentPath(path, sizeof path) ? path : "";
    throw AgentLaunchException(agentPath_);
  }
  const Details details = statusCheck_.GetDetails();
  port_ = static_cast<uint16_t>(details.port);
  authorization_ = details.authorization[0] ? details.authorization : kNoToken;
  pid_ = details.pid;
  userId_ = details.userId;
  session_ = details.session;
  agentPath_ = statusCheck_.GetAgentPath(path, sizeof path) ? path : "";
  initialized_ = true;
}

// Requests already filled keep their transport; the new one applies from the next
// FillRequestLocked.
void AgentServer::SwitchTransport() {
  const bool toPipe = transportType_.load() != Transport::TransportNamedPipe;
  transportType_ = toPipe ? Transport::TransportNamedPipe : Transport::TransportCurl;
  Tarnwick::Log::Printf(Transport::detail::kLogClass, Transport::detail::kLogName,
                        toPipe ? "Transport changed to NAMEDPIPE.\n" : "Transport changed to CURL.\n");
}

// May block for a whole check and may throw AgentLaunchException, in which case the request is
// left untouched.
void AgentServer::AddServerParams(Transport::Parameters& request) {
  ScopedMutex guard(lock_);
  InitializeLocked();
  FillRequestLocked(request);
}

void AgentServer::FillRequestLocked(Transport::Parameters& request) {
  request.host = "127.0.0.1";
  request.port = port_;
  request.headers["Authorization"] = authorization_;
  request.headers["pid"] = std::to_string(Tarnwick::Process::GetCurrentProcessID());
  GetPipeName(request.primaryPipeName, agentPath_.c_str(), port_, true);
  GetPipeName(request.secondaryPipeName, agentPath_.c_str(), port_, false);
  request.transportType = transportType_.load();
}

void AgentServer::Disconnect() {
  // Must come before taking lock_: a check in InitializeLocked holds that lock throughout, and the
  // stop flag is what makes it give up early.
  statusCheck_.StopConnecting();
  ScopedMutex guard(lock_);
  // A port is known only while the agent is: nothing is checked again here.
  if (port_ == 0 || !initialized_) return;
  Transport::Parameters request;
  // Filled directly, because AddServerParams would take lock_ a second time.
  FillRequestLocked(request);
  request.verb = "DELETE";
  request.path = "/agent";
  Transport::Response answer;
  Transport::SendRequest(request, answer);
}

// An empty body counts as success and leaves the data reset.
bool AgentServer::ParseResponseBody(const Transport::Response& response, ParsedData* data) {
  data->Reset();
  if (response.Body().empty()) return true;
  return data->Parse(response.Body());
}

std::string AgentServer::Session() const {
  ScopedMutex guard(lock_);
  return session_;
}

std::string AgentServer::UserId() const {
  ScopedMutex guard(lock_);
  return userId_;
}

// Read from the status check's own record, so unlike Session and UserId it does not wait for lock_
// during a check.
std::string AgentServer::Version() const { return statusCheck_.GetDetails().version; }

std::string AgentServer::AgentPath() const {
  ScopedMutex guard(lock_);
  return agentPath_;
}

}  // namespace Agent
