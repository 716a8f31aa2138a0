// System_URL::Request — one HTTP request as a callback describes it, and the
// URL handling behind it (escaping, parsing, redirect policy).
//
// A request is built once, on the thread that calls `DownloadURL`, by asking
// the callback's getters in a fixed order; everything the transfer needs
// later is copied into it, so the transfer never asks the callback for a
// request setting again. Header texts are checked here: a name that is not an
// HTTP token or a value with a line break would let one header smuggle
// others into the request, so such a request is refused.
#pragma once

#include "Tarnwick/URL.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace System_URL {

// The most redirects one download follows.
inline constexpr int kMaxRedirects = 10;
// The idle limit when a callback asks for 0.
inline constexpr uint32_t kDefaultIdleLimitMs = 60000;

// The parts of an absolute URL that policy decisions need.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // explicit, or the scheme's default (0 when none)

  bool IsHTTP() const { return scheme == "http" || scheme == "https"; }
  // "scheme://host:port": connection limits are counted per origin.
  std::string Origin() const;
  bool SameHostAs(const UrlParts& other) const { return host == other.host && port == other.port; }
};

// Percent-escapes the bytes that may not stand in a URL: controls, space,
// bytes above 0x7E and `"<>\^`{|}`, and with `escapePercent` also '%'.
std::string EscapeURL(const char* text, bool escapePercent);

// Parses an absolute URL of any scheme; false when the text is not one.
bool ParseURL(const std::string& url, UrlParts& parts);

// Resolves a "Location" value against the URL it came from; false when the
// result is not a URL.
bool ResolveLocation(const std::string& base, const std::string& location, std::string& resolved);

// Whether a redirect from one URL to another may be followed after
// `redirectsSoFar` earlier ones.
bool RedirectAllowed(const UrlParts& from, const UrlParts& to, int redirectsSoFar);

// Whether the text is an HTTP token (a header name or a verb).
bool IsToken(const char* text);
// Whether the text may be sent as a header value (no CR, LF).
bool IsHeaderValue(const char* text);

struct Request {
  std::string url;  // escaped and absolute
  UrlParts parts;
  std::string verb;
  bool hasBody = false;
  std::string body;
  // Headers in the order they are sent; names are unique without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
  uint32_t idleLimitMs = kDefaultIdleLimitMs;
  bool bypassProxy = false;
  bool noCookies = false;
  bool blocking = false;

  // Sets a header, replacing one of the same name (compared without regard
  // to case) in its place.
  void SetHeader(const std::string& name, const std::string& value);
  void RemoveHeader(const char* name);

  // Turns the request into the one for a redirect's target with the
  // redirect's status: 303 (and 301/302 after a POST) change the verb to GET
  // and drop the body; another host loses the credentials and "Host".
  void Redirect(const std::string& target, const UrlParts& targetParts, int status);
};

// Builds the request from the URL text and the callback; false, with no
// callback notified, when it cannot be built.
bool BuildRequest(const char* url, Tarnwick::URL::DownloadCallback& callback, Request& request);

}  // namespace System_URL
