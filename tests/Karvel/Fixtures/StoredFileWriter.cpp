// Laying out one stored file: plain bytes, one sector, or sectors behind a
// sector table with an optional checksum table, each sector coded,
// checksummed and encrypted as its block flags say, and the MD5 list behind.
//
// Order of the work on a sector, which a reader undoes from the end: code it
// (or keep it plain when coding does not shrink it), take its checksum over
// the coded bytes, encrypt its whole words with key + i.
#include "FixtureDetail.h"

#include "Karvel/Codecs/ImplodeWriter.h"

#include "Packages/Karvel/Cipher/Cipher.h"

namespace KarvelFixtures {

using namespace Detail;

namespace {

using namespace Tarnwick::Karvel;

// A sector's stored bytes and whether its coding lacks a check of its own.
struct CodedSector {
  Bytes bytes;
  bool wantsChecksum = true;
};

// A sector is stored plain whenever coding does not make it shorter: a
// reader takes a sector as long as its expected length to be plain.
CodedSector CodeSector(const uint8_t* src, uint32_t length, SectorCoding coding, const StoreOptions& options) {
  CodedSector out;
  out.bytes.assign(src, src + length);
  switch (coding) {
    case SectorCoding::Auto:  // resolved by the caller
    case SectorCoding::Stored:
      break;
    case SectorCoding::Candidates:
      out.bytes = CompressBlock(src, length, options.compression, &out.wantsChecksum);
      break;
    case SectorCoding::Implode:
    case SectorCoding::TypedImplode: {
      const Bytes imploded = KarvelTest::Implode(Bytes(src, src + length), options.implodeLiteralMode,
                                                 options.implodeDictionaryBits);
      const size_t typeByte = coding == SectorCoding::TypedImplode ? 1 : 0;
      if (imploded.size() + typeByte < length) {
        out.bytes.clear();
        if (typeByte) out.bytes.push_back(kTypeImplode);
        Append(out.bytes, imploded);
      }
      break;
    }
  }
  return out;
}

SectorCoding ResolveCoding(SectorCoding coding, uint32_t flags) {
  if (coding != SectorCoding::Auto) return coding;
  return (flags & kSectoredMask) == kFlagCompressed ? SectorCoding::Candidates : SectorCoding::Implode;
}

void EncryptWords(Bytes& bytes, uint32_t key) {
  System_KVLEncrypt::Encrypt(bytes.data(), static_cast<uint32_t>(bytes.size()), key);
}

}  // namespace

uint32_t FileKey(std::string_view name, uint32_t flags, uint64_t dataPosition, uint64_t archiveStart,
                 uint64_t fileSize, AdjustedKey reading) {
  const size_t slash = name.find_last_of("\\/");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  uint32_t key = NameHash(last, System_KVLEncrypt::HashType::FileKey);
  if (flags & kFlagAdjustedKey) {
    const uint64_t position = reading == AdjustedKey::ArchiveRelative ? dataPosition : dataPosition - archiveStart;
    key = (key + static_cast<uint32_t>(position)) ^ static_cast<uint32_t>(fileSize);
  }
  return key;
}

uint32_t SectorChecksum(const uint8_t* data, size_t length) {
  const uint32_t sum = Tarnwick::Util::Adler32(data, static_cast<uint32_t>(length), 0);
  return sum ? sum : 0xFFFFFFFF;
}

Bytes Md5List(const uint8_t* data, size_t length, uint32_t chunkSize) {
  Bytes list;
  if (!chunkSize) return list;
  for (size_t at = 0; at < length; at += chunkSize) {
    const Digest d = Md5(data + at, std::min<size_t>(chunkSize, length - at));
    list.insert(list.end(), d.bytes, d.bytes + 16);
  }
  return list;
}

StoredFile StoreFile(std::string_view name, const Bytes& data, uint32_t flags, const StoreOptions& options,
                     const FileContext& context) {
  StoredFile out;
  const uint64_t fileSize = data.size();
  const bool sectored = flags & kSectoredMask;
  const bool encrypted = sectored && (flags & kEncryptedMask);
  const SectorCoding coding = ResolveCoding(options.coding, flags);
  if (encrypted)
    out.key = options.key.value_or(
        FileKey(name, flags, context.dataPosition, context.archiveStart, fileSize, context.adjustedKey));

  if (fileSize == 0) {
    // Nothing is stored for an empty file, whatever its flags: the writer
    // finishes a file without bytes with stored size 0 at position 0.
  } else if (!sectored) {
    // The unsectored handler reads these bytes unchanged, so encryption bits
    // without a sector bit leave them plain (the format names no cipher for
    // such files).
    out.stored = data;
  } else if (flags & kFlagSingleUnit) {
    out.stored = CodeSector(data.data(), static_cast<uint32_t>(fileSize), coding, options).bytes;
    if (encrypted) EncryptWords(out.stored, out.key);
  } else {
    const uint64_t sectorSize = context.sectorSize;
    const uint32_t n = static_cast<uint32_t>((fileSize - 1) / sectorSize + 1);
    const uint32_t tableEntries = options.oldSectorTable ? n + 1 : n + 2;

    std::vector<Bytes> sectors(n);
    std::vector<uint32_t> checksums(n, 0);
    bool anyChecksum = false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t from = i * sectorSize;
      const uint32_t length = static_cast<uint32_t>(std::min(sectorSize, fileSize - from));
      CodedSector sector = CodeSector(data.data() + from, length, coding, options);
      const bool checked = options.checksums == ChecksumTable::All ||
                           (options.checksums == ChecksumTable::Auto && (flags & kFlagSectorChecksums) &&
                            sector.wantsChecksum);
      if (checked) {
        checksums[i] = SectorChecksum(sector.bytes.data(), sector.bytes.size());
        anyChecksum = true;
      }
      sectors[i] = std::move(sector.bytes);
    }
    const bool checksumTable = !options.oldSectorTable && anyChecksum;

    std::vector<uint32_t> table(tableEntries, 0);
    table[0] = 4 * tableEntries;
    for (uint32_t i = 0; i < n; ++i) table[i + 1] = table[i] + static_cast<uint32_t>(sectors[i].size());
    // The checksum table is never encrypted: the format encrypts the sectors
    // and the sector table, and the reader decompresses the checksum table
    // without deciphering it.
    Bytes checksumBytes;
    if (checksumTable) {
      if (options.patchChecksums) options.patchChecksums(checksums);
      Bytes plain;
      for (uint32_t c : checksums) Append32(plain, c);
      checksumBytes = CompressBlock(plain.data(), plain.size(), {{kTypeZeroRun, 0}});
      out.checksums = checksums;
    }
    if (!options.oldSectorTable) table[n + 1] = table[n] + static_cast<uint32_t>(checksumBytes.size());
    if (options.patchSectorTable) options.patchSectorTable(table);
    out.sectorTable = table;

    Bytes tableBytes;
    for (uint32_t entry : table) Append32(tableBytes, entry);
    if (encrypted) EncryptWords(tableBytes, out.key - 1);
    out.stored = std::move(tableBytes);
    for (uint32_t i = 0; i < n; ++i) {
      if (encrypted) EncryptWords(sectors[i], out.key + i);
      Append(out.stored, sectors[i]);
    }
    Append(out.stored, checksumBytes);
  }

  if (options.patchStored) options.patchStored(out.stored);
  out.md5List = Md5List(out.stored.data(), out.stored.size(), context.md5ChunkSize);
  return out;
}

}  // namespace KarvelFixtures
