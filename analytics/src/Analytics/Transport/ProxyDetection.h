// vdk::analytics::http::DetectProxyForURL — the proxy the system's settings
// give for a URL (Platform::Proxies).
//
// The settings' entries are examined in order and the first one of a known
// kind decides: an HTTP or HTTPS proxy is used ("host:port", port 8080 when
// the settings give none as a number); a direct connection, a SOCKS or an
// FTP proxy means no proxy; an auto-configuration script is run for the URL
// (waiting at most 120 seconds) and its answer examined the same way.
// Entries of other kinds are skipped. Any failure means no proxy.
#pragma once

#include "proxies/Proxies.h"

#include <string>
#include <vector>

namespace vdk::analytics::http {

inline constexpr uint32_t kProxyScriptTimeoutSeconds = 120;

// Empties `proxies`; true, with "host:port" as its only entry, when a proxy
// was found for the URL. False for an empty URL or one that does not parse.
bool DetectProxyForURL(const std::string& url, std::vector<std::string>& proxies);

// The examination of one list of entries for the URL.
bool DetectProxyInList(const std::vector<Platform::Proxies::Entry>& entries, const std::string& url,
                       std::vector<std::string>& proxies);

}  // namespace vdk::analytics::http
