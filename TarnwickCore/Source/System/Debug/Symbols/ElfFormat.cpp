// The function symbols of 64-bit little-endian ELF files.
#include "System/Debug/Symbols/ImageFormats.h"

#include <elf.h>

#include <cstring>
#include <initializer_list>

namespace System_StackCrawl {

namespace {

// Whether [offset, offset + length) lies in the data.
bool Fits(size_t size, uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; }

// Copies the structure out instead of casting the pointer, because offsets taken from a file need
// not be aligned. On a failed bounds check `value` stays untouched.
template <class T>
bool Read(const uint8_t* data, size_t size, uint64_t offset, T& value) {
  if (!Fits(size, offset, sizeof(T))) return false;
  std::memcpy(&value, data + offset, sizeof(T));
  return true;
}

}  // namespace

// The result is wider than the 16-bit e_machine so that -1 can't equal a real machine number;
// `ReadElfFunctions` relies on this to reject bad files with a single comparison.
int32_t ElfMachine(const uint8_t* data, size_t size) {
  Elf64_Ehdr header;
  if (!Read(data, size, 0, header)) return -1;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB)
    return -1;
  return header.e_machine;
}

bool ReadElfFunctions(const uint8_t* data, size_t size, uint16_t machine, uint32_t segmentIndex, uint64_t segmentStart,
                      SymbolSink sink, void* context, uint64_t* segmentEnd) {
  if (ElfMachine(data, size) != machine) return false;
  Elf64_Ehdr header;
  // Can't fail: `ElfMachine` has just read the same bytes.
  Read(data, size, 0, header);

  // The load segment: where the symbols' addresses are relative to.
  if (header.e_phentsize < sizeof(Elf64_Phdr)) return false;
  bool found = false;
  Elf64_Phdr segment{};
  uint32_t loads = 0;
  for (uint32_t i = 0; i < header.e_phnum && !found; ++i) {
    Elf64_Phdr program;
    // Steps by the file's own entry size, which may be larger than the structure but, by the test
    // above, not smaller.
    if (!Read(data, size, header.e_phoff + uint64_t{i} * header.e_phentsize, program)) return false;
    if (program.p_type != PT_LOAD) continue;
    // Counts load headers only: with the types PHDR, LOAD, NOTE, LOAD, index 1 picks the fourth
    // header.
    if (loads++ == segmentIndex) {
      segment = program;
      found = true;
    }
  }
  if (!found || segment.p_memsz == 0) return false;
  // The last address, inclusive: start 0x7000 and size 0x1000 give 0x7FFF. An empty segment was
  // turned away above, as it would end before its start, and one that wraps past the top of the
  // address space is refused next.
  const uint64_t end = segmentStart + segment.p_memsz - 1;
  if (end < segmentStart) return false;
  if (segmentEnd) *segmentEnd = end;
  // Unsigned wraparound is fine here, as adding the bias to a symbol undoes it. A segment linked
  // at 0x1000 and loaded at 0x51000 has bias 0x50000, so symbol 0x1234 lands at 0x51234.
  const uint64_t bias = segmentStart - segment.p_vaddr;

  // The symbol table, else the dynamic symbols, and the names they use.
  if (header.e_shnum == 0) return true;
  if (header.e_shentsize < sizeof(Elf64_Shdr)) return false;
  auto section = [&](uint32_t index, Elf64_Shdr& out) {
    return index < header.e_shnum && Read(data, size, header.e_shoff + uint64_t{index} * header.e_shentsize, out);
  };
  Elf64_Shdr symbols{};
  bool haveSymbols = false;
  // The whole section table is searched for SHT_SYMTAB before SHT_DYNSYM is tried, because
  // stripped files usually keep only the dynamic symbols.
  for (uint32_t type : {uint32_t{SHT_SYMTAB}, uint32_t{SHT_DYNSYM}}) {
    for (uint32_t i = 0; i < header.e_shnum && !haveSymbols; ++i) {
      Elf64_Shdr candidate;
      if (section(i, candidate) && candidate.sh_type == type) {
        symbols = candidate;
        haveSymbols = true;
      }
    }
    if (haveSymbols) break;
  }
  if (!haveSymbols) return true;
  Elf64_Shdr strings;
  // A symbol table's sh_link is the section index of its string table. From here on unusable
  // tables mean no symbols, not failure, since the segment was found and its end is already
  // stored.
  if (!section(symbols.sh_link, strings) || !Fits(size, strings.sh_offset, strings.sh_size)) return true;
  // The entry size test also keeps the division below from dividing by zero.
  if (symbols.sh_entsize < sizeof(Elf64_Sym) || !Fits(size, symbols.sh_offset, symbols.sh_size)) return true;
  const char* names = reinterpret_cast<const char*>(data + strings.sh_offset);
  const uint64_t count = symbols.sh_size / symbols.sh_entsize;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Sym symbol;
    if (!Read(data, size, symbols.sh_offset + i * symbols.sh_entsize, symbol)) break;
    const unsigned type = ELF64_ST_TYPE(symbol.st_info);
    // Undefined symbols are imports that live in another image. The bound on st_name keeps the
    // length given to memchr above zero.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 ||
        symbol.st_name >= strings.sh_size)
      continue;
    const char* name = names + symbol.st_name;
    const void* terminator = std::memchr(name, '\0', strings.sh_size - symbol.st_name);
    if (!terminator) continue;
    const size_t length = static_cast<size_t>(static_cast<const char*>(terminator) - name);
    const uint64_t address = symbol.st_value + bias;
    // Drops the symbols of the file's other segments.
    if (length == 0 || address < segmentStart || address > end) continue;
    // The name points into the file's data and lasts no longer than that.
    sink(context, address, name, length);
  }
  return true;
}

}  // namespace System_StackCrawl
