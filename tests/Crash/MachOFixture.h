// Mach-O files built byte by byte, for the symbol readers' tests and fuzz
// corpus: a 32-bit header, segment commands, a symbol table and its names,
// in either byte order, alone or inside a fat file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace CrashTests {

struct MachOSymbol {
  std::string name;  // "" writes string index 0
  uint8_t type;      // 0x24 function stab, 0x0E/0x0F defined in a section, 0x01 undefined
  uint32_t value;
};

struct MachOSegment {
  std::string name;
  uint32_t vmaddr;
  uint32_t vmsize;
};

struct MachOImage {
  int32_t cpuType = 7;
  int32_t cpuSubtype = 3;
  bool bigEndian = false;
  bool withSymtab = true;
  std::vector<MachOSegment> segments;
  std::vector<MachOSymbol> symbols;
};

class Bytes {
 public:
  explicit Bytes(bool bigEndian) : m_big(bigEndian) {}
  void Word(uint32_t value) {
    for (int i = 0; i < 4; ++i) m_data.push_back(static_cast<uint8_t>(value >> (m_big ? 24 - 8 * i : 8 * i)));
  }
  void Half(uint16_t value) {
    for (int i = 0; i < 2; ++i) m_data.push_back(static_cast<uint8_t>(value >> (m_big ? 8 - 8 * i : 8 * i)));
  }
  void Byte(uint8_t value) { m_data.push_back(value); }
  void Name16(const std::string& name) {
    for (size_t i = 0; i < 16; ++i) m_data.push_back(i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  }
  void Append(const std::vector<uint8_t>& more) { m_data.insert(m_data.end(), more.begin(), more.end()); }
  void PadTo(size_t size) {
    if (m_data.size() < size) m_data.resize(size, 0);
  }
  size_t size() const { return m_data.size(); }
  const std::vector<uint8_t>& data() const { return m_data; }

 private:
  bool m_big;
  std::vector<uint8_t> m_data;
};

// The whole file: header, commands, symbols, names, padded to 4096 bytes so
// that it passes as an image file.
inline std::vector<uint8_t> BuildMachO(const MachOImage& image) {
  const uint32_t commandCount = static_cast<uint32_t>(image.segments.size()) + (image.withSymtab ? 1 : 0);
  const uint32_t commandsSize = static_cast<uint32_t>(image.segments.size() * 56 + (image.withSymtab ? 24 : 0));
  const uint32_t symoff = 28 + commandsSize;
  const uint32_t stroff = symoff + static_cast<uint32_t>(image.symbols.size() * 12);
  std::string names(1, '\0');
  std::vector<uint32_t> indices;
  for (const MachOSymbol& symbol : image.symbols) {
    indices.push_back(symbol.name.empty() ? 0 : static_cast<uint32_t>(names.size()));
    if (!symbol.name.empty()) names += symbol.name + '\0';
  }
  Bytes out(image.bigEndian);
  out.Word(0xFEEDFACE);
  out.Word(static_cast<uint32_t>(image.cpuType));
  out.Word(static_cast<uint32_t>(image.cpuSubtype));
  out.Word(2);  // executable
  out.Word(commandCount);
  out.Word(commandsSize);
  out.Word(0);
  for (const MachOSegment& segment : image.segments) {
    out.Word(1);
    out.Word(56);
    out.Name16(segment.name);
    out.Word(segment.vmaddr);
    out.Word(segment.vmsize);
    for (int i = 0; i < 6; ++i) out.Word(0);
  }
  if (image.withSymtab) {
    out.Word(2);
    out.Word(24);
    out.Word(symoff);
    out.Word(static_cast<uint32_t>(image.symbols.size()));
    out.Word(stroff);
    out.Word(static_cast<uint32_t>(names.size()));
  }
  for (size_t i = 0; i < image.symbols.size(); ++i) {
    out.Word(indices[i]);
    out.Byte(image.symbols[i].type);
    out.Byte(1);
    out.Half(0);
    out.Word(image.symbols[i].value);
  }
  for (char c : names) out.Byte(static_cast<uint8_t>(c));
  out.PadTo(4096);
  return out.data();
}

struct FatSlice {
  int32_t cpuType;
  int32_t cpuSubtype;
  std::vector<uint8_t> image;
};

// A fat file of the slices, its header in the given byte order.
inline std::vector<uint8_t> BuildFat(const std::vector<FatSlice>& slices, bool bigEndian) {
  Bytes out(bigEndian);
  out.Word(0xCAFEBABE);
  out.Word(static_cast<uint32_t>(slices.size()));
  uint32_t at = 4096;
  for (const FatSlice& slice : slices) {
    out.Word(static_cast<uint32_t>(slice.cpuType));
    out.Word(static_cast<uint32_t>(slice.cpuSubtype));
    out.Word(at);
    out.Word(static_cast<uint32_t>(slice.image.size()));
    out.Word(12);
    at += static_cast<uint32_t>((slice.image.size() + 4095) / 4096 * 4096);
  }
  for (const FatSlice& slice : slices) {
    out.PadTo((out.size() + 4095) / 4096 * 4096);
    out.Append(slice.image);
  }
  return out.data();
}

}  // namespace CrashTests
