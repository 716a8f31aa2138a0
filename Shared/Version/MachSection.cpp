// The Mach-O section reader.
//
// Two small reader families do the walking: a header reader per header
// width, which runs through the load commands of a slice, and a segment
// reader per segment width, which looks through one segment command's
// section records. Both read through `MachFile`, which knows the file's size
// and byte order (`Swapper`): nothing is read, and nothing allocated, that
// does not lie inside the file.
#include "Version/MachSection.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace Version {

namespace {

std::atomic<DiagnosticSink> s_sink{nullptr};

void Diagnose(const char* message) {
  if (DiagnosticSink sink = s_sink.load(std::memory_order_acquire)) {
    sink(message);
  } else {
    std::fputs(message, stderr);
  }
}

constexpr uint32_t kFatMagicSwapped = 0xBEBAFECA;  // 0xCAFEBABE stored big-endian, read little-endian
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kMagic32Swapped = 0xCEFAEDFE;
constexpr uint32_t kMagic64Swapped = 0xCFFAEDFE;
constexpr uint32_t kCpuTypeIntel32 = 7;
constexpr uint32_t kSegmentCommand32 = 1;
constexpr uint32_t kSegmentCommand64 = 25;
constexpr uint32_t kCommandTypeMask = 0x7FFFFFFF;  // the top bit ("required") is ignored
constexpr size_t kFatHeaderSize = 8;
constexpr size_t kFatArchSize = 20;
constexpr size_t kCommandHeadSize = 8;
constexpr size_t kNameSize = 16;

uint32_t Swap(uint32_t value) { return __builtin_bswap32(value); }
uint64_t Swap(uint64_t value) { return __builtin_bswap64(value); }

template <class T>
T Load(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

uint32_t LoadBigEndian(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// A name field of 16 bytes (not always terminated) against a wanted name,
// over at most 16 characters.
bool NameMatches(const uint8_t* field, const char* wanted) {
  char name[kNameSize + 1] = {};
  std::memcpy(name, field, kNameSize);
  return std::strncmp(name, wanted, kNameSize) == 0;
}

// The open file with its size and byte order.
class MachFile {
 public:
  MachFile(FILE* file, int64_t size) : m_file(file), m_size(size) {}

  // Exactly `count` bytes at `offset`; false when they are not all in the file.
  bool ReadAt(int64_t offset, void* buffer, size_t count) const {
    if (offset < 0 || offset > m_size || static_cast<uint64_t>(m_size - offset) < count) return false;
    return fseeko(m_file, offset, SEEK_SET) == 0 && std::fread(buffer, 1, count, m_file) == count;
  }
  int64_t Size() const { return m_size; }

  // The file's byte order is the opposite of the machine's.
  bool Swapper = false;
  template <class T>
  T Word(const uint8_t* bytes) const {
    const T value = Load<T>(bytes);
    return Swapper ? Swap(value) : value;
  }

 private:
  FILE* m_file;
  int64_t m_size;
};

// What a search looks for and what it found.
struct Search {
  const char* segment;
  const char* section;
  int64_t sliceOffset;
  int64_t offset = 0;
  uint32_t size = 0;
};

enum class Outcome { Found, NotHere, Failed };

// ---- Segment readers --------------------------------------------------------

class SegmentParser {
 public:
  virtual ~SegmentParser() = default;
  // Looks through the segment command that starts at `command`.
  virtual Outcome Parse(const MachFile& file, int64_t command, Search& search) const = 0;
};

// The segment command after its head (`kRest` bytes, the section count at
// `kCountAt`) and its section records (`kSectionSize` bytes: two names, the
// address, the size, whose low 32 bits are used, and the file offset).
template <bool k64>
class SegmentParserTemplate final : public SegmentParser {
  static constexpr size_t kRest = k64 ? 64 : 48;
  static constexpr size_t kCountAt = k64 ? 56 : 40;
  static constexpr size_t kSectionSize = k64 ? 80 : 68;
  static constexpr size_t kSizeAt = k64 ? 40 : 36;
  static constexpr size_t kOffsetAt = k64 ? 48 : 40;

 public:
  Outcome Parse(const MachFile& file, int64_t command, Search& search) const override {
    uint8_t segment[kRest];
    if (!file.ReadAt(command + static_cast<int64_t>(kCommandHeadSize), segment, sizeof segment)) {
      Diagnose("Unable to read segment header\n");
      return Outcome::Failed;
    }
    if (!NameMatches(segment, search.segment)) return Outcome::NotHere;
    const uint32_t count = file.Word<uint32_t>(segment + kCountAt);
    int64_t at = command + static_cast<int64_t>(kCommandHeadSize + kRest);
    for (uint32_t i = 0; i < count; ++i, at += static_cast<int64_t>(kSectionSize)) {
      uint8_t section[kSectionSize];
      if (!file.ReadAt(at, section, sizeof section)) {
        Diagnose("Unable to read section header\n");
        return Outcome::Failed;
      }
      if (!NameMatches(section, search.section) || !NameMatches(section + kNameSize, search.segment)) continue;
      if constexpr (k64) {
        search.size = static_cast<uint32_t>(file.Word<uint64_t>(section + kSizeAt));
      } else {
        search.size = file.Word<uint32_t>(section + kSizeAt);
      }
      search.offset = search.sliceOffset + file.Word<uint32_t>(section + kOffsetAt);
      return Outcome::Found;
    }
    return Outcome::NotHere;
  }
};

// ---- Header readers ---------------------------------------------------------

class HeaderParser {
 public:
  virtual ~HeaderParser() = default;
  // Runs through the load commands of the slice at `search.sliceOffset`.
  virtual bool Parse(const MachFile& file, Search& search) const = 0;
};

template <bool k64>
class HeaderParserTemplate final : public HeaderParser {
  static constexpr size_t kHeaderSize = k64 ? 32 : 28;
  static constexpr size_t kCommandCountAt = 16;

 public:
  bool Parse(const MachFile& file, Search& search) const override {
    uint8_t header[kHeaderSize];
    if (!file.ReadAt(search.sliceOffset, header, sizeof header)) {
      Diagnose("Unable to read Mach header\n");
      return false;
    }
    static const SegmentParserTemplate<false> segment32;
    static const SegmentParserTemplate<true> segment64;
    const uint32_t commands = file.Word<uint32_t>(header + kCommandCountAt);
    int64_t at = search.sliceOffset + static_cast<int64_t>(kHeaderSize);
    for (uint32_t i = 0; i < commands; ++i) {
      uint8_t head[kCommandHeadSize];
      const uint32_t size = file.ReadAt(at, head, sizeof head) ? file.Word<uint32_t>(head + 4) : 0;
      // A command shorter than its own head would never move the walk on.
      if (size < kCommandHeadSize) {
        Diagnose("Unable to read command header\n");
        return false;
      }
      const uint32_t type = file.Word<uint32_t>(head) & kCommandTypeMask;
      const SegmentParser* reader = type == kSegmentCommand32   ? static_cast<const SegmentParser*>(&segment32)
                                    : type == kSegmentCommand64 ? &segment64
                                                                : nullptr;
      if (reader) {
        const Outcome outcome = reader->Parse(file, at, search);
        if (outcome == Outcome::Found) return true;
        if (outcome == Outcome::Failed) return false;
      }
      at += size;
    }
    Diagnose(Tarnwick::String::QuickFormat<1024>("Couldn't find requested segment/section %s/%s\n", search.segment,
                                                 search.section));
    return false;
  }
};

// The slice of a universal file to read: its offset; false after a message
// when the universal header or its records cannot be read.
bool ChooseSlice(const MachFile& file, int64_t& sliceOffset) {
  uint8_t header[kFatHeaderSize];
  if (!file.ReadAt(0, header, sizeof header)) {
    Diagnose("Unable to read universal binary header\n");
    return false;
  }
  const uint32_t count = LoadBigEndian(header + 4);
  if (count == 0) {
    Diagnose("Universal binary has no architectures\n");
    return false;
  }
  // The records must fit the file before they size anything.
  if (count > static_cast<uint64_t>(file.Size() - static_cast<int64_t>(kFatHeaderSize)) / kFatArchSize) {
    Diagnose("Unable to read fat architecture headers\n");
    return false;
  }
  std::vector<uint8_t> records(size_t{count} * kFatArchSize);
  if (!file.ReadAt(kFatHeaderSize, records.data(), records.size())) {
    Diagnose("Unable to read fat architecture headers\n");
    return false;
  }
  size_t chosen = 0;
  for (size_t i = 0; i < count; ++i) {
    if (LoadBigEndian(&records[i * kFatArchSize]) == kCpuTypeIntel32) chosen = i;
  }
  sliceOffset = LoadBigEndian(&records[chosen * kFatArchSize + 8]);
  return true;
}

int64_t FileSize(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
}

}  // namespace

void SetMachDiagnosticSink(DiagnosticSink sink) { s_sink.store(sink, std::memory_order_release); }

bool FindMachSection(FILE* file, const char* segment, const char* section, int64_t& offset, uint32_t& size) {
  if (!file || !segment || !section) return false;
  MachFile mach(file, FileSize(file));
  uint8_t magic[4];
  if (mach.Size() < 0 || !mach.ReadAt(0, magic, sizeof magic)) {
    Diagnose("Unable to read Mach magic value\n");
    return false;
  }
  Search search{segment, section, 0};
  if (Load<uint32_t>(magic) == kFatMagicSwapped && !ChooseSlice(mach, search.sliceOffset)) return false;
  if (search.sliceOffset != 0 && !mach.ReadAt(search.sliceOffset, magic, sizeof magic)) {
    Diagnose("Unable to read Mach magic\n");
    return false;
  }
  static const HeaderParserTemplate<false> header32;
  static const HeaderParserTemplate<true> header64;
  const HeaderParser* reader = nullptr;
  switch (Load<uint32_t>(magic)) {
    case kMagic32: reader = &header32; break;
    case kMagic64: reader = &header64; break;
    case kMagic32Swapped: reader = &header32; mach.Swapper = true; break;
    case kMagic64Swapped: reader = &header64; mach.Swapper = true; break;
    default: return false;
  }
  if (!reader->Parse(mach, search)) return false;
  offset = search.offset;
  size = search.size;
  return true;
}

bool ReadMachSection(Tarnwick::string& out, FILE* file, const char* segment, const char* section) {
  int64_t offset = 0;
  uint32_t size = 0;
  if (!FindMachSection(file, segment, section, offset, size)) return false;
  const MachFile mach(file, FileSize(file));
  // The size comes from the file: it must fit the file before it sizes the
  // buffer.
  if (mach.Size() < 0 || offset > mach.Size() || size > static_cast<uint64_t>(mach.Size() - offset)) return false;
  std::vector<char> data(size);
  if (size && !mach.ReadAt(offset, data.data(), size)) return false;
  const void* firstNul = size ? std::memchr(data.data(), '\0', size) : nullptr;
  const size_t length = firstNul ? static_cast<size_t>(static_cast<const char*>(firstNul) - data.data()) : size;
  out.append(data.data(), length);
  return true;
}

}  // namespace Version
