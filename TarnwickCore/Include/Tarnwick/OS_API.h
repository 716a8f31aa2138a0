// OS_API — the operating system's version and name.
//
// `GetOSInfo` reads the system-version query and the system-version
// property list on every call; a part that cannot be read is left 0 and a
// text that cannot be read is left empty. Texts are always terminated.
#pragma once

#include <cstdint>

namespace OS_API {

struct OSInfo {
  uint32_t major;
  uint32_t minor;
  uint32_t patchLevel;
  uint32_t reserved[2];   // always 0
  char buildVersion[32];  // "ProductBuildVersion"
  char productName[128];  // "ProductName"
  // Whether the system-version query answers selector 0; no meaning beyond
  // that is attached to it.
  bool flag;
};

// Fills the record (nothing for null).
void GetOSInfo(OSInfo* info);

}  // namespace OS_API
