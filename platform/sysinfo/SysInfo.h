// platform/sysinfo — the stand-in for the target's system queries: named
// kernel settings (sysctl by name), the system-version selectors (Gestalt)
// and the system-version property list.
//
// On this host the answers come from /proc, /sys, sysconf and uname, and
// the os-release file plays the property list. Each query reads the host
// afresh; callers keep what they need. Nothing here allocates beyond the
// reading of a file, and every query may be called from any thread.
//
// Named settings answered (anything else has no answer):
//   "hw.ncpu"            online logical processors
//   "hw.physicalcpu"     distinct cores among them (package id, core id)
//   "hw.packages"        distinct processor packages among them
//   "hw.memsize"         physical memory in bytes
//   "hw.cpufrequency"    nominal clock rate in hertz
//   "hw.model"           the machine's product name (firmware tables)
//   "hw.optional.mmx", "hw.optional.sse", "hw.optional.sse2",
//   "hw.optional.sse3", "hw.optional.sse4", "hw.optional.altivec"
//                        1 when the processor has the feature, else 0
//   "machdep.cpu.vendor", "machdep.cpu.brand_string"   texts
//   "machdep.cpu.family", "machdep.cpu.model", "machdep.cpu.stepping",
//   "machdep.cpu.extfamily", "machdep.cpu.extmodel", "machdep.cpu.signature"
//                        the identification of the first processor: the
//                        family and model as displayed, their extended parts
//                        and the packed signature (the processor's own
//                        version word)
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::SysInfo {

// The integer value of a named setting; false when the host has no answer.
bool SysctlInteger(const char* name, int64_t& value);
// The text of a named setting, cut to size − 1 characters and terminated;
// false (the buffer untouched) when the host has no answer or size is 0.
bool SysctlText(const char* name, char* buffer, size_t size);

// Gestalt: answers noErr and the value for a known selector, otherwise
// gestaltUndefSelectorErr and leaves the response alone. The version
// selectors answer the parts of the kernel's release ("6.1.0-18-amd64":
// 6, 1, 0), 0 for a part it lacks.
using OSErr = int32_t;
inline constexpr OSErr noErr = 0;
inline constexpr OSErr gestaltUndefSelectorErr = -5551;

constexpr uint32_t FourCharCode(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t gestaltSystemVersionMajor = FourCharCode("sys1");
inline constexpr uint32_t gestaltSystemVersionMinor = FourCharCode("sys2");
inline constexpr uint32_t gestaltSystemVersionBugFix = FourCharCode("sys3");

OSErr Gestalt(uint32_t selector, int32_t* response);

// A key of the system-version property list: "ProductName" (the os-release
// NAME) or "ProductBuildVersion" (BUILD_ID, else VERSION_ID). Cut and terminated as `SysctlText`; false when the file
// or the key is missing.
bool SystemVersionValue(const char* key, char* buffer, size_t size);

// Tests: read the host's files under another folder ("/proc/cpuinfo" becomes
// "<root>/proc/cpuinfo"); null or "" is the real root again. Queries that
// the host answers without files (sysconf, uname) are not redirected.
void SetRootForTesting(const char* root);

}  // namespace Platform::SysInfo
