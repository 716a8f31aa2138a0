// Platform::Proxies — the system's proxy settings for a URL, in place of the
// target's network configuration service.
//
// A `Service` answers two questions: which proxies the system's settings
// give for a URL, as an ordered list of entries, and what a proxy
// auto-configuration script answers for a URL. Two services exist:
// - `HostService`, the one in force by default: this host has no system
//   proxy settings, so every list is empty and no script is ever run.
// - `ScriptedService`, for tests: answers from a script and records what it
//   was asked.
// Install one with `SetService`; it must outlive its use. No service reads
// the process environment: the system's settings are not the environment's.
#pragma once

#include "Tarnwick/StdMutex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Platform::Proxies {

enum class Type {
  None,                  // a direct connection
  HTTP,
  HTTPS,
  SOCKS,
  FTP,
  AutoConfigurationURL,  // the answer is the script's
  Other,                 // a type this program does not know
};

// One proxy description.
struct Entry {
  Type type = Type::None;
  std::string host;
  // The port when the settings give it as a number.
  std::optional<int64_t> port;
  // For `AutoConfigurationURL`: the script's URL, when given.
  std::optional<std::string> scriptURL;
};

// How the evaluation of a script ended.
enum class ScriptOutcome {
  Answered,  // the list was filled
  Failed,    // the script could not be fetched or run; `error` tells why
  TimedOut,  // no answer within the time limit
};

class Service {
 public:
  virtual ~Service() = default;
  // The proxies for the URL in the order to try them; false when the
  // settings cannot be read.
  virtual bool CopyProxiesForURL(const std::string& url, std::vector<Entry>& proxies) = 0;
  // Runs the script at `scriptURL` for `targetURL`, waiting at most
  // `timeoutSeconds` for its answer.
  virtual ScriptOutcome ExecuteAutoConfiguration(const std::string& scriptURL, const std::string& targetURL,
                                                 uint32_t timeoutSeconds, std::vector<Entry>& proxies,
                                                 std::string& error) = 0;
};

// This host: no proxy is configured.
class HostService : public Service {
 public:
  bool CopyProxiesForURL(const std::string& url, std::vector<Entry>& proxies) override;
  ScriptOutcome ExecuteAutoConfiguration(const std::string& scriptURL, const std::string& targetURL,
                                         uint32_t timeoutSeconds, std::vector<Entry>& proxies,
                                         std::string& error) override;
};

// Scripted answers. Thread-safe.
class ScriptedService : public Service {
 public:
  struct ScriptAnswer {
    ScriptOutcome outcome = ScriptOutcome::Answered;
    std::vector<Entry> proxies;
    std::string error;
  };
  struct Call {
    std::string url;         // the URL asked about
    std::string scriptURL;   // empty for a settings lookup
    uint32_t timeoutSeconds = 0;
  };

  // The list every URL gets; `readable` false makes the lookup fail.
  void SetProxies(std::vector<Entry> proxies, bool readable = true);
  // The answer of the script at that URL; a script without one fails.
  void SetScript(const std::string& scriptURL, ScriptAnswer answer);
  std::vector<Call> Calls() const;

  bool CopyProxiesForURL(const std::string& url, std::vector<Entry>& proxies) override;
  ScriptOutcome ExecuteAutoConfiguration(const std::string& scriptURL, const std::string& targetURL,
                                         uint32_t timeoutSeconds, std::vector<Entry>& proxies,
                                         std::string& error) override;

 private:
  mutable Tarnwick::Lock::StdMutex mutex_;
  std::vector<Entry> proxies_ TW_GUARDED_BY(mutex_);
  bool readable_ TW_GUARDED_BY(mutex_) = true;
  std::map<std::string, ScriptAnswer> scripts_ TW_GUARDED_BY(mutex_);
  std::vector<Call> calls_ TW_GUARDED_BY(mutex_);
};

// The service in force: the installed one, else the host's.
Service& CurrentService();
// Installs a service (null: the host's again).
void SetService(Service* service);

}  // namespace Platform::Proxies
