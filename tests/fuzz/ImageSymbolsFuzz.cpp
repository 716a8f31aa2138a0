// Image files read for their symbols (a crashed process maps whatever file
// the loader names): any bytes, as a Mach-O file, a fat file or an ELF
// file, must be read or refused without reading outside them, and every
// symbol reported must lie in its segment with a name inside the data.
#include "System/Debug/Symbols/ImageFormats.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

struct Check {
  const uint8_t* data;
  size_t size;
  uint64_t start;
};

void Sink(void* context, uint64_t address, const char* name, size_t length) {
  const auto* check = static_cast<Check*>(context);
  const auto* begin = reinterpret_cast<const char*>(check->data);
  if (address < check->start || length == 0 || name < begin || name + length > begin + check->size) std::abort();
  if (std::memchr(name, '\0', length)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace Crawl = System_StackCrawl;
  Check check{data, size, 0x100000};
  uint64_t end = 0;
  for (uint32_t segment = 0; segment < 4; ++segment)
    Crawl::ReadElfFunctions(data, size, Crawl::kElfMachineX86_64, segment, check.start, Sink, &check, &end);
  Crawl::ElfMachine(data, size);
  const struct { int32_t type, subtype; } processors[] = {{7, 3}, {18, 0}, {0x01000007, 3}};
  for (const auto& processor : processors) {
    size_t offset = 0, available = 0;
    if (!Crawl::GetMachHeader(data, size, processor.type, processor.subtype, offset, available)) continue;
    if (offset > size || available > size - offset) std::abort();
    for (const char* segment : {"__TEXT", "__DATA", ""})
      Crawl::CacheSymbolsWithMachHeader(data + offset, available, check.start, segment, processor.type,
                                        processor.subtype, Sink, &check, &end);
  }
  return 0;
}
