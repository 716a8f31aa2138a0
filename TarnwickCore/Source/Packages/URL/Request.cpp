// Building a request from a callback, and the URL rules behind it.
#include "Packages/URL/Request.h"

#include "Tarnwick/String.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace System_URL {
namespace {

using Tarnwick::URL::DownloadCallback;

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// One part of a parsed URL; false when the URL has no such part.
bool GetPart(CURLU* handle, CURLUPart part, unsigned flags, std::string& out) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return false;
  CurlText owned(text);
  out = text;
  return true;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return Tarnwick::String::Find("!#$%&'*+-.^_`|~", static_cast<char>(c)) != nullptr && c != 0;
}

bool SetCheckedHeader(Request& request, const char* name, const char* value) {
  if (!IsToken(name) || !IsHeaderValue(value)) return false;
  request.SetHeader(name, value);
  return true;
}

}  // namespace

std::string UrlParts::Origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

std::string EscapeURL(const char* text, bool escapePercent) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool escape = c <= 0x20 || c >= 0x7F || Tarnwick::String::Find("\"<>\\^`{|}", *p) != nullptr ||
                        (escapePercent && c == '%');
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += *p;
    }
  }
  return out;
}

bool ParseURL(const std::string& url, UrlParts& parts) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  if (!GetPart(handle.get(), CURLUPART_SCHEME, 0, parts.scheme)) return false;
  Tarnwick::String::ToLower(parts.scheme.data());
  if (!GetPart(handle.get(), CURLUPART_HOST, 0, parts.host)) parts.host.clear();
  Tarnwick::String::ToLower(parts.host.data());
  std::string port;
  parts.port = GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port) ? std::atoi(port.c_str()) : 0;
  return true;
}

bool ResolveLocation(const std::string& base, const std::string& location, std::string& resolved) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  // A server's "Location" is normally escaped already: keep its '%'.
  const std::string escaped = EscapeURL(location.c_str(), false);
  if (curl_url_set(handle.get(), CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  return GetPart(handle.get(), CURLUPART_URL, 0, resolved);
}

bool RedirectAllowed(const UrlParts& from, const UrlParts& to, int redirectsSoFar) {
  if (redirectsSoFar >= kMaxRedirects || !to.IsHTTP() || to.host.empty()) return false;
  return !(from.scheme == "https" && to.scheme == "http");
}

bool IsToken(const char* text) {
  if (!text || !*text) return false;
  for (const char* p = text; *p; ++p) {
    if (!IsTokenChar(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

bool IsHeaderValue(const char* text) {
  return text && Tarnwick::String::FindInSet(text, "\r\n") == nullptr;
}

void Request::SetHeader(const std::string& name, const std::string& value) {
  for (auto& header : headers) {
    if (Tarnwick::String::EqualI(header.first.c_str(), name.c_str())) {
      header = {name, value};
      return;
    }
  }
  headers.emplace_back(name, value);
}

void Request::RemoveHeader(const char* name) {
  std::erase_if(headers, [name](const auto& header) { return Tarnwick::String::EqualI(header.first.c_str(), name); });
}

void Request::Redirect(const std::string& target, const UrlParts& targetParts, int status) {
  const bool toGet = (status == 303 && verb != "HEAD") || ((status == 301 || status == 302) && verb == "POST");
  if (toGet) {
    verb = "GET";
    hasBody = false;
    body.clear();
    RemoveHeader("Content-type");
  }
  if (!parts.SameHostAs(targetParts)) {
    RemoveHeader("Authorization");
    RemoveHeader("Cookie");
    RemoveHeader("Host");
  }
  url = target;
  parts = targetParts;
}

bool BuildRequest(const char* url, DownloadCallback& callback, Request& request) {
  if (!url) return false;
  request.url = EscapeURL(url, true);
  if (!ParseURL(request.url, request.parts)) return false;

  const uint32_t timeout = callback.GetTimeout();
  request.idleLimitMs = timeout ? timeout : kDefaultIdleLimitMs;

  const char* verb = callback.GetVerb();
  request.verb = verb ? verb : "GET";
  if (!IsToken(request.verb.c_str())) return false;

  if (const char* post = callback.GetPostData(); post && (request.verb == "POST" || request.verb == "PUT")) {
    request.hasBody = true;
    request.body = post;
    request.body += "\r\n";
    const char* type = callback.GetPostContentType();
    if (!SetCheckedHeader(request, "Content-type", type ? type : "text/html")) return false;
  }

  if (const char* since = callback.WantIfModifiedSince()) {
    if (!SetCheckedHeader(request, "If-Modified-Since", since)) return false;
  }

  const DownloadCallback::ByteRange range = callback.GetByteRange();
  if (range.first != -1 || range.second != -1) {
    if (range.first > range.second) return false;
    const Tarnwick::String::QuickFormat<64> value("bytes=%lld-%lld", static_cast<long long>(range.first),
                                                  static_cast<long long>(range.second));
    request.SetHeader("Range", value.c_str());
  }

  if (const DownloadCallback::Cookie cookie = callback.GetCookie(); cookie.first && cookie.second) {
    const std::string value = std::string(cookie.first) + "=" + cookie.second;
    if (!SetCheckedHeader(request, "Cookie", value.c_str())) return false;
  }
  request.noCookies = callback.NoCookies();

  if (const char* agent = callback.GetUserAgent()) {
    if (!SetCheckedHeader(request, "User-Agent", agent)) return false;
  }
  if (const char* key = callback.GetAuthorizationKey(); key && *key) {
    if (!SetCheckedHeader(request, "Authorization", key)) return false;
  }
  if (const Tarnwick::URL::HeaderMap* custom = callback.GetCustomHeaders()) {
    for (const auto& [name, value] : *custom) {
      if (!SetCheckedHeader(request, name.c_str(), value.c_str())) return false;
    }
  }

  request.bypassProxy = callback.BypassProxy();
  request.blocking = callback.ShouldBlock();
  return true;
}

}  // namespace System_URL
