// Examining the system's proxy entries for a URL.
#include "Analytics/Transport/ProxyDetection.h"

#include "Analytics/AnalyticsLog.h"

#include "VantLog/Log.h"

#include <curl/curl.h>

namespace vdk::analytics::http {
namespace {

using Platform::Proxies::Entry;
using Platform::Proxies::ScriptOutcome;
using Platform::Proxies::Type;

constexpr int64_t kDefaultProxyPort = 8080;
// Scripts whose answers name scripts again are followed this deep at most.
constexpr int kMaxScriptDepth = 4;

// With flags 0, curl_url_set also refuses text without a scheme, so "collector.example/x" fails
// here instead of having a scheme guessed for it.
bool ParsesAsURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  return ok;
}

// Writes to `proxies` only on the path that returns true, so a false result leaves the list as the
// caller emptied it. `depth` counts the scripts already run on the way to this list, 0 for the
// settings' own entries.
bool Examine(const std::vector<Entry>& entries, const std::string& url, std::vector<std::string>& proxies,
             int depth) {
  for (const Entry& entry : entries) {
    switch (entry.type) {
      case Type::None:
      case Type::SOCKS:
      case Type::FTP:
        return false;
      case Type::HTTP:
      case Type::HTTPS:
        // No scheme goes in front of the host, so libcurl takes the proxy for a plain HTTP one,
        // whichever of the two types the entry has. A host "proxy.example" without a port gives
        // "proxy.example:8080".
        proxies.assign(1, entry.host + ":" + std::to_string(entry.port.value_or(kDefaultProxyPort)));
        return true;
      case Type::AutoConfigurationURL: {
        // Scripts run at depths 0 to 3; one named by the fourth script's answer is met at depth 4
        // and ends the search without a proxy. This stops scripts that name each other from
        // recursing without end.
        if (!entry.scriptURL || depth >= kMaxScriptDepth) return false;
        std::vector<Entry> answer;
        std::string error;
        const ScriptOutcome outcome = Platform::Proxies::CurrentService().ExecuteAutoConfiguration(
            *entry.scriptURL, url, kProxyScriptTimeoutSeconds, answer, error);
        if (outcome == ScriptOutcome::Failed) {
          VANT_LOG(GetVantLogSource(), 4) << "Error finding proxy: " << error;
        }
        // The script's result is final: when it fails or its answer holds no proxy, the entries
        // after it in this list are not tried.
        return outcome == ScriptOutcome::Answered && Examine(answer, url, proxies, depth + 1);
      }
      case Type::Other:
        // Leaves only the switch, so the loop goes on to the next entry.
        break;
    }
  }
  return false;
}

}  // namespace

bool DetectProxyInList(const std::vector<Entry>& entries, const std::string& url, std::vector<std::string>& proxies) {
  proxies.clear();
  return Examine(entries, url, proxies, 0);
}

bool DetectProxyForURL(const std::string& url, std::vector<std::string>& proxies) {
  // Emptied here as well as in DetectProxyInList, because the early returns below never get that
  // far.
  proxies.clear();
  if (url.empty() || !ParsesAsURL(url)) return false;
  std::vector<Entry> entries;
  if (!Platform::Proxies::CurrentService().CopyProxiesForURL(url, entries)) return false;
  return DetectProxyInList(entries, url, proxies);
}

}  // namespace vdk::analytics::http
