// Reading one stored file back, by the same rules as the engine's sector
// handlers: which handler the flags choose, how the sector and checksum
// tables are validated, how each sector is deciphered, checked and decoded,
// and the MD5 list behind the stored bytes.
//
// Every size and position from the entry or a table is checked against the
// bytes available before it is used. A sector whose stored length exceeds its
// expected length, and a single-unit file whose stored size exceeds its file
// size, are refused as the engine refuses them when it loads the table.
#include "FixtureDetail.h"

#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include <memory>


namespace KarvelFixtures {

using namespace Detail;

namespace {

// Files above this size are refused rather than decoded into memory.
constexpr uint64_t kLargestFile = uint64_t{1} << 30;



// The stored bytes of one file, bounds-checked against the archive.
struct Source {
  const uint8_t* archive;
  uint64_t available;
  uint64_t base;  // the file's data position

  bool Has(uint64_t offset, uint64_t length) const {
    return base <= available && offset <= available - base && length <= available - base - offset;
  }
  const uint8_t* At(uint64_t offset) const { return archive + base + offset; }
};

// Decodes one sector of exactly `expected` bytes and appends it to `out`, as
// the handler's transform does: decipher, check, decode. The output grows
// only by sectors that decoded, so a forged file size costs nothing until
// sectors back it.
std::string DecodeSector(Bytes stored, uint32_t expected, uint32_t flags, bool encrypted, uint32_t key,
                         uint32_t checksum, Bytes& out) {
  if (encrypted) System_KVLEncrypt::Decrypt(stored.data(), static_cast<uint32_t>(stored.size()), key);
  if (checksum && SectorChecksum(stored.data(), stored.size()) != checksum) return "checksum mismatch";
  if (stored.size() == expected) {
    Append(out, stored);
    return {};
  }
  const std::unique_ptr<uint8_t[]> decoded(new uint8_t[expected]);
  uint32_t produced = expected;
  const bool typed = (flags & kSectoredMask) == kFlagCompressed;
  const bool ok =
      typed ? System_SComp::Decompress(decoded.get(), &produced, stored.data(), static_cast<uint32_t>(stored.size()))
            : System_SComp::PkwareDecompress(decoded.get(), &produced, stored.data(),
                                             static_cast<uint32_t>(stored.size()));
  if (!ok) return typed ? "does not decompress" : "does not explode";
  if (produced != expected) return Format("decodes to %u bytes, not %u", produced, expected);
  out.insert(out.end(), decoded.get(), decoded.get() + expected);
  return {};
}

std::string ReadSectors(const Source& source, const BlockEntry& entry, std::string_view name, uint32_t sectorSize,
                        uint64_t archiveStart, AdjustedKey reading, Bytes& data) {
  const uint64_t fileSize = entry.fileSize;
  const uint64_t storedSize = entry.storedSize;
  const bool encrypted = entry.flags & kEncryptedMask;
  const uint32_t key =
      encrypted ? FileKey(name, entry.flags, entry.position, archiveStart, fileSize, reading) : 0;

  if (entry.flags & kFlagSingleUnit) {
    if (storedSize > fileSize)
      return Format("single unit stored in %llu bytes, more than its %llu", ULL(storedSize), ULL(fileSize));
    if (!source.Has(0, storedSize)) return "stored bytes beyond the archive";
    const Bytes stored(source.At(0), source.At(storedSize));
    const std::string error =
        DecodeSector(stored, static_cast<uint32_t>(fileSize), entry.flags, encrypted, key, 0, data);
    return error.empty() ? error : "single unit: " + error;
  }

  if (!sectorSize) return "sector size 0";
  const uint64_t n64 = (fileSize - 1) / sectorSize + 1;
  // Each sector takes at least one stored byte.
  if (n64 > storedSize) return Format("%llu sectors cannot fit in %llu stored bytes", ULL(n64), ULL(storedSize));
  const uint32_t n = static_cast<uint32_t>(n64);
  if (!source.Has(0, 4 * (n64 + 2))) return "sector table beyond the archive";

  // The table is read as n + 2 entries; an older table of n + 1 entries is
  // told apart by its first entry. So 4 bytes behind an old table are read
  // too: an old-table file that ends its archive file cannot be read.
  Bytes tableBytes(source.At(0), source.At(4 * (n64 + 2)));
  if (encrypted) System_KVLEncrypt::Decrypt(tableBytes.data(), static_cast<uint32_t>(tableBytes.size()), key - 1);
  std::vector<uint32_t> table(n + 2);
  for (uint32_t i = 0; i < n + 2; ++i) table[i] = Get32(tableBytes.data() + 4 * i);
  for (uint32_t i = 1; i <= n; ++i) {
    if (table[i] <= table[i - 1])
      return Format("sector table entry %u (%u) not above entry %u (%u)", i, table[i], i - 1, table[i - 1]);
    if (storedSize < (uint64_t{1} << 32) && table[i] > storedSize)
      return Format("sector table entry %u (%u) beyond the stored size %llu", i, table[i], ULL(storedSize));
  }

  // "entry 0 - 4(n + 1) < 4" is taken in signed arithmetic: an entry 0
  // below an old table's size is no room for a checksum table, where the
  // unsigned difference would wrap and claim one.
  std::vector<uint32_t> checksums;
  const bool roomForChecksums = int64_t{table[0]} - 4 * (int64_t{n} + 1) >= 4;
  if (roomForChecksums && table[n + 1] != table[n]) {
    const uint64_t length = uint64_t{table[n + 1]} - table[n];
    if (table[n + 1] < table[n] || length > 4 * n64)
      return Format("checksum table of %llu bytes for %u sectors", ULL(length), n);
    if (!source.Has(table[n], length)) return "checksum table beyond the archive";
    Bytes plain(4 * n64);
    uint32_t produced = static_cast<uint32_t>(plain.size());
    if (!System_SComp::Decompress(plain.data(), &produced, source.At(table[n]), static_cast<uint32_t>(length)) ||
        produced != plain.size())
      return "checksum table does not decompress to 4 bytes a sector";
    checksums.resize(n);
    for (uint32_t i = 0; i < n; ++i) checksums[i] = Get32(plain.data() + 4 * i);
  }

  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t from = uint64_t{i} * sectorSize;
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(sectorSize, fileSize - from));
    const uint32_t length = table[i + 1] - table[i];
    if (length > expected) return Format("sector %u stored in %u bytes, more than its %u", i, length, expected);
    if (!source.Has(table[i], length)) return Format("sector %u beyond the archive", i);
    const Bytes stored(source.At(table[i]), source.At(table[i]) + length);
    const std::string error =
        DecodeSector(stored, expected, entry.flags, encrypted, key + i, checksums.empty() ? 0 : checksums[i], data);
    if (!error.empty()) return Format("sector %u: ", i) + error;
  }
  return {};
}

}  // namespace

StoredRead ReadStored(const uint8_t* archive, uint64_t available, const BlockEntry& entry, std::string_view name,
                      uint32_t sectorSize, uint64_t archiveStart, uint32_t md5ChunkSize, AdjustedKey reading) {
  StoredRead out;
  const Source source{archive, available, entry.position};
  if (!(entry.flags & kFlagExists)) {
    out.error = "entry holds no file";
    return out;
  }
  if (entry.flags & kFlagDeleteMarker) return out;

  // What the open refuses before any byte is read.
  const bool sectored = entry.flags & kSectoredMask;
  if (entry.fileSize > kLargestFile) {
    out.error = Format("file of %llu bytes is too large to check", ULL(entry.fileSize));
    return out;
  }
  if (!sectored && !(entry.flags & kStoredFormMask) && entry.storedSize != entry.fileSize) {
    out.error = Format("stored plain in %llu bytes for a file of %llu", ULL(entry.storedSize), ULL(entry.fileSize));
    return out;
  }
  if (entry.fileSize == 0) return out;  // nothing is read, no table is loaded

  // The MD5 list is checked first: the engine verifies stored bytes before
  // they reach the sector handler.
  const uint64_t covered = entry.storedSize ? entry.storedSize : entry.fileSize;
  if (md5ChunkSize) {
    const uint64_t chunks = (covered - 1) / md5ChunkSize + 1;
    if (!source.Has(0, covered + 16 * chunks)) {
      out.error = "MD5 list beyond the archive";
      return out;
    }
    const Bytes expected = Md5List(source.At(0), covered, md5ChunkSize);
    for (uint64_t i = 0; i < chunks; ++i) {
      if (std::memcmp(expected.data() + 16 * i, source.At(covered + 16 * i), 16) != 0) {
        out.error = Format("MD5 of chunk %llu does not match", ULL(i));
        return out;
      }
    }
  }

  if (sectored) {
    out.error = ReadSectors(source, entry, name, sectorSize, archiveStart, reading, out.data);
    if (!out.error.empty()) out.data.clear();
  } else {
    const uint64_t length = std::min(entry.storedSize, entry.fileSize);
    if (source.Has(0, length))
      out.data.assign(source.At(0), source.At(length));
    else
      out.error = "stored bytes beyond the archive";
  }
  return out;
}

}  // namespace KarvelFixtures
