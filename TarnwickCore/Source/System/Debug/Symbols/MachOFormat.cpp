// The function symbols of the target's Mach-O files.
//
// All structures are 32-bit: the header (magic, processor type and
// subtype, file type, command count, commands' size, flags), load commands
// (type and size), segment commands (type 1: a 16-character name, then the
// address and size in memory), the symbol-table command (type 2: symbols'
// offset and count, names' offset and size) and 12-byte symbol entries
// (name index, type, section, description, value). A file in the other
// byte order is read with every field swapped.
#include "System/Debug/Symbols/ImageFormats.h"

#include <cstring>

namespace System_StackCrawl {

namespace {

// Finds the Mach-O file for one processor and reports the symbols of one of its segments.
// `GetMachHeader` gives the offset and size of the thin file, and `CacheSymbolsWithMachHeader`
// expects data that starts there, because the offsets inside a thin file count from its own header
// and not from the start of a fat file. Both read their fields through a `Reader`, which checks
// bounds and swaps bytes, and nothing is kept between calls.
constexpr uint32_t kSegmentCommand = 1;
constexpr uint32_t kSymtabCommand = 2;
constexpr size_t kSegmentCommandSize = 56;
constexpr size_t kSymtabCommandSize = 24;
constexpr size_t kNlistSize = 12;
constexpr size_t kFatHeaderSize = 8;
constexpr size_t kFatArchSize = 20;

// A view of bytes it does not own, with one byte order for all its fields. A read that does not
// fit returns false and leaves `value` alone.
struct Reader {
  const uint8_t* data;
  size_t size;
  bool swap;

  // Compares with what remains instead of adding, so huge values can't wrap: in 10 bytes, offset 8
  // with length 4 fails as 4 > 2.
  bool Fits(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
  bool Word(uint64_t offset, uint32_t& value) const {
    if (!Fits(offset, 4)) return false;
    std::memcpy(&value, data + offset, 4);
    if (swap) value = __builtin_bswap32(value);
    return true;
  }
  bool Half(uint64_t offset, uint16_t& value) const {
    if (!Fits(offset, 2)) return false;
    std::memcpy(&value, data + offset, 2);
    if (swap) value = __builtin_bswap16(value);
    return true;
  }
};

// The magic is left unswapped, since its order is what tells whether to swap. Data under 4 bytes
// gives 0, which matches none of the magics.
uint32_t RawMagic(const uint8_t* data, size_t size) {
  uint32_t magic = 0;
  if (size >= 4) std::memcpy(&magic, data, 4);
  return magic;
}

}  // namespace

bool GetMachHeader(const uint8_t* data, size_t size, int32_t cpuType, int32_t cpuSubtype, size_t& offset,
                   size_t& available) {
  const uint32_t magic = RawMagic(data, size);
  // A thin file is accepted whatever its processor; `CacheSymbolsWithMachHeader` makes that check.
  if (magic == kMachMagic || magic == kMachCigam) {
    offset = 0;
    available = size;
    return true;
  }
  if (magic != kFatMagic && magic != kFatCigam) return false;
  // This order holds for the fat header and its entries only. The thin file inside has its own
  // magic and may differ.
  const Reader fat{data, size, magic == kFatCigam};
  uint32_t count = 0;
  if (!fat.Word(4, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Entry 2 starts at 8 + 2 * 20 = 48. The count comes from the file, but an exaggerated one
    // ends at the first entry that does not fit.
    const uint64_t entry = kFatHeaderSize + uint64_t{i} * kFatArchSize;
    uint32_t type, subtype, at, length;
    if (!fat.Word(entry, type) || !fat.Word(entry + 4, subtype) || !fat.Word(entry + 8, at) ||
        !fat.Word(entry + 12, length))
      return false;
    if (static_cast<int32_t>(type) != cpuType || static_cast<int32_t>(subtype) != cpuSubtype) continue;
    if (!fat.Fits(at, kMachHeaderSize)) return false;
    offset = at;
    // The entry's length is cut to the data there is: 1000 bytes with an entry at 400 of length
    // 800 leave 600.
    available = size - at < length ? size - at : length;
    return true;
  }
  return false;
}

bool CacheSymbolsWithMachHeader(const uint8_t* header, size_t size, uint64_t segmentStart, const char* segmentName,
                                int32_t cpuType, int32_t cpuSubtype, SymbolSink sink, void* context,
                                uint64_t* segmentEnd) {
  const uint32_t magic = RawMagic(header, size);
  if (magic != kMachMagic && magic != kMachCigam) return false;
  const Reader file{header, size, magic == kMachCigam};
  uint32_t type, subtype, commands, commandsSize;
  if (!file.Word(4, type) || !file.Word(8, subtype) || !file.Word(16, commands) || !file.Word(20, commandsSize))
    return false;
  if (static_cast<int32_t>(type) != cpuType || static_cast<int32_t>(subtype) != cpuSubtype || commands == 0)
    return false;

  // A 16-character name has no terminator in the file, so both copies get a zeroed 17th byte.
  char wanted[17] = {};
  std::strncpy(wanted, segmentName ? segmentName : "", 16);
  bool haveSegment = false, haveSymtab = false;
  uint32_t vmaddr = 0, vmsize = 0, symoff = 0, nsyms = 0, stroff = 0, strsize = 0;
  uint64_t at = kMachHeaderSize;
  for (uint32_t i = 0; i < commands; ++i) {
    uint32_t command, commandSize;
    // A command under 8 bytes can't hold its own type and size, and a size of 0 would keep the
    // loop on the spot. A bad command ends the walk, but what was found before it still counts.
    if (!file.Word(at, command) || !file.Word(at + 4, commandSize) || commandSize < 8 || !file.Fits(at, commandSize))
      break;
    if (command == kSegmentCommand && commandSize >= kSegmentCommandSize) {
      char name[17] = {};
      std::memcpy(name, header + at + 8, 16);
      // No break here, so a later segment of the same name replaces this one.
      if (std::strncmp(name, wanted, 16) == 0 && file.Word(at + 24, vmaddr) && file.Word(at + 28, vmsize))
        haveSegment = true;
    } else if (command == kSymtabCommand && commandSize >= kSymtabCommandSize) {
      haveSymtab = file.Word(at + 8, symoff) && file.Word(at + 12, nsyms) && file.Word(at + 16, stroff) &&
                   file.Word(at + 20, strsize);
    }
    at += commandSize;
  }
  if (!haveSegment || vmsize == 0) return false;
  const uint64_t end = segmentStart + vmsize - 1;
  if (segmentEnd) *segmentEnd = end;
  // The segment alone is a success, with its end already stored, even if there are no names to
  // report.
  if (!haveSymtab || !file.Fits(stroff, strsize)) return true;

  const char* names = reinterpret_cast<const char*>(header + stroff);
  for (uint32_t i = 0; i < nsyms; ++i) {
    const uint64_t entry = symoff + uint64_t{i} * kNlistSize;
    uint32_t strx, value;
    uint16_t description;
    // A table cut short ends the loop and keeps the symbols already reported. Once the word at
    // entry + 8 fits, the type byte at entry + 4 does too, so it is read directly.
    if (!file.Word(entry, strx) || !file.Half(entry + 6, description) || !file.Word(entry + 8, value)) break;
    const uint8_t symbolType = header[entry + 4];
    if (strx == 0 || strx >= strsize) continue;
    // Only the bits of 0x0E count in the second test, so 0x0E and 0x0F both pass and 0x01 does
    // not.
    if (symbolType != 0x24 && (symbolType & 0x0E) != 0x0E) continue;
    const char* name = names + strx;
    const void* terminator = std::memchr(name, '\0', strsize - strx);
    // A name that runs off the end of the string table gets length 0 and is skipped like an empty
    // one.
    const size_t length = terminator ? static_cast<size_t>(static_cast<const char*>(terminator) - name) : 0;
    if (length == 0) continue;
    // Widened to 64 bits before the subtraction: value 0x1F50 in a segment linked at 0x1000 and
    // loaded at 0x20000 becomes 0x20F50. Symbols of other segments fall outside the range and are
    // dropped next.
    const uint64_t address = uint64_t{value} - vmaddr + segmentStart;
    if (address < segmentStart || address > end) continue;
    sink(context, address, name, length);
  }
  return true;
}

}  // namespace System_StackCrawl
