// Executables read for their component section: any bytes, thin or
// universal, must be read or refused without fault, never reading or
// allocating past the file, and a section found must lie inside it.
#include "Version/MachSection.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void Quiet(const char*) {}
}  // namespace

// The reader's messages are not the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Version::SetMachDiagnosticSink(Quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!file) return 0;
  int64_t offset = 0;
  uint32_t length = 0;
  if (Version::FindMachSection(file, "__TEXT", "TARNWICKCOMPONENT", offset, length)) {
    Tarnwick::string text;
    const bool read = Version::ReadMachSection(text, file, "__TEXT", "TARNWICKCOMPONENT");
    const bool inside = offset >= 0 && static_cast<uint64_t>(offset) <= size && length <= size - offset;
    if (read != inside || text.size() > length) std::abort();
  }
  std::fclose(file);
  return 0;
}
