// Checking a whole archive file, by the rules the engine's opener and table
// loaders follow: the header search through user data and 512-byte steps,
// the header checks in their order, the classic tables with their MD5s and
// hi-block table, the list file and attributes, every stored file with its
// MD5 list, and the extended tables against the classic ones.
//
// Where the engine only prints a complaint (names the list file lacks or
// that the archive lacks, damaged attributes) the checker records a problem,
// so that a clean result means the archive is exactly what a writer should
// produce. Nothing read from the file sizes an allocation before it has been
// checked against the file's size or a fixed limit.
#include "FixtureDetail.h"

#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Cipher/KeyTable.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace KarvelFixtures {

using namespace Detail;

namespace {

constexpr uint64_t kSearchStep = 512;
constexpr uint64_t kMinimumHeader = 44;  // what the opener needs before it looks
constexpr uint64_t kLargestTable = uint64_t{64} << 20;

// The opener's checks of one candidate header at `at`, in their order. On
// success `h` holds the header with the fields of versions below 3 derived.
std::string ExamineHeader(const Bytes& file, uint64_t at, Header& h, std::vector<std::string>& problems) {
  const uint64_t fileSize = file.size();
  const uint64_t available = fileSize - at;
  h = ParseHeader(file.data() + at, available);
  if (h.version >= 3 && h.headerSize >= kFullHeaderSize) {
    if (available < kFullHeaderSize) return "version-3 header cut short";
    if (Md5(file.data() + at, 192) != h.headerMd5) {
      problems.push_back(Format("header at %llu: MD5 of bytes 0-191 does not match", ULL(at)));
      return "header MD5 mismatch";
    }
  }
  if (h.magic != kArchiveMagic) return "no magic";
  switch (h.version) {
    case 0:
      if (h.headerSize != 32) return "version 0 with a header size other than 32";
      break;
    case 1:
      if (h.headerSize != 44) return "version 1 with a header size other than 44";
      break;
    case 2:
      // A 68-byte header carries the 64-bit size and the extended-table
      // positions, which are ignored like everything from offset 44 on.
      if (h.headerSize != 44 && h.headerSize != 68) return "version 2 with a header size other than 44 or 68";
      h.version = 1;
      break;
    default:
      if (h.headerSize < kFullHeaderSize) return "version 3 with a header below 208 bytes";
      break;
  }
  if (h.version == 0) h.hiBlockPosition = h.hashTablePositionHigh = h.blockTablePositionHigh = 0;
  const uint64_t hashAt = h.HashTablePosition(), blockAt = h.BlockTablePosition(), hiAt = h.hiBlockPosition;
  const uint64_t n = h.hashCount, m = h.blockCount;
  if (h.version < 3) {
    h.md5ChunkSize = 0;
    h.hashTableSize = blockAt - hashAt;
    if (!hiAt) {
      h.blockTableSize = 16 * m;
      h.hiBlockSize = 0;
      h.archiveSize64 = std::min<uint64_t>(blockAt + 16 * m, h.archiveSize32);
    } else {
      h.blockTableSize = hiAt - blockAt;
      h.hiBlockSize = 2 * m;
      h.archiveSize64 = hiAt + 2 * m;
    }
  }
  if (hashAt == 0) return "hash table at 0";
  if (hashAt > fileSize) return "hash table beyond the file";
  if (blockAt < hashAt) return "block table before the hash table";
  if (blockAt > hashAt + 16 * n) return "gap after the hash table";
  if (blockAt > fileSize) return "block table beyond the file";
  if (hiAt != 0 && hiAt < blockAt) return "hi-block table before the block table";
  if (hiAt > blockAt + 16 * m) return "gap after the block table";
  if (hiAt > fileSize || hiAt + 2 * m > fileSize) return "hi-block table beyond the file";
  if (h.version >= 3 && h.archiveSize64 > fileSize) return "archive size beyond the file";
  return {};
}

// The search: user-data headers redirect it, other positions without a valid
// header step on by 512. With `takeLast` the search goes on behind every
// archive found and comes back to the last one at the end of the file.
bool FindArchive(const Bytes& file, const CheckOptions& options, CheckedArchive& out) {
  const uint64_t fileSize = file.size();
  bool takeLast = options.takeLast;
  std::optional<uint64_t> lastFound;
  uint64_t at = 0;
  while (true) {
    if (at + kMinimumHeader > fileSize) {
      if (takeLast && lastFound) {
        at = *lastFound;
        takeLast = false;
        continue;
      }
      out.error = "no archive header";
      return false;
    }
    const uint32_t magic = Get32(file.data() + at);
    bool header = false;
    if (magic == kUserDataMagic) {
      const uint32_t offset = Get32(file.data() + at + 8);
      out.userDataPosition = at + 12;
      out.userDataSize = Get32(file.data() + at + 4);
      // A user-data header pointing at itself would hold the search in
      // place; it counts as a position without a header.
      if (offset != 0) {
        at += offset;
        continue;
      }
      out.problems.push_back(Format("user-data header at %llu points at itself", ULL(at)));
    } else if (magic == kArchiveMagic) {
      Header h;
      header = ExamineHeader(file, at, h, out.problems).empty();
      if (header) {
        lastFound = at;
        out.header = h;
        out.archiveStart = at;
        out.archiveEnd = at + h.archiveSize64;
        if (!takeLast) return true;
        if (!options.noSearch) {
          // An archive of size 0 ends where it starts; the search still
          // moves on.
          at = std::max(RoundUp(out.archiveEnd, kSearchStep), at + kSearchStep);
          continue;
        }
        header = false;  // both flags: the position counts as one without a header
      }
    }
    if (options.noSearch) {
      out.error = "no archive header at the start";
      return false;
    }
    at += kSearchStep;
  }
}

// One classic table: read, verify, decrypt, decompress when stored smaller.
std::string LoadTable(const Bytes& file, const CheckedArchive& a, uint64_t position, uint64_t stored, uint64_t full,
                      uint32_t key, const Digest& expected, Bytes& table, bool* compressed) {
  if (full > kLargestTable) return "too large to check";
  const uint64_t at = a.archiveStart + position;
  if (at > file.size() || stored > file.size() - at) return "beyond the end of the file";
  if (stored > full) return Format("stored in %llu bytes, more than its %llu", ULL(stored), ULL(full));
  Bytes bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + stored));
  if (a.header.md5ChunkSize > 0 && Md5(bytes.data(), bytes.size()) != expected) return "MD5 does not match";
  System_KVLEncrypt::Decrypt(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
  if (stored == full) {
    table = std::move(bytes);
    return {};
  }
  if (compressed) *compressed = true;
  table.assign(full, 0);
  uint32_t produced = static_cast<uint32_t>(full);
  if (bytes.empty() || !System_SComp::Decompress(table.data(), &produced, bytes.data(), static_cast<uint32_t>(stored)))
    return "does not decompress";
  // The loader gives the decoder the full size as room and does not say that
  // it must be filled; a table that decodes short is refused here.
  if (produced != full) return Format("decompresses to %u bytes, not %llu", produced, ULL(full));
  return {};
}

std::string LoadClassicTables(const Bytes& file, CheckedArchive& a) {
  const Header& h = a.header;
  const uint64_t n = h.hashCount, m = h.blockCount;
  if (!n || !m) return "hash or block count 0";
  // The probe masks with n - 1. Whether a count that is no power of two
  // fails the header (the search goes on) or the tables (an empty archive)
  // is not settled; the checker fails the tables.
  if (n & (n - 1)) return Format("hash count %llu is not a power of two", ULL(n));

  Bytes bytes;
  const uint64_t hashAt = h.HashTablePosition(), blockAt = h.BlockTablePosition();
  std::string error = LoadTable(file, a, hashAt, static_cast<uint32_t>(blockAt - hashAt), 16 * n,
                                System_KVLEncrypt::kHashTableKey, h.hashTableMd5, bytes, &a.tablesCompressed);
  if (!error.empty()) return "hash table: " + error;
  a.hashTable.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    HashEntry& e = a.hashTable[i] = GetHashEntry(bytes.data() + 16 * i);
    e.reserved = 0;
    if (e.blockIndex < kHashDeleted && e.blockIndex >= m)
      return Format("hash entry %llu names block %u of %llu", ULL(i), e.blockIndex, ULL(m));
  }

  const uint64_t blockEnd = h.hiBlockPosition ? h.hiBlockPosition : a.archiveEnd - a.archiveStart;
  error = LoadTable(file, a, blockAt, static_cast<uint32_t>(blockEnd - blockAt), 16 * m,
                    System_KVLEncrypt::kBlockTableKey, h.blockTableMd5, bytes, nullptr);
  if (!error.empty()) return "block table: " + error;
  a.blockTable.resize(m);
  for (uint64_t i = 0; i < m; ++i) a.blockTable[i] = GetBlockEntry(bytes.data() + 16 * i);

  if (h.hiBlockPosition) {
    const uint64_t at = a.archiveStart + h.hiBlockPosition;
    if (at > file.size() || 2 * m > file.size() - at) return "hi-block table beyond the end of the file";
    const uint8_t* p = file.data() + at;
    if (h.md5ChunkSize > 0 && Md5(p, 2 * m) != h.hiBlockMd5) return "hi-block table: MD5 does not match";
    for (uint64_t i = 0; i < m; ++i) a.blockTable[i].position += uint64_t{Get16(p + 2 * i)} << 32;
  }
  // As the engine's loader: what an entry stores, MD5 list included, lies
  // in the file.
  const uint64_t available = file.size() - a.archiveStart;
  for (uint64_t i = 0; i < m; ++i) {
    const BlockEntry& b = a.blockTable[i];
    if (b.storedSize == 0) continue;
    const uint64_t chunk = h.md5ChunkSize;
    const uint64_t list = chunk ? 16 * ((b.storedSize - 1) / chunk + 1) : 0;
    if (b.position > available || b.storedSize > available - b.position ||
        list > available - b.position - b.storedSize)
      return Format("block table: block %llu lies beyond the end of the file", ULL(i));
  }
  return {};
}

// "(attributes)" by the engine's size rules; m is the block count.
std::string ParseAttributes(const Bytes& bytes, uint64_t m, Attributes& out) {
  const uint64_t size = bytes.size();
  if (size < 8 || size > 512 * m + 8) return Format("%llu bytes for %llu blocks", ULL(size), ULL(m));
  out.version = Get32(bytes.data());
  out.flags = Get32(bytes.data() + 4);
  const uint32_t flags = out.flags;
  uint64_t expected = (flags & 1 ? 4 * m : 0) + (flags & 2 ? 8 * m : 0) + (flags & 4 ? 16 * m : 0);
  if (flags & 8) expected += size - 8 == expected + (m + 6) / 8 ? (m + 6) / 8 : 4 * m;
  if (expected > size - 8) return Format("body of %llu bytes, %llu expected", ULL(size - 8), ULL(expected));
  if (!(flags & ~0xFu) && expected != size - 8)
    return Format("body of %llu bytes, %llu expected", ULL(size - 8), ULL(expected));
  const uint8_t* p = bytes.data() + 8;
  if (flags & 1)
    for (uint64_t i = 0; i < m; ++i, p += 4) out.crcs.push_back(Get32(p));
  if (flags & 2)
    for (uint64_t i = 0; i < m; ++i, p += 8) out.times.push_back(Get64(p));
  if (flags & 4)
    for (uint64_t i = 0; i < m; ++i, p += 16) {
      Digest d;
      std::memcpy(d.bytes, p, 16);
      out.md5s.push_back(d);
    }
  if (flags & 8 && m > 1)
    for (uint64_t i = 0; i + 1 < m; ++i) out.delta.push_back(p[i / 8] & (0x80 >> (i % 8)));
  return {};
}

// Reads an internal file found by a neutral lookup; false when there is none.
bool ReadInternal(const Bytes& file, CheckedArchive& a, const char* name, Bytes& data, std::string& error) {
  const uint32_t index = a.Lookup(name);
  if (index == kHashEmpty) return false;
  const BlockEntry& entry = a.blockTable[a.hashTable[index].blockIndex];
  if (!(entry.flags & kFlagExists) || (entry.flags & kFlagDeleteMarker)) return false;
  StoredRead read = ReadStored(file.data() + a.archiveStart, file.size() - a.archiveStart, entry, name, a.sectorSize,
                               a.archiveStart, a.header.md5ChunkSize);
  error = read.error;
  data = std::move(read.data);
  return true;
}

// One extended table from its header fields.
std::string LoadExtended(const Bytes& file, const CheckedArchive& a, uint64_t position, uint64_t stored,
                         const Digest& expected, uint32_t magic, uint32_t key, Bytes& data) {
  const uint64_t at = a.archiveStart + position;
  if (at > file.size() || stored > file.size() - at) return "beyond the end of the file";
  if (stored > kLargestTable) return "too large to check";
  const uint8_t* p = file.data() + at;
  const uint32_t chunk = a.header.md5ChunkSize;
  if (Md5(p, stored) != expected) return "MD5 does not match the header's";
  if (chunk) {
    const Bytes list = Md5List(p, stored, chunk);
    if (list.size() > file.size() - at - stored || !std::equal(list.begin(), list.end(), p + stored))
      return "MD5 list missing or wrong";
  }
  return UnwrapExtendedTable(p, stored, magic, key, data);
}

// The sizes a version-3 header records, which the opener does not read but
// a writer must keep: each table's stored size and the 32-bit archive size.
void CheckRecordedSizes(CheckedArchive& a) {
  const Header& h = a.header;
  if (h.version < 3) return;
  const uint64_t hashAt = h.HashTablePosition(), blockAt = h.BlockTablePosition();
  const uint64_t blockEnd = h.hiBlockPosition ? h.hiBlockPosition : h.archiveSize64;
  const struct {
    const char* field;
    uint64_t recorded, actual;
  } sizes[] = {
      {"hash table size", h.hashTableSize, blockAt - hashAt},
      {"block table size", h.blockTableSize, blockEnd - blockAt},
      {"hi-block table size", h.hiBlockSize, h.hiBlockPosition ? 2 * uint64_t{h.blockCount} : 0},
      {"32-bit archive size", h.archiveSize32, h.archiveSize64 & 0xFFFFFFFF},
  };
  for (const auto& s : sizes)
    if (s.recorded != s.actual)
      a.problems.push_back(Format("header: %s %llu, the tables give %llu", s.field, ULL(s.recorded), ULL(s.actual)));
}

void CheckExtended(const Bytes& file, CheckedArchive& a) {
  const Header& h = a.header;
  if (h.version < 3 || (!h.hetPosition && !h.betPosition)) return;
  if (!h.hetPosition || !h.betPosition) {
    a.problems.push_back("only one of the extended tables");
    return;
  }
  Bytes het, bet;
  std::string error = LoadExtended(file, a, h.hetPosition, h.hetSize, h.hetMd5, kHetMagic,
                                   System_KVLEncrypt::kHashTableKey, het);
  if (error.empty()) error = ParseHetData(het.data(), het.size(), a.extended);
  if (!error.empty()) {
    a.problems.push_back("extended hash table: " + error);
    return;
  }
  error = LoadExtended(file, a, h.betPosition, h.betSize, h.betMd5, kBetMagic, System_KVLEncrypt::kBlockTableKey, bet);
  if (error.empty()) error = ParseBetData(bet.data(), bet.size(), a.extended);
  if (!error.empty()) {
    a.problems.push_back("extended block table: " + error);
    return;
  }
  a.extended.present = true;
  if (a.extended.blocks != a.blockTable) a.problems.push_back("extended block table differs from the block table");
  for (const CheckedFile& f : a.files) {
    if (f.name.empty() || a.Lookup(f.name) != f.hashIndex) continue;
    const uint32_t block = a.extended.Lookup(f.name);
    if (block != f.blockIndex)
      a.problems.push_back(Format("\"%s\": block %u through the extended hash table, %u through the hash table",
                                  f.name.c_str(), block, f.blockIndex));
  }
}

}  // namespace

CheckedArchive CheckFile(const std::string& path, const CheckOptions& options) {
  const std::optional<Bytes> bytes = ReadFileBytes(path);
  if (bytes) return Check(*bytes, options);
  CheckedArchive a;
  a.error = "cannot read " + path;
  return a;
}

bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::optional<Bytes> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  Bytes bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

uint32_t CheckedArchive::Lookup(std::string_view name, uint16_t locale, uint8_t platform, bool allowNeutral) const {
  const uint32_t n = static_cast<uint32_t>(hashTable.size());
  if (!n) return kHashEmpty;
  const uint32_t mask = n - 1;
  const uint32_t start = StartSlot(name, n);
  if (hashTable[start].blockIndex == kHashEmpty) return kHashEmpty;
  const HashEntry wanted = HashEntryFor(name, 0);
  uint32_t candidate = kHashEmpty;
  uint32_t i = start;
  do {
    const HashEntry& e = hashTable[i];
    if (e.nameA == wanted.nameA && e.nameB == wanted.nameB && e.blockIndex != kHashDeleted) {
      if (e.locale == locale && e.platform == platform) return i;
      if (allowNeutral && (e.locale == 0 || e.locale == locale) && (e.platform == 0 || e.platform == platform))
        candidate = i;
    }
    i = (i + 1) & mask;
  } while (i != start && hashTable[i].blockIndex != kHashEmpty);
  return candidate;
}

const CheckedFile* CheckedArchive::Find(std::string_view name, uint16_t locale, uint8_t platform) const {
  const uint32_t index = Lookup(name, locale, platform);
  // The files are in hash-table order.
  const auto f = std::lower_bound(files.begin(), files.end(), index,
                                  [](const CheckedFile& file, uint32_t i) { return file.hashIndex < i; });
  if (f == files.end() || f->hashIndex != index) return nullptr;
  return f->block.flags & kFlagExists ? &*f : nullptr;
}

CheckedArchive Check(const Bytes& file, const CheckOptions& options) {
  CheckedArchive a;
  if (!FindArchive(file, options, a)) return a;
  // Five bits of shift allow sector sizes beyond 32 bits, which the sector
  // arithmetic cannot hold; they are refused.
  const uint64_t sectorSize = uint64_t{512} << (a.header.sectorShift & 0x1F);
  if (sectorSize > 0xFFFFFFFF) {
    a.error = Format("sector shift %u", a.header.sectorShift);
    return a;
  }
  a.sectorSize = static_cast<uint32_t>(sectorSize);
  if (const std::string error = LoadClassicTables(file, a); !error.empty()) {
    a.error = error;
    a.hashTable.clear();
    a.blockTable.clear();
    return a;
  }
  const uint64_t m = a.blockTable.size();
  CheckRecordedSizes(a);

  Bytes text;
  std::string error;
  if ((a.hasListFile = ReadInternal(file, a, kListFileName, text, error))) {
    if (!error.empty()) a.problems.push_back(std::string(kListFileName) + ": " + error);
    a.listFile = ParseListFileLines(text);
  }
  Bytes attributeBytes;
  if (ReadInternal(file, a, kAttributesName, attributeBytes, error)) {
    Attributes attributes;
    if (error.empty()) error = ParseAttributes(attributeBytes, m, attributes);
    if (error.empty())
      a.attributes = std::move(attributes);
    else
      a.problems.push_back(std::string(kAttributesName) + ": " + error);
  }

  // Names by their two check hashes.
  std::multimap<std::pair<uint32_t, uint32_t>, std::string> names;
  auto known = [&](const std::string& name) {
    const HashEntry e = HashEntryFor(name, 0);
    const auto key = std::make_pair(e.nameA, e.nameB);
    for (auto [it, last] = names.equal_range(key); it != last; ++it)
      if (it->second == name) return;
    names.emplace(key, name);
  };
  for (const char* internal : {kListFileName, kAttributesName, kSignatureName, kPatchMetadataName}) known(internal);
  for (const std::string& name : a.listFile) known(name);
  for (const std::string& name : options.names) known(name);
  // As the engine matches list-file names: by the two check hashes alone.
  // A second entry of a name for the same language and platform is found by
  // no lookup.
  std::set<std::pair<uint32_t, uint32_t>> inUse;
  std::map<std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>, uint32_t> seen;
  for (uint32_t i = 0; i < a.hashTable.size(); ++i) {
    const HashEntry& e = a.hashTable[i];
    if (e.blockIndex >= kHashDeleted) continue;
    inUse.emplace(e.nameA, e.nameB);
    const auto [first, added] = seen.emplace(std::make_tuple(e.nameA, e.nameB, e.locale, e.platform), i);
    if (!added) a.problems.push_back(Format("hash entries %u and %u carry one name", first->second, i));
  }
  for (const std::string& name : a.listFile) {
    const HashEntry wanted = HashEntryFor(name, 0);
    if (!inUse.count({wanted.nameA, wanted.nameB}))
      a.problems.push_back(Format("list file names \"%s\", which is not in the archive", name.c_str()));
  }

  const uint8_t* archive = file.data() + a.archiveStart;
  const uint64_t available = file.size() - a.archiveStart;
  for (uint32_t i = 0; i < a.hashTable.size(); ++i) {
    const HashEntry& e = a.hashTable[i];
    if (e.blockIndex >= kHashDeleted) continue;
    CheckedFile f;
    f.hashIndex = i;
    f.hash = e;
    f.blockIndex = e.blockIndex;
    f.block = a.blockTable[e.blockIndex];
    const auto match = names.find({e.nameA, e.nameB});
    if (match != names.end()) f.name = match->second;
    if (f.name.empty() && (f.block.flags & kSectoredMask) && (f.block.flags & kEncryptedMask)) {
      f.error = "encrypted, and no known name gives its key";
    } else {
      StoredRead read = ReadStored(archive, available, f.block, f.name, a.sectorSize, a.archiveStart,
                                   a.header.md5ChunkSize, options.adjustedKey);
      f.data = std::move(read.data);
      f.error = std::move(read.error);
    }
    f.crc = Tarnwick::Util::CRC32(f.data.data(), static_cast<uint32_t>(f.data.size()), 0);
    f.md5 = Md5(f.data.data(), f.data.size());
    const std::string label = f.name.empty() ? Format("hash entry %u", i) : "\"" + f.name + "\"";
    if (f.ok() && a.attributes) {
      // A zero attribute value means none was recorded. (What the writer
      // records for its own "(listfile)" depends on its checksum layer's
      // state at commit; the builder records the text's CRC and MD5.)
      const Attributes& at = *a.attributes;
      if (!at.crcs.empty() && at.crcs[f.blockIndex] && at.crcs[f.blockIndex] != f.crc)
        f.error = "CRC differs from its attribute";
      if (!at.md5s.empty() && at.md5s[f.blockIndex] != Digest::k_invalid && at.md5s[f.blockIndex] != f.md5)
        f.error = "MD5 differs from its attribute";
    }
    if (!f.ok()) a.problems.push_back(label + ": " + f.error);
    if (f.name.empty() && a.hasListFile) a.problems.push_back(label + ": the list file does not name it");
    a.files.push_back(std::move(f));
  }
  CheckExtended(file, a);
  return a;
}

}  // namespace KarvelFixtures
