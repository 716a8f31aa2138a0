// Reading the agent's status answer the way the agent client always has:
// by scanning its text for the members it needs, not by parsing it, so any
// agent whose answer has the usual layout is understood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Agent::detail {

// A string member: behind the quoted key, two characters are skipped; the
// value runs from behind the next double quote to the next double quote
// not preceded by a backslash (escapes are not decoded). False when the key
// or the value's end is missing, or the value is longer than `maxLength`
// (0: any length).
bool ScanStatusText(std::string_view answer, std::string_view key, size_t maxLength, std::string& value);

// The "pid" member: behind the quoted key, everything up to the first
// digit, minus sign or point is skipped; an optional minus sign and the
// digits behind it make the number (held to the 32-bit range). False
// without a digit or a minus sign.
bool ScanStatusPid(std::string_view answer, int32_t& pid);

}  // namespace Agent::detail
