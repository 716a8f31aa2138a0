// Named kernel settings from /proc, /sys and sysconf.
//
// The processor counts are taken over the online processors: their number
// from the kernel's online list, their cores and packages from each one's
// topology folder (or, without it, from the "physical id" and "core id" of
// /proc/cpuinfo). A count that cannot be established has no answer rather
// than a guess, so callers can fall back as they choose.
#include "sysinfo/SysInfo.h"

#include "sysinfo/HostFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>

namespace Platform::SysInfo {
namespace {

using Host::CpuInfoBlock;

// Answers named queries: SysctlInteger looks the name up in kIntegerSettings and calls the reader
// stored beside it, while SysctlText picks its source by comparing names. Several readers try a
// preferred source first and move to the next when it is missing or unusable. An integer reader
// writes its result only when it returns true, so a failed query leaves the caller's value as it
// was. Nothing is cached, so two queries in a row may see different states of the host.
std::vector<int> OnlineProcessors() {
  std::string online;
  if (Host::ReadFile("/sys/devices/system/cpu/online", online)) {
    std::vector<int> processors = Host::ParseProcessorList(online);
    if (!processors.empty()) return processors;
  }
  std::vector<int> processors;
  for (const CpuInfoBlock& block : Host::ReadCpuInfo()) {
    const auto processor = block.find("processor");
    if (processor != block.end()) processors.push_back(std::atoi(processor->second.c_str()));
  }
  return processors;
}

// Needs only a number, so its fallback is sysconf rather than the processor entries that
// OnlineProcessors collects. The count can therefore be known even when the processors cannot be
// listed.
bool OnlineCount(int64_t& value) {
  std::string online;
  if (Host::ReadFile("/sys/devices/system/cpu/online", online)) {
    const std::vector<int> processors = Host::ParseProcessorList(online);
    if (!processors.empty()) {
      value = static_cast<int64_t>(processors.size());
      return true;
    }
  }
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return false;
  value = count;
  return true;
}

// The (package, core) pair of every online processor.
bool Topology(std::vector<std::pair<int64_t, int64_t>>& pairs) {
  // Topology needs the processor numbers themselves, since they name the folders read below.
  const std::vector<int> processors = OnlineProcessors();
  if (processors.empty()) return false;
  pairs.clear();
  bool complete = true;
  for (int cpu : processors) {
    const std::string folder = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    int64_t package, core;
    if (!Host::ReadInteger((folder + "physical_package_id").c_str(), package) ||
        !Host::ReadInteger((folder + "core_id").c_str(), core)) {
      // One missing or unreadable id abandons this source for all processors. The pairs then come
      // from a single source, never a mixture whose ids might be numbered differently.
      complete = false;
      break;
    }
    pairs.emplace_back(package, core);
  }
  if (complete) return true;

  pairs.clear();
  const std::set<int> online(processors.begin(), processors.end());
  for (const CpuInfoBlock& block : Host::ReadCpuInfo()) {
    const auto processor = block.find("processor");
    const auto package = block.find("physical id");
    const auto core = block.find("core id");
    // A block lacking any of the three fields fails the whole query, because leaving it out would
    // make the counts too low. On failure pairs may be partly filled, and the callers ignore it.
    if (processor == block.end() || package == block.end() || core == block.end()) return false;
    if (!online.count(std::atoi(processor->second.c_str()))) continue;
    pairs.emplace_back(std::atoll(package->second.c_str()), std::atoll(core->second.c_str()));
  }
  return !pairs.empty();
}

bool PhysicalCount(int64_t& value) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  if (!Topology(pairs)) return false;
  // Core ids can repeat from one package to another, so the pair is what identifies a core. Two
  // packages with cores 0 and 1 and two threads per core give eight pairs but four distinct ones:
  // (0,0), (0,1), (1,0) and (1,1).
  value = static_cast<int64_t>(std::set<std::pair<int64_t, int64_t>>(pairs.begin(), pairs.end()).size());
  return true;
}

bool PackageCount(int64_t& value) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  if (!Topology(pairs)) return false;
  std::set<int64_t> packages;
  for (const auto& pair : pairs) packages.insert(pair.first);
  value = static_cast<int64_t>(packages.size());
  return true;
}

bool MemorySize(int64_t& value) {
  std::string meminfo;
  if (Host::ReadFile("/proc/meminfo", meminfo)) {
    const size_t at = meminfo.find("MemTotal:");
    if (at != std::string::npos) {
      // atoll skips the padding after the colon and stops at the unit, so "MemTotal:  16384 kB"
      // gives 16384 and the result is 16777216 bytes.
      const long long kilobytes = std::atoll(meminfo.c_str() + at + std::strlen("MemTotal:"));
      if (kilobytes > 0) {
        value = kilobytes * 1024;
        return true;
      }
    }
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return false;
  // The cast comes before the multiplication so that the product is formed in 64 bits even where
  // long has 32.
  value = static_cast<int64_t>(pages) * pageSize;
  return true;
}

// The first processor's field of /proc/cpuinfo.
bool CpuInfoField(const char* key, std::string& value) {
  const std::vector<CpuInfoBlock> blocks = Host::ReadCpuInfo();
  if (blocks.empty()) return false;
  const auto field = blocks.front().find(key);
  if (field == blocks.front().end()) return false;
  value = field->second;
  return true;
}

bool CpuInfoInteger(const char* key, int64_t& value) {
  std::string text;
  // A key may be present with no text after its colon; CpuInfoField accepts that, but there is no
  // number to read from it.
  if (!CpuInfoField(key, text) || text.empty()) return false;
  char* end;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return false;
  value = parsed;
  return true;
}

bool ClockRate(int64_t& value) {
  // The nominal rate first; the kernel reports it in kilohertz.
  for (const char* path : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                           "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
    int64_t kilohertz;
    // A zero or negative rate counts as missing and the next path is tried. 2400000 kHz becomes
    // 2400000000 Hz.
    if (Host::ReadInteger(path, kilohertz) && kilohertz > 0) {
      value = kilohertz * 1000;
      return true;
    }
  }
  std::string megahertz;
  if (!CpuInfoField("cpu MHz", megahertz)) return false;
  const double rate = std::atof(megahertz.c_str());
  if (rate <= 0) return false;
  // Adding 0.5 rounds to the nearest hertz; the cast alone would drop a hertz whenever the
  // floating-point product lands just below a whole number.
  value = static_cast<int64_t>(rate * 1e6 + 0.5);
  return true;
}

bool Model(std::string& value) {
  std::string text;
  // The second path is read only if the first cannot be; a product name that is readable but blank
  // ends in no answer.
  if (Host::ReadFile("/sys/devices/virtual/dmi/id/product_name", text) ||
      Host::ReadFile("/proc/device-tree/model", text)) {
    // The device tree's text ends in a NUL; firmware texts in a newline.
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) {
      value = text;
      return true;
    }
  }
  return false;
}

// Returns false when the processor entry has no "flags" field at all, which differs from a true
// return with value 0, meaning the list exists and lacks the flag.
bool HasFlag(const char* flag, int64_t& value) {
  std::string flags;
  if (!CpuInfoField("flags", flags)) return false;
  value = 0;
  size_t at = 0;
  while (at < flags.size()) {
    size_t end = flags.find(' ', at);
    if (end == std::string::npos) end = flags.size();
    // The comparison covers the whole word between blanks, so looking for "sse" does not match
    // "sse2" or "ssse3", as a plain substring search would.
    if (flags.compare(at, end - at, flag) == 0) value = 1;
    at = end + 1;
  }
  return true;
}

// The parts of the processor's version word. The family and model as
// displayed combine a base part and an extended part: the extended family
// adds to a base family of 15, the extended model is the high nibble of
// the model for base families 6 and 15.
struct Identification {
  int64_t family, model, stepping, extFamily, extModel, signature;
};

bool Identify(Identification& id) {
  if (!CpuInfoInteger("cpu family", id.family) || !CpuInfoInteger("model", id.model) ||
      !CpuInfoInteger("stepping", id.stepping)) {
    return false;
  }
  // The displayed family is the base plus the extended part, and the base cannot exceed 15. Family
  // 23 splits into 15 and 8, family 6 into 6 and 0.
  const int64_t baseFamily = std::min<int64_t>(id.family, 15);
  id.extFamily = id.family - baseFamily;
  const bool extended = baseFamily == 6 || baseFamily == 15;
  id.extModel = extended ? id.model >> 4 : 0;
  const int64_t baseModel = extended ? id.model & 0xF : id.model;
  // Packs the parts back into their bit fields, masking each so that it cannot spill into its
  // neighbour. Family 6, model 158, stepping 10 has extended model 9 and base model 14, giving
  // 0x906EA; family 23, model 113, stepping 0 gives 0x870F10.
  id.signature = (id.extFamily & 0xFF) << 20 | (id.extModel & 0xF) << 16 | (baseFamily & 0xF) << 8 |
                 (baseModel & 0xF) << 4 | (id.stepping & 0xF);
  return true;
}

// The member pointer selects which field to return, so one function serves all six identification
// settings; all the parts are computed each time.
bool IdentificationPart(int64_t Identification::*part, int64_t& value) {
  Identification id;
  if (!Identify(id)) return false;
  value = id.*part;
  return true;
}

struct IntegerSetting {
  const char* name;
  bool (*read)(int64_t& value);
};

// The table stores plain function pointers that take only the value, so the flag has to be fixed
// at compile time as a template argument.
template <const char* Flag>
bool FlagSetting(int64_t& value) {
  return HasFlag(Flag, value);
}
// A string literal cannot be a template argument, hence these named arrays. The texts are the
// kernel's own flag names: it lists SSE3 as "pni", and SSE4 is judged by "sse4_1" alone.
constexpr char kMMX[] = "mmx", kSSE[] = "sse", kSSE2[] = "sse2", kSSE3[] = "pni", kSSE4[] = "sse4_1",
               kAltiVec[] = "altivec";

template <int64_t Identification::*Part>
bool IdentificationSetting(int64_t& value) {
  return IdentificationPart(Part, value);
}

// A new integer setting needs only a row here. Names are matched exactly, including case, and the
// first match is used.
constexpr IntegerSetting kIntegerSettings[] = {
    {"hw.ncpu", &OnlineCount},
    {"hw.physicalcpu", &PhysicalCount},
    {"hw.packages", &PackageCount},
    {"hw.memsize", &MemorySize},
    {"hw.cpufrequency", &ClockRate},
    {"hw.optional.mmx", &FlagSetting<kMMX>},
    {"hw.optional.sse", &FlagSetting<kSSE>},
    {"hw.optional.sse2", &FlagSetting<kSSE2>},
    {"hw.optional.sse3", &FlagSetting<kSSE3>},
    {"hw.optional.sse4", &FlagSetting<kSSE4>},
    {"hw.optional.altivec", &FlagSetting<kAltiVec>},
    {"machdep.cpu.family", &IdentificationSetting<&Identification::family>},
    {"machdep.cpu.model", &IdentificationSetting<&Identification::model>},
    {"machdep.cpu.stepping", &IdentificationSetting<&Identification::stepping>},
    {"machdep.cpu.extfamily", &IdentificationSetting<&Identification::extFamily>},
    {"machdep.cpu.extmodel", &IdentificationSetting<&Identification::extModel>},
    {"machdep.cpu.signature", &IdentificationSetting<&Identification::signature>},
};

}  // namespace

bool SysctlInteger(const char* name, int64_t& value) {
  if (!name) return false;
  for (const IntegerSetting& setting : kIntegerSettings) {
    if (std::strcmp(setting.name, name) == 0) return setting.read(value);
  }
  return false;
}

bool SysctlText(const char* name, char* buffer, size_t size) {
  if (!name || !buffer || size == 0) return false;
  std::string text;
  bool found = false;
  if (std::strcmp(name, "machdep.cpu.vendor") == 0) {
    found = CpuInfoField("vendor_id", text);
  } else if (std::strcmp(name, "machdep.cpu.brand_string") == 0) {
    found = CpuInfoField("model name", text);
  } else if (std::strcmp(name, "hw.model") == 0) {
    found = Model(text);
  }
  // The copy happens only after a source was found, which keeps the buffer untouched on failure. A
  // field that is present but empty still succeeds and yields an empty string.
  return found && Host::CopyText(text, buffer, size);
}

}  // namespace Platform::SysInfo
