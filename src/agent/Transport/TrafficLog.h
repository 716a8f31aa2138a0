// The agent client's traffic log: one entry per HTTP exchange, with every
// secret masked.
#pragma once

#include <string>
#include <string_view>

namespace Transport::detail {

// The log class and file of the agent client.
inline constexpr int kLogClass = 2;
inline constexpr const char* kLogName = "agentclient.log";
// What stands in the log in place of a secret value.
inline constexpr const char* kMask = "\"***\"";

// The text with the value of every member named "authorization" or
// "authentication_key" (in any letter case, at any depth) replaced by the
// mask. Works on any text, JSON or not: a value is the string, object or
// array that follows the name's colon, or the bare word up to the next
// delimiter; a text cut short is masked to its end.
std::string MaskSecrets(std::string_view text);

// Writes the entry of one HTTP exchange.
void LogHttpExchange(const char* verb, const char* url, int curlResult, long httpStatus, double seconds,
                     std::string_view requestBody, std::string_view reply);

}  // namespace Transport::detail
