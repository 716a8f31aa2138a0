// Crash diagnostics: names of symbols, images, threads and processes, and
// the list of loaded modules.
#include "Mac/DebugHelp.h"

#include "Tarnwick/Debug/Symbols.h"
#include "Tarnwick/String.h"
#include "bundle/Bundle.h"
#include "exceptions/Threads.h"
#include "processes/Processes.h"
#include "propertylist/PropertyList.h"

#include <cxxabi.h>
#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Exceptions = Platform::Exceptions;

namespace {

constexpr uint32_t kSymbolLockTimeoutMs = 2000;

// A path without a slash is returned whole, a null one as an empty string.
std::string LastComponent(const char* path) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  return slash ? slash + 1 : (path ? path : "");
}

// When the path can't be resolved, for instance because the file is gone, it is returned
// unchanged, so callers still have something to show or compare.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return path && *path && ::realpath(path, resolved) ? std::string(resolved) : std::string(path ? path : "");
}

// "%u.%u.%u" of a packed version number.
void FormatVersionNumber(uint64_t n, char* buffer, size_t size) {
  // The two low bytes are the minor and patch numbers and everything above is the major one:
  // 0x10203 gives "1.2.3".
  snprintf_safe(buffer, size, "%u.%u.%u", static_cast<unsigned>(n >> 16), static_cast<unsigned>((n >> 8) & 255),
                static_cast<unsigned>(n & 255));
}

// The version a shared library's file name carries ("libz.so.1.2.13"),
// packed as the loader packs run-time versions; 0 when it carries none.
uint64_t RuntimeVersionOf(const std::string& name) {
  // "libz.so.1.2.13" gives 1 << 16 | 2 << 8 | 13, that is 0x1020D, which FormatVersionNumber turns
  // back into "1.2.13". Missing parts count as 0, and parts after the third are ignored.
  const size_t at = name.find(".so.");
  if (at == std::string::npos) return 0;
  unsigned parts[3] = {0, 0, 0};
  const char* c = name.c_str() + at + 4;
  for (int i = 0; i < 3 && *c; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(c, &end, 10);
    // No digits at this place, as in "libfoo.so.debug": the parts read so far stand.
    if (end == c) break;
    // Each part is capped at 255 so that it can't spill into its neighbour's byte; 300 becomes
    // 255.
    parts[i] = static_cast<unsigned>(std::min(value, 255ul));
    c = *end == '.' ? end + 1 : end;
    if (*end != '.') break;
  }
  return uint64_t{std::min(parts[0], 0xFFFFu)} << 16 | uint64_t{parts[1]} << 8 | parts[2];
}

}  // namespace

bool dbghelp_is_debugger_connected() { return Exceptions::IsBeingTraced(); }

void dbghelp_set_thread_name(const char* name) { Exceptions::SetThreadName(name); }

// The buffer is emptied first, because the listing takes an empty string to mean that the thread
// has no name.
void dbghelp_get_thread_name(dbghelp_thread_t thread, char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  Exceptions::GetThreadName(thread, buffer, size);
}

// Prefers the bundle identifier of the process's executable, then the executable's file name, and
// asks for the process record only when the link to the executable can't be read. If that fails
// too, the result is an empty string.
void dbghelp_get_pid_name(pid_t pid, char* buffer, size_t size) {
  if (!buffer || !size) return;
  buffer[0] = '\0';
  char link[64];
  snprintf_safe(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char executable[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the one added below.
  const ssize_t length = ::readlink(link, executable, sizeof executable - 1);
  if (length > 0) {
    executable[length] = '\0';
    const std::string bundle = Platform::Bundle::BundlePathForExecutable(executable);
    Platform::PropertyList::Value info;
    if (!bundle.empty() && Platform::Bundle::ReadInfoDictionary(bundle, info)) {
      if (const char* identifier = info.FindString("CFBundleIdentifier"); identifier && *identifier) {
        Tarnwick::String::Copy(buffer, identifier, size);
        return;
      }
    }
    Tarnwick::String::Copy(buffer, LastComponent(executable).c_str(), size);
    return;
  }
  Platform::Processes::ProcessRecord record{};
  if (Platform::Processes::ReadProcessRecord(pid, record)) Tarnwick::String::Copy(buffer, record.name, size);
}

// The buffer ends up holding something printable in each case: the readable name or, when
// demangling fails, the name as given. The result only tells which of the two it is; an empty name
// counts as success.
bool dbghelp_demangle(const char* name, char* buffer, size_t size) {
  if (!buffer || !size) return false;
  buffer[0] = '\0';
  if (!name || !*name) return true;
  // Symbols with an extra leading underscore lose it before demangling: "__Z3foov" becomes
  // "_Z3foov" and then "foo()". The fallback below copies the untouched name, so a plain C name
  // such as "__libc_start_main" keeps both.
  const char* mangled = name[0] == '_' && name[1] == '_' ? name + 1 : name;
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status == 0 && readable) {
    Tarnwick::String::Copy(buffer, readable, size);
    // The demangler allocates its result with malloc, so it must go back through free.
    std::free(readable);
    return true;
  }
  std::free(readable);
  Tarnwick::String::Copy(buffer, name, size);
  return false;
}

// Lying inside a bundle is not enough: the path must be the bundle's main executable, otherwise a
// library shipped in the bundle would be reported under the application's identifier and version.
// Both sides are resolved first, so links don't spoil the comparison, which ignores case.
std::string dbghelp_get_image_bundle(const char* path) {
  if (!path || !*path) return "";
  const std::string bundle = Platform::Bundle::BundlePathForExecutable(path);
  if (bundle.empty()) return "";
  const std::string executable = RealPath(Platform::Bundle::ExecutablePath(bundle).c_str());
  return strcasecmp(executable.c_str(), RealPath(path).c_str()) == 0 ? bundle : "";
}

// Falls back to the file name when there is no bundle, its information can't be read, or the
// identifier is missing or empty.
void dbghelp_get_image_identifier(const std::string& bundle, const char* path, char* buffer, size_t size) {
  Platform::PropertyList::Value info;
  if (!bundle.empty() && Platform::Bundle::ReadInfoDictionary(bundle, info)) {
    if (const char* identifier = info.FindString("CFBundleIdentifier"); identifier && *identifier) {
      Tarnwick::String::Copy(buffer, identifier, size);
      return;
    }
  }
  Tarnwick::String::Copy(buffer, LastComponent(path).c_str(), size);
}

// The keys are tried in the order listed, and the first one holding a string or an integer wins; a
// value of another type is passed over. Only an image without readable bundle information gets the
// version from its file name.
void dbghelp_get_image_version(const std::string& bundle, const char* path, char* buffer, size_t size) {
  Platform::PropertyList::Value info;
  if (!bundle.empty() && Platform::Bundle::ReadInfoDictionary(bundle, info)) {
    for (const char* key : {"TarnwickFileVersion", "CFBundleShortVersion", "CFBundleShortVersionString",
                            "Bundle versions string, short", "CFBundleVersion", "Bundle version"}) {
      const Platform::PropertyList::Value* value = info.Find(key);
      if (!value) continue;
      if (value->type == Platform::PropertyList::Value::Type::String) {
        Tarnwick::String::Copy(buffer, value->text.c_str(), size);
        return;
      }
      if (value->type == Platform::PropertyList::Value::Type::Integer) {
        // An integer is taken as a packed version number, so 66051 (0x10203) reads "1.2.3".
        FormatVersionNumber(static_cast<uint64_t>(value->integer), buffer, size);
        return;
      }
    }
    // A bundle without a usable key shows "0.0.0"; the file name is not consulted.
    FormatVersionNumber(0, buffer, size);
    return;
  }
  FormatVersionNumber(RuntimeVersionOf(LastComponent(path)), buffer, size);
}

// Fills the record in stages. Outside all images it stays zeroed, and inside an image that has no
// symbol for the address only the module part is set. Callers can thus test the first character of
// module and name.
void dbghelp_get_symbol(uint64_t address, dbghelp_symbol& symbol) {
  std::memset(&symbol, 0, sizeof symbol);
  Tarnwick::Debug::ImageInfo image{};
  if (!Tarnwick::Debug::FindImage(address, image)) return;
  dbghelp_get_image_identifier(dbghelp_get_image_bundle(image.path), image.path, symbol.module, sizeof symbol.module);
  symbol.image = image.index;
  // Far larger than the final name because the raw symbol has to be whole to demangle; only the
  // readable result is cut to 512.
  char raw[4096];
  uint64_t start = 0;
  if (Tarnwick::Debug::FindSymbol(address, raw, sizeof raw, &start, kSymbolLockTimeoutMs)) {
    dbghelp_demangle(raw, symbol.name, sizeof symbol.name);
    // For a function starting at 0x1000 and an address of 0x1010 the offset is 16.
    symbol.offset = static_cast<uint32_t>(address - start);
  }
}

// Leaves out the image and bundle lookups of dbghelp_get_symbol, which read property lists, and
// gives only the name. An address without a symbol leaves an empty string.
void dbghelp_get_symbol_fast(uint64_t address, char* buffer, size_t size, bool demangle) {
  if (!buffer || !size) return;
  buffer[0] = '\0';
  char raw[4096];
  uint64_t start = 0;
  if (!Tarnwick::Debug::FindSymbol(address, raw, sizeof raw, &start, kSymbolLockTimeoutMs)) return;
  if (demangle) {
    dbghelp_demangle(raw, buffer, size);
  } else {
    Tarnwick::String::Copy(buffer, raw, size);
  }
}

void dbghelp_set_thread_name_with_func(uint64_t address) {
  char name[512];
  dbghelp_get_symbol_fast(address, name, sizeof name, true);
  dbghelp_set_thread_name(name);
}

// Works in two phases: the wanted images are copied into a vector, then sorted by load address and
// described one by one. The caller's callback therefore runs after the enumeration has ended.
void dbghelp_enum_modules(dbghelp_module_callback callback, void* context, const uint32_t* images, size_t count) {
  if (!callback) return;
  std::vector<Tarnwick::Debug::ImageInfo> list;
  struct Gather {
    std::vector<Tarnwick::Debug::ImageInfo>* list;
    const uint32_t* images;
    size_t count;
  } gather{&list, images, count};
  Tarnwick::Debug::EnumerateImages(
      [](const Tarnwick::Debug::ImageInfo& image, void* data) {
        auto* g = static_cast<Gather*>(data);
        // A null list wants every image, while a non-null list with a count of 0 wants none.
        bool wanted = !g->images;
        for (size_t i = 0; !wanted && i < g->count; ++i) wanted = g->images[i] == image.index;
        // Images without a base address or a path are dropped, as nothing useful could be printed
        // for them.
        if (wanted && image.base && image.path && *image.path) g->list->push_back(image);
        return true;
      },
      &gather);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
  for (const Tarnwick::Debug::ImageInfo& image : list) {
    dbghelp_module module;
    std::memset(&module, 0, sizeof module);
    const std::string real = RealPath(image.path);
    Tarnwick::String::Copy(module.path, real.c_str(), sizeof module.path);
    const std::string bundle = dbghelp_get_image_bundle(module.path);
    dbghelp_get_image_version(bundle, module.path, module.version, sizeof module.version);
    dbghelp_get_image_identifier(bundle, module.path, module.identifier, sizeof module.identifier);
    module.base = image.base;
    // The sizes are unsigned, so an end at or below the base gives 0 instead of wrapping to a huge
    // number.
    module.size = image.codeEnd > image.base ? image.codeEnd - image.base : 0;
    // A 20-byte build id is cut to 16; a shorter one keeps zeros behind it from the memset above.
    std::memcpy(module.uuid, image.buildId, image.buildIdLength < 16 ? image.buildIdLength : 16);
    callback(context, module);
  }
}
