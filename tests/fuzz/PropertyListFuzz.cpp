// Property lists from bundles and hand-over files: any bytes must parse or
// be refused without fault, and whatever parses must write out as a
// document that reads back to the same tree (the written form is a fixed
// point).
#include "propertylist/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace PropertyList = Platform::PropertyList;
  PropertyList::Value root;
  if (!PropertyList::Parse(reinterpret_cast<const char*>(data), size, root)) return 0;
  const std::string written = PropertyList::Write(root);
  PropertyList::Value again;
  if (!PropertyList::Parse(written.data(), written.size(), again)) std::abort();
  if (PropertyList::Write(again) != written) std::abort();
  return 0;
}
