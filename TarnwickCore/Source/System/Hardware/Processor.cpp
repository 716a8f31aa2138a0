// Processor counts, features, identification and clock rate from the named
// settings.
//
// Each kept value is a function-local static: computed by the first caller,
// exactly once even when threads arrive together, and never again.
#include "System/Hardware/SystemHardware.h"

#include "Tarnwick/String.h"
#include "sysinfo/SysInfo.h"

namespace System_Hardware {
namespace {

namespace SysInfo = Platform::SysInfo;
using Tarnwick::Hardware::ProcessorFeatures;

// A setting as a count: 0 when it cannot be read or is out of range.
uint32_t Count(const char* name) {
  int64_t value;
  // The upper bound guards the narrowing cast: 4294967297 would otherwise wrap to 1 and pass for a
  // real count.
  if (!SysInfo::SysctlInteger(name, value) || value <= 0 || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

// Zero is a legitimate reading here, so a caller cannot tell it from a setting that failed to
// read.
uint32_t Number(const char* name) {
  int64_t value;
  if (!SysInfo::SysctlInteger(name, value) || value < 0 || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

struct FeatureSetting {
  uint32_t bit;
  const char* name;
};

// The feature mask is built by walking this table, so a further feature needs only a row with its
// own bit.
constexpr FeatureSetting kFeatureSettings[] = {
    {Tarnwick::Hardware::kFeatureMMX, "hw.optional.mmx"},   {Tarnwick::Hardware::kFeatureSSE, "hw.optional.sse"},
    {Tarnwick::Hardware::kFeatureSSE2, "hw.optional.sse2"}, {Tarnwick::Hardware::kFeatureAltiVec, "hw.optional.altivec"},
    {Tarnwick::Hardware::kFeatureSSE3, "hw.optional.sse3"}, {Tarnwick::Hardware::kFeatureSSE4, "hw.optional.sse4"},
};

}  // namespace

// A null buffer or zero size is ignored, which lets the public text getters pass their arguments
// on unchecked.
void ReadText(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (!SysInfo::SysctlText(name, buffer, size)) Tarnwick::String::MemFill(buffer, size, 0);
}

uint32_t ReadNumHWThreads() {
  const uint32_t threads = Count("hw.ncpu");
  return threads ? threads : 1;
}

// Falls back in two steps: with no readable core count, 8 hardware threads give 8 cores, and with
// neither setting readable the result is 1, so it is never 0.
uint32_t ReadNumCores() {
  const uint32_t cores = Count("hw.physicalcpu");
  return cores ? cores : ReadNumHWThreads();
}

uint32_t ReadNumProcessors() {
  const uint32_t packages = Count("hw.packages");
  return packages ? packages : 1;
}

// An unreadable setting counts as an absent feature. If only the SSE and SSE2 settings are
// non-zero, the result is exactly those two bits combined.
uint32_t ReadProcessorFeatures() {
  uint32_t features = 0;
  for (const FeatureSetting& setting : kFeatureSettings) {
    int64_t value;
    if (SysInfo::SysctlInteger(setting.name, value) && value != 0) features |= setting.bit;
  }
  return features;
}

// The identification numbers are read here, but the counts and the feature mask come from the
// public getters, so they match what those report and stay fixed after their first use. None of
// those getters may call ExtendedProcessorFeatures, whose static is still being initialised while
// this runs.
ProcessorFeatures ReadExtendedProcessorFeatures() {
  ProcessorFeatures features{};
  features.model = Number("machdep.cpu.model");
  features.extModel = Number("machdep.cpu.extmodel");
  features.family = Number("machdep.cpu.family");
  features.extFamily = Number("machdep.cpu.extfamily");
  features.stepping = Number("machdep.cpu.stepping");
  features.signature = Number("machdep.cpu.signature");
  features.vendor = Tarnwick::Hardware::GetProcessorVendor();
  features.features = Tarnwick::Hardware::GetProcessorFeatures();
  features.cores = Tarnwick::Hardware::NumCores();
  features.hardwareThreads = Tarnwick::Hardware::NumHWThreads();
  features.packages = Tarnwick::Hardware::NumProcessors();
  return features;
}

}  // namespace System_Hardware

namespace Tarnwick::Hardware {

uint32_t NumCores() {
  static const uint32_t cores = System_Hardware::ReadNumCores();
  return cores;
}

uint32_t NumHWThreads() {
  static const uint32_t threads = System_Hardware::ReadNumHWThreads();
  return threads;
}

uint32_t NumProcessors() {
  static const uint32_t packages = System_Hardware::ReadNumProcessors();
  return packages;
}

// A first reading of 0 is kept as well; a failed read is not tried again.
uint32_t GetProcessorFeatures() {
  static const uint32_t features = System_Hardware::ReadProcessorFeatures();
  return features;
}

uint32_t GetProcessorVendor() { return 1; }

void GetProcessorVendorString(char* buffer, size_t size) {
  System_Hardware::ReadText("machdep.cpu.vendor", buffer, size);
}

void GetProcessorBrandString(char* buffer, size_t size) {
  System_Hardware::ReadText("machdep.cpu.brand_string", buffer, size);
}

// Copies the kept record over the caller's. The result is true even when some settings could not
// be read; those fields are 0.
bool ExtendedProcessorFeatures(ProcessorFeatures& features) {
  static const ProcessorFeatures kept = System_Hardware::ReadExtendedProcessorFeatures();
  features = kept;
  return true;
}

// Not kept: each call reads the setting again, and 0 means the rate is unknown.
uint64_t CpuSpeed() {
  int64_t hertz;
  return Platform::SysInfo::SysctlInteger("hw.cpufrequency", hertz) && hertz > 0 ? static_cast<uint64_t>(hertz) : 0;
}

}  // namespace Tarnwick::Hardware
