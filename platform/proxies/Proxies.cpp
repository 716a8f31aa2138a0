// The host's proxy settings (none), the scripted service and the service in
// force.
#include "proxies/Proxies.h"

#include <atomic>

namespace Platform::Proxies {
namespace {

// Decides which service answers: null stands for the built-in host service, so lookups work before
// anything is installed. The pointer is atomic, so any thread may read or swap it, but it does not
// own the service. The scripted service keeps its settings, scripts and call log under one mutex,
// so each lookup logs itself and takes its answer in one step.
std::atomic<Service*> g_installed{nullptr};

}  // namespace

bool HostService::CopyProxiesForURL(const std::string&, std::vector<Entry>& proxies) {
  proxies.clear();
  return true;
}

ScriptOutcome HostService::ExecuteAutoConfiguration(const std::string&, const std::string&, uint32_t,
                                                    std::vector<Entry>& proxies, std::string& error) {
  proxies.clear();
  error = "no proxy auto-configuration on this host";
  return ScriptOutcome::Failed;
}

void ScriptedService::SetProxies(std::vector<Entry> proxies, bool readable) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  proxies_ = std::move(proxies);
  readable_ = readable;
}

void ScriptedService::SetScript(const std::string& scriptURL, ScriptAnswer answer) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  scripts_[scriptURL] = std::move(answer);
}

std::vector<ScriptedService::Call> ScriptedService::Calls() const {
  Tarnwick::Lock::StdGuard guard(mutex_);
  return calls_;
}

bool ScriptedService::CopyProxiesForURL(const std::string& url, std::vector<Entry>& proxies) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  // Logged before the answer is chosen, so a lookup that fails is recorded too.
  calls_.push_back({url, "", 0});
  proxies = readable_ ? proxies_ : std::vector<Entry>{};
  return readable_;
}

ScriptOutcome ScriptedService::ExecuteAutoConfiguration(const std::string& scriptURL, const std::string& targetURL,
                                                        uint32_t timeoutSeconds, std::vector<Entry>& proxies,
                                                        std::string& error) {
  Tarnwick::Lock::StdGuard guard(mutex_);
  calls_.push_back({targetURL, scriptURL, timeoutSeconds});
  proxies.clear();
  // `find` rather than `[]`, which would insert a default answer, and that one counts as Answered.
  auto script = scripts_.find(scriptURL);
  if (script == scripts_.end()) {
    error = "no script at " + scriptURL;
    return ScriptOutcome::Failed;
  }
  error = script->second.error;
  // Entries stored with a failed or timed-out answer are not handed out; the list stays empty.
  if (script->second.outcome == ScriptOutcome::Answered) proxies = script->second.proxies;
  return script->second.outcome;
}

Service& CurrentService() {
  static HostService host;
  Service* installed = g_installed.load();
  return installed ? *installed : host;
}

void SetService(Service* service) { g_installed.store(service); }

}  // namespace Platform::Proxies
