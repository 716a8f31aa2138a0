/*
 * Picks single members out of the answer's text without building a document. Both scanners start
 * behind the first occurrence of the quoted key, wherever it stands, and set their output only on
 * success.
 */
#include "Session/StatusAnswer.h"

#include <limits>

namespace Agent::detail {
namespace {

// The position behind the quoted key, or npos.
size_t BehindKey(std::string_view answer, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  const size_t at = answer.find(quoted);
  return at == std::string_view::npos ? at : at + quoted.size();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ScanStatusText(std::string_view answer, std::string_view key, size_t maxLength, std::string& value) {
  size_t at = BehindKey(answer, key);
  if (at == std::string_view::npos || answer.size() - at < 2) return false;
  // The opening quote must lie behind the two skipped characters, as in "version" : "2.1", where
  // the search starts at the blank after the colon.
  const size_t open = answer.find('"', at + 2);
  if (open == std::string_view::npos) return false;
  size_t close = open;
  do {
    close = answer.find('"', close + 1);
  } while (close != std::string_view::npos && answer[close - 1] == '\\');
  if (close == std::string_view::npos) return false;
  const size_t length = close - open - 1;
  if (maxLength != 0 && length > maxLength) return false;
  value.assign(answer.substr(open + 1, length));
  return true;
}

bool ScanStatusPid(std::string_view answer, int32_t& pid) {
  size_t at = BehindKey(answer, "pid");
  if (at == std::string_view::npos) return false;
  while (at < answer.size() && !IsDigit(answer[at]) && answer[at] != '-' && answer[at] != '.') ++at;
  const bool negative = at < answer.size() && answer[at] == '-';
  if (negative) ++at;
  int64_t number = 0;
  bool digits = false;
  for (; at < answer.size() && IsDigit(answer[at]); ++at) {
    digits = true;
    // Growth stops once the number passes the 32-bit maximum, so the 64-bit sum cannot overflow:
    // 99999999999 stops at 9999999999 and is then held to 2147483647.
    if (number <= std::numeric_limits<int32_t>::max()) number = number * 10 + (answer[at] - '0');
  }
  // A lone minus sign passes and gives 0.
  if (!digits && !negative) return false;
  if (negative) number = -number;
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  pid = static_cast<int32_t>(number < kLow ? kLow : number > kHigh ? kHigh : number);
  return true;
}

}  // namespace Agent::detail
