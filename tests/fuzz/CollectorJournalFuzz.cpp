// The collectors' journal text over arbitrary bytes: whatever parses must
// come back unchanged through its text form.
#include "CollectorJournal.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Standin::Collectors;
  std::vector<Record> records;
  if (!ParseJournal(std::string(reinterpret_cast<const char*>(data), size), records)) return 0;
  std::vector<Record> again;
  Check(ParseJournal(FormatJournal(records), again));
  Check(FormatJournal(again) == FormatJournal(records));
  return 0;
}
