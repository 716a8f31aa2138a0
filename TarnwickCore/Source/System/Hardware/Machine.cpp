// The machine's manufacturer and model, and the operating system's version.
#include "System/Hardware/SystemHardware.h"

#include "Tarnwick/OS_API.h"
#include "Tarnwick/String.h"
#include "sysinfo/SysInfo.h"

namespace Tarnwick::Hardware {

void GetSystemManufacturer(char* buffer, size_t size) {
  if (buffer && size > 0) String::Copy(buffer, "Apple Computer, Inc.", size);
}

void GetSystemModel(char* buffer, size_t size) { System_Hardware::ReadText("hw.model", buffer, size); }

}  // namespace Tarnwick::Hardware

namespace OS_API {

// A null pointer is ignored. Otherwise the whole record is reset first, so a part that cannot be
// read keeps its default and not what the caller had there.
void GetOSInfo(OSInfo* info) {
  if (!info) return;
  namespace SysInfo = Platform::SysInfo;
  *info = OSInfo{};
  const uint32_t selectors[] = {SysInfo::gestaltSystemVersionMajor, SysInfo::gestaltSystemVersionMinor,
                                SysInfo::gestaltSystemVersionBugFix};
  // Paired with the selectors by index, so both arrays must keep the same order.
  uint32_t* parts[] = {&info->major, &info->minor, &info->patchLevel};
  for (int i = 0; i < 3; ++i) {
    int32_t value = 0;
    // A component that reads 0 is not stored and keeps the value from the reset.
    if (SysInfo::Gestalt(selectors[i], &value) == SysInfo::noErr && value > 0) *parts[i] = static_cast<uint32_t>(value);
  }
  SysInfo::SystemVersionValue("ProductBuildVersion", info->buildVersion, sizeof info->buildVersion);
  SysInfo::SystemVersionValue("ProductName", info->productName, sizeof info->productName);
  int32_t ignored;
  // Only whether selector 0 is answered matters here; the value is dropped.
  info->flag = SysInfo::Gestalt(0, &ignored) == SysInfo::noErr;
}

}  // namespace OS_API
