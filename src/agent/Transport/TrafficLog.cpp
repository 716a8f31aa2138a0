// Masking secrets in logged bodies by a small scan of the JSON text: string
// tokens are followed to their unescaped end, a string followed by a colon
// is a member name, and the value behind a secret name is cut out whole.
#include "Transport/TrafficLog.h"

#include "Tarnwick/Log.h"
#include "Tarnwick/String.h"

namespace Transport::detail {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// The position behind the string token that starts at `at` (a quote); the
// end of the text when the string is not closed.
size_t StringEnd(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The position behind the value that starts at `at`.
size_t ValueEnd(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return StringEnd(text, at);
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = StringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return text.size();
  }
  size_t i = at;
  while (i < text.size() && !IsBlank(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char lower = static_cast<char>(c | 0x20);
  return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// The name a string token spells, its escapes decoded (\uXXXX only for
// ASCII, which is all a secret's name needs; anything else becomes '?').
std::string DecodedName(std::string_view token) {
  std::string name;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    char c = token[i];
    if (c == '\\' && i + 2 < token.size()) {
      c = token[++i];
      if (c == 'u' && i + 5 < token.size()) {
        int value = 0;
        for (size_t k = 1; k <= 4 && value >= 0; ++k) {
          const int digit = HexDigit(token[i + k]);
          value = digit < 0 ? -1 : value * 16 + digit;
        }
        i += 4;
        c = value >= 0 && value < 0x80 ? static_cast<char>(value) : '?';
      }
    }
    name.push_back(c);
  }
  return name;
}

bool IsSecretName(std::string_view token) {
  const std::string name = DecodedName(token);
  return Tarnwick::String::EqualI(name.c_str(), "authorization") ||
         Tarnwick::String::EqualI(name.c_str(), "authentication_key");
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '"') {
      masked.push_back(text[at++]);
      continue;
    }
    const size_t end = StringEnd(text, at);
    const std::string_view token = text.substr(at, end - at);
    masked.append(token);
    at = end;
    const size_t colon = SkipBlanks(text, at);
    if (colon >= text.size() || text[colon] != ':' || !IsSecretName(token)) continue;
    const size_t value = SkipBlanks(text, colon + 1);
    masked.append(text.substr(at, value - at));
    masked.append(kMask);
    at = ValueEnd(text, value);
  }
  return masked;
}

void LogHttpExchange(const char* verb, const char* url, int curlResult, long httpStatus, double seconds,
                     std::string_view requestBody, std::string_view reply) {
  std::string form;
  if (!requestBody.empty()) form = "FORM DATA: " + MaskSecrets(requestBody) + "\n";
  const std::string shown = MaskSecrets(reply);
  Tarnwick::Log::Printf(kLogClass, kLogName,
                        "%s: %s\nCURL RESULT: %d HTTP RESULT: %d Total Time: %g seconds\n%sRESPONSE: %.*s\n\n", verb,
                        url, curlResult, static_cast<int>(httpStatus), seconds, form.c_str(),
                        static_cast<int>(shown.size()), shown.data());
}

}  // namespace Transport::detail
