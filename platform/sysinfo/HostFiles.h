// Reading the host's small text files (/proc, /sys, /etc) under the root
// that tests may redirect, and the two formats the stand-in parses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Platform::SysInfo::Host {

// The whole file at root + path; false when it cannot be read.
bool ReadFile(const char* path, std::string& contents);
// The decimal integer at the start of the file (leading blanks skipped).
bool ReadInteger(const char* path, int64_t& value);

// The processors of a list such as "0-3,8,10-11"; empty when it does not
// parse.
std::vector<int> ParseProcessorList(const std::string& text);

// One "key : value" block per processor of /proc/cpuinfo, in file order.
using CpuInfoBlock = std::map<std::string, std::string>;
std::vector<CpuInfoBlock> ReadCpuInfo();

// Copies the text cut to size − 1 characters and terminated; false for size 0.
bool CopyText(const std::string& text, char* buffer, size_t size);

}  // namespace Platform::SysInfo::Host
