// The module list of the core library's reports: the loaded images whose
// paths name the service's own modules or the graphics drivers, each as
// one "DBG-MODULE<...>" line.
#include "System/Debug/Symbols/Images.h"
#include "Tarnwick/Debug/Report.h"
#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/String.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace Tarnwick::Debug {

namespace {

// Lists the loaded images that matter to a report and formats each as a text line.
// EnumerateModules wraps the caller's callback and context in this struct and passes it through
// the image walk to VisitImage, which filters by path, builds a zeroed ModuleInfo and calls back.
// Both PrintModules forms sit on top: one gathers records and sorts them before writing, the other
// appends each line in walk order to a single report element. The struct lives in
// EnumerateModules' frame, so nothing may keep its address after the walk.
struct Enumeration {
  ModuleCallback callback;
  void* context;
};

// The identifier from the image's build id, read the way a UUID maps onto
// the identifier's parts.
void FillGuid(const System_StackCrawl::LoadedImage& image, GUID& guid) {
  // A build id shorter than 16 bytes leaves zeros at the end, a longer one is cut to its first 16.
  uint8_t bytes[16] = {};
  std::memcpy(bytes, image.buildId, image.buildIdLength < 16 ? image.buildIdLength : 16);
  // The parts are read high byte first: an id starting 12 34 56 78 gives data1 0x12345678, on a
  // host of either byte order.
  guid.data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
  guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid.data4, bytes + 8, 8);
}

bool VisitImage(const System_StackCrawl::LoadedImage& image, void* context) {
  const auto* enumeration = static_cast<Enumeration*>(context);
  ModuleInfo module;
  // Fields not filled below, such as word0 to word3, are therefore zero when the record is
  // formatted.
  std::memset(&module, 0, sizeof module);
  String::Copy(module.name, image.path, sizeof module.name);
  // Returning true for a rejected image keeps the walk going to the next one.
  if (!IsReportedModule(module.name)) return true;
  module.base = image.base;
  // An end at or below the base would wrap in unsigned arithmetic, so it gives size 0.
  module.size = image.codeEnd > image.base ? image.codeEnd - image.base : 0;
  FillGuid(image, module.guid);
  enumeration->callback(module, enumeration->context);
  return true;
}

}  // namespace

bool IsReportedModule(const char* path) {
  for (const char* word : {"opengl", "vantor", "System/Library/Extensions", "agl"}) {
    if (String::FindI(path, word)) return true;
  }
  return false;
}

void EnumerateModules(ModuleCallback callback, void* context) {
  if (!callback) return;
  Enumeration enumeration{callback, context};
  System_StackCrawl::ForEachImage(VisitImage, &enumeration);
}

CString<24> CFormatBase16(uint64_t address) {
  CString<24> text;
  // Eight digits is a minimum: 0x1234 becomes 0x00001234, while a full 64-bit address takes 18
  // characters and still fits the 24.
  text.AppendFormat("0x%08llx", static_cast<unsigned long long>(address));
  return text;
}

CStringBase& operator<<(CStringBase& out, const GUID& guid) {
  out.AppendFormat("{%08x-%04x-%04x-", guid.data1, guid.data2, guid.data3);
  for (uint8_t byte : guid.data4) out.AppendFormat("%02x", byte);
  return out.Append("}");
}

void FormatModuleDebugInfo(const ModuleInfo& module, CStringBase& out) {
  out.Append("DBG-MODULE<");
  out.Append(CFormatBase16(module.base).c_str());
  out.AppendFormat(" %08llx \"%s\" \"%s\" %u ", static_cast<unsigned long long>(module.size), module.name, module.name2,
                   module.word0);
  out << module.guid;
  out.AppendFormat(" %u %u", module.word1, module.word2);
  // The last word appears just when it is nonzero, so a line has one field more or less depending
  // on it.
  if (module.word3) out.AppendFormat(" %8x", module.word3);
  out.Append(">");
}

void PrintModules(ILogWriter& writer) {
  std::vector<ModuleInfo> modules;
  EnumerateModules(
      [](const ModuleInfo& module, void* context) {
        auto* list = static_cast<std::vector<ModuleInfo>*>(context);
        // Images past the 256th are dropped; the walk still runs on, because VisitImage ignores
        // the callback's result.
        if (list->size() < 256) list->push_back(module);
        return true;
      },
      &modules);
  std::sort(modules.begin(), modules.end(), [](const ModuleInfo& a, const ModuleInfo& b) { return a.base < b.base; });
  for (const ModuleInfo& module : modules) {
    CString<1024> line;
    FormatModuleDebugInfo(module, line);
    // The line goes in as an argument, so a percent sign in a path is not taken for a format.
    writer.WriteLine("%s", line.c_str());
  }
}

void PrintModules(InspectorReport& report) {
  std::string lines;
  EnumerateModules(
      [](const ModuleInfo& module, void* context) {
        CString<1024> line;
        FormatModuleDebugInfo(module, line);
        static_cast<std::string*>(context)->append(line.c_str()).append("\r\n");
        return true;
      },
      &lines);
  report.AppendElement("Inspector.DebugModules", lines.c_str());
}

void FormatFunctionInfoJSON() {}
void FormatModuleDebugInfoJSON() {}

}  // namespace Tarnwick::Debug
