// The extended-table parsers on arbitrary data, and everything a parsed
// table is then used for: lookups, insertions, unpacking and serialising.
// Input: a mode byte (its low bits choose the attribute arrays kept), a
// little-endian u32 length n, then n bytes of hash-table data and the rest
// as block-table data. Seeds are tables the engine builds.
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace System_SFile;

namespace {

// Serialising a parsed table, parsing that and serialising again must give
// the same bytes.
void CheckRoundTrip(const HashEntryTable& table) {
  const uint32_t n = table.GetHashEntryTableBytes();
  std::vector<char> first(n), second(n);
  if (!table.SaveHashEntryTableToBuffer(first.data(), n)) std::abort();
  const Owned<HashEntryTable> again = HashEntryTable::CreateHashEntryTableFromBuffer(first.data(), n);
  if (!again || !again->SaveHashEntryTableToBuffer(second.data(), n) || first != second) std::abort();
}

void CheckRoundTrip(const BlockEntryTable& table) {
  const uint32_t n = table.GetBlockTableBytes();
  std::vector<char> first(n), second(n);
  if (!table.SaveBlockTableToBuffer(first.data(), n)) std::abort();
  const Owned<BlockEntryTable> again = BlockEntryTable::CreateBlockTableFromBuffer(first.data(), n, table.attributeFlags);
  if (!again || !again->SaveBlockTableToBuffer(second.data(), n) || first != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > UINT32_MAX) return 0;
  static const uint32_t kFlagSets[] = {0, kKeepMD5s | kKeepCRCs | kKeepTimes | kKeepMD5Checks | kKeepDeltas,
                                       kKeepMD5Checks, kKeepDeltas};
  const uint32_t attributeFlags = kFlagSets[data[0] % 4];
  uint32_t split;
  std::memcpy(&split, data + 1, 4);
  const char* rest = reinterpret_cast<const char*>(data + 5);
  const uint32_t restSize = static_cast<uint32_t>(size - 5);
  split = std::min(split, restSize);

  Owned<HashEntryTable> hash = HashEntryTable::CreateHashEntryTableFromBuffer(rest, split);
  Owned<BlockEntryTable> blocks =
      BlockEntryTable::CreateBlockTableFromBuffer(rest + split, restSize - split, attributeFlags);

  if (hash) CheckRoundTrip(*hash);
  if (blocks) {
    CheckRoundTrip(*blocks);
    const uint32_t count = std::min<uint32_t>(blocks->entryCount, 4096);
    for (uint32_t i = 0; i < count; ++i) {
      BLOCKENTRY entry;
      if (blocks->UnpackEntry(i, &entry)) blocks->GetAttributes(i, &entry);
      blocks->SetIsDelta(i, true);
      blocks->SetMD5Check(i, true);
    }
  }
  if (hash && blocks) {
    // Names from the input itself and a few fixed ones: whatever the slots
    // hold, a lookup ends with an index the block table has, or none; a
    // name inserted is found at once.
    const char* fixed[] = {"(listfile)", "(attributes)", "a", "Data\\file.txt"};
    std::vector<std::string> names(std::begin(fixed), std::end(fixed));
    for (uint32_t at = 0; at + 8 <= restSize && names.size() < 64; at += 8) names.emplace_back(rest + at, 8);
    uint32_t block = 0;
    for (const std::string& name : names) {
      const uint32_t found = hash->GetEntry(name.c_str(), blocks.get());
      if (found != kNoBlockIndex && found >= blocks->entryCount) std::abort();
      if (hash->AddEntry(name.c_str(), block, blocks.get()) && hash->GetEntry(name.c_str(), blocks.get()) != block)
        std::abort();
      block = (block + 7) % blocks->entryCount;
    }
  }
  return 0;
}
