// Mach-O files laid out byte by byte for the section reader's tests, from
// the platform's published layout and independently of the reader.
//
// A `MachSlice` is one thin executable: a header (28 bytes for 32 bits, 32
// for 64), its load commands in order, then the sections' bytes, each at
// the file offset its record names (relative to the slice's start). Words
// are written little-endian, or big-endian for a `swapped` slice, whose
// magic then reads 0xCEFAEDFE / 0xCFFAEDFE on this machine. `Fat` puts
// slices behind a universal header, whose records are always big-endian.
//
// Faults come from knobs: a command's size, the header's command count and
// a section's size can be set to anything, and a finished file can be cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace MachFixture {

using Bytes = std::string;

inline constexpr uint32_t kCpuIntel32 = 7;
inline constexpr uint32_t kCpuIntel64 = 0x01000007;
inline constexpr uint32_t kCpuPowerPC = 18;

struct Section {
  std::string name;     // up to 16 characters; 16 are written unterminated
  std::string segment;  // the segment name in the record
  Bytes data;
  std::optional<uint32_t> size{};  // the size written; default the data's size
};

struct Command {
  uint32_t type = 0;  // 1 a 32-bit segment, 25 a 64-bit one, else opaque
  std::string segmentName{};
  std::vector<Section> sections{};
  Bytes payload{};                 // of an opaque command
  std::optional<uint32_t> size{};  // the size written; default the real one
  std::optional<uint32_t> sectionCount{};  // the count written; default the real one
};

struct MachSlice {
  bool is64 = false;
  bool swapped = false;
  uint32_t cpuType = kCpuIntel32;
  std::vector<Command> commands{};
  std::optional<uint32_t> commandCount{};  // default the real count

  // A segment command of the slice's own width.
  MachSlice& Segment(const std::string& name, std::vector<Section> sections) {
    Command command;
    command.type = is64 ? 25 : 1;
    command.segmentName = name;
    command.sections = std::move(sections);
    commands.push_back(std::move(command));
    return *this;
  }

  Bytes Build() const {
    Writer header(swapped);
    const size_t headerSize = is64 ? 32 : 28;
    // First pass: where every command and every section's data goes.
    size_t commandsSize = 0;
    for (const Command& command : commands) commandsSize += RealSize(command);
    size_t dataAt = (headerSize + commandsSize + 15) & ~size_t{15};
    std::vector<std::vector<size_t>> offsets;
    for (const Command& command : commands) {
      offsets.emplace_back();
      for (const Section& section : command.sections) {
        offsets.back().push_back(dataAt);
        dataAt += (section.data.size() + 15) & ~size_t{15};
      }
    }

    header.Word(is64 ? 0xFEEDFACF : 0xFEEDFACE);
    header.Word(cpuType);
    header.Word(3);  // subtype
    header.Word(2);  // an executable
    header.Word(commandCount.value_or(static_cast<uint32_t>(commands.size())));
    header.Word(static_cast<uint32_t>(commandsSize));
    header.Word(0);  // flags
    if (is64) header.Word(0);  // reserved

    Bytes file = header.bytes;
    for (size_t c = 0; c < commands.size(); ++c) file += CommandBytes(commands[c], offsets[c]);
    file.resize(dataAt, '\0');
    for (size_t c = 0; c < commands.size(); ++c) {
      for (size_t s = 0; s < commands[c].sections.size(); ++s) {
        const Bytes& data = commands[c].sections[s].data;
        file.replace(offsets[c][s], data.size(), data);
      }
    }
    return file;
  }

 private:
  struct Writer {
    explicit Writer(bool bigEndian) : bigEndian(bigEndian) {}
    void Word(uint32_t value) {
      for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        bytes += static_cast<char>((value >> shift) & 0xFF);
      }
    }
    void Long(uint64_t value) {
      if (bigEndian) {
        Word(static_cast<uint32_t>(value >> 32));
        Word(static_cast<uint32_t>(value));
      } else {
        Word(static_cast<uint32_t>(value));
        Word(static_cast<uint32_t>(value >> 32));
      }
    }
    void Name(const std::string& name) {
      Bytes field = name.substr(0, 16);
      field.resize(16, '\0');
      bytes += field;
    }
    bool bigEndian;
    Bytes bytes;
  };

  bool IsSegment(const Command& command) const { return command.type == 1 || command.type == 25; }

  size_t RealSize(const Command& command) const {
    if (!IsSegment(command)) return 8 + command.payload.size();
    const bool wide = command.type == 25;
    return 8 + (wide ? 64 : 48) + command.sections.size() * (wide ? 80 : 68);
  }

  Bytes CommandBytes(const Command& command, const std::vector<size_t>& offsets) const {
    Writer out(swapped);
    out.Word(command.type);
    out.Word(command.size.value_or(static_cast<uint32_t>(RealSize(command))));
    if (!IsSegment(command)) return out.bytes + command.payload;
    const bool wide = command.type == 25;
    out.Name(command.segmentName);
    if (wide) {
      out.Long(0x1000);  // address
      out.Long(0x1000);  // memory size
      out.Long(0);       // file offset
      out.Long(0);       // file size
    } else {
      out.Word(0x1000);
      out.Word(0x1000);
      out.Word(0);
      out.Word(0);
    }
    out.Word(7);  // maximum protection
    out.Word(5);  // initial protection
    out.Word(command.sectionCount.value_or(static_cast<uint32_t>(command.sections.size())));
    out.Word(0);  // flags
    for (size_t s = 0; s < command.sections.size(); ++s) {
      const Section& section = command.sections[s];
      const uint32_t size = section.size.value_or(static_cast<uint32_t>(section.data.size()));
      out.Name(section.name);
      out.Name(section.segment);
      if (wide) {
        out.Long(0x2000);
        out.Long(size);
      } else {
        out.Word(0x2000);
        out.Word(size);
      }
      out.Word(static_cast<uint32_t>(offsets[s]));
      for (int rest = 0; rest < (wide ? 7 : 6); ++rest) out.Word(0);  // align, relocations, flags, reserved
    }
    return out.bytes;
  }
};

// A universal file of the slices (CPU type, bytes), each at a multiple of
// 4096.
inline Bytes Fat(const std::vector<std::pair<uint32_t, Bytes>>& slices) {
  const auto bigEndian = [](Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  };
  Bytes file;
  bigEndian(file, 0xCAFEBABE);
  bigEndian(file, static_cast<uint32_t>(slices.size()));
  size_t at = 4096;
  std::vector<size_t> places;
  for (const auto& [cpu, slice] : slices) {
    places.push_back(at);
    bigEndian(file, cpu);
    bigEndian(file, 3);
    bigEndian(file, static_cast<uint32_t>(at));
    bigEndian(file, static_cast<uint32_t>(slice.size()));
    bigEndian(file, 12);
    at += (slice.size() + 4095) & ~size_t{4095};
  }
  for (size_t i = 0; i < slices.size(); ++i) {
    file.resize(places[i], '\0');
    file += slices[i].second;
  }
  return file;
}

}  // namespace MachFixture
