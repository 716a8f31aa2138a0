// The fixed records of the format: the archive header, hash and block
// entries, and the name hashes that place entries.
#include "FixtureDetail.h"

#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Codecs/BlockCompression.h"

#include "Tarnwick/Util/Hash.h"

#include <algorithm>

namespace KarvelFixtures {

using namespace Detail;

namespace {

// Header field offsets.
enum : size_t {
  kOffMagic = 0,
  kOffHeaderSize = 4,
  kOffArchiveSize32 = 8,
  // Version and sector shift are 16 bits each and share one 32-bit word.
  kOffVersion = 12,
  kOffSectorShift = 14,
  kOffHashPos = 16,
  kOffBlockPos = 20,
  kOffHashCount = 24,
  kOffBlockCount = 28,
  kOffHiBlockPos = 32,
  // The 16-bit upper parts of the two table positions; they end at byte 44, the header size of
  // versions 1 and 2.
  kOffHashPosHigh = 40,
  kOffBlockPosHigh = 42,
  kOffArchiveSize64 = 44,
  // The BET position comes before the HET position, but among the sizes below the HET comes first.
  kOffBetPos = 52,
  kOffHetPos = 60,
  kOffHashSize = 68,
  kOffBlockSize = 76,
  kOffHiBlockSize = 84,
  kOffHetSize = 92,
  kOffBetSize = 100,
  kOffMd5Chunk = 108,
  // Six digests of 16 bytes follow from here, the last ending at byte 208, so kFullHeaderSize must
  // be at least that.
  kOffMd5Block = 112,
  kOffMd5Hash = 128,
  kOffMd5HiBlock = 144,
  kOffMd5Bet = 160,
  kOffMd5Het = 176,
  // Placed last, so that the digest can cover all bytes before it.
  kOffMd5Header = 192,
};

void PutDigest(uint8_t* p, const Digest& d) { std::memcpy(p, d.bytes, 16); }
Digest GetDigest(const uint8_t* p) {
  Digest d;
  std::memcpy(d.bytes, p, 16);
  return d;
}

}  // namespace

// Gives kFullHeaderSize bytes whatever version and headerSize say; cutting them to a shorter
// header is left to the caller. HeaderDigest relies on the full length.
Bytes SerializeHeader(const Header& h) {
  Bytes out(kFullHeaderSize, 0);
  uint8_t* p = out.data();
  Put32(p + kOffMagic, h.magic);
  Put32(p + kOffHeaderSize, h.headerSize);
  Put32(p + kOffArchiveSize32, h.archiveSize32);
  Put16(p + kOffVersion, h.version);
  Put16(p + kOffSectorShift, h.sectorShift);
  Put32(p + kOffHashPos, h.hashTablePosition);
  Put32(p + kOffBlockPos, h.blockTablePosition);
  Put32(p + kOffHashCount, h.hashCount);
  Put32(p + kOffBlockCount, h.blockCount);
  Put64(p + kOffHiBlockPos, h.hiBlockPosition);
  Put16(p + kOffHashPosHigh, h.hashTablePositionHigh);
  Put16(p + kOffBlockPosHigh, h.blockTablePositionHigh);
  Put64(p + kOffArchiveSize64, h.archiveSize64);
  Put64(p + kOffBetPos, h.betPosition);
  Put64(p + kOffHetPos, h.hetPosition);
  Put64(p + kOffHashSize, h.hashTableSize);
  Put64(p + kOffBlockSize, h.blockTableSize);
  Put64(p + kOffHiBlockSize, h.hiBlockSize);
  Put64(p + kOffHetSize, h.hetSize);
  Put64(p + kOffBetSize, h.betSize);
  Put32(p + kOffMd5Chunk, h.md5ChunkSize);
  PutDigest(p + kOffMd5Block, h.blockTableMd5);
  PutDigest(p + kOffMd5Hash, h.hashTableMd5);
  PutDigest(p + kOffMd5HiBlock, h.hiBlockMd5);
  PutDigest(p + kOffMd5Bet, h.betMd5);
  PutDigest(p + kOffMd5Het, h.hetMd5);
  PutDigest(p + kOffMd5Header, h.headerMd5);
  return out;
}

// Copies into a zeroed buffer first, so fields past the available bytes read as 0: with 32 bytes,
// everything from hiBlockPosition on is 0. The limit is available, not headerSize, and no field is
// validated here.
Header ParseHeader(const uint8_t* bytes, size_t available) {
  uint8_t full[kFullHeaderSize] = {};
  std::memcpy(full, bytes, std::min(available, kFullHeaderSize));
  const uint8_t* p = full;
  Header h;
  h.magic = Get32(p + kOffMagic);
  h.headerSize = Get32(p + kOffHeaderSize);
  h.archiveSize32 = Get32(p + kOffArchiveSize32);
  h.version = Get16(p + kOffVersion);
  h.sectorShift = Get16(p + kOffSectorShift);
  h.hashTablePosition = Get32(p + kOffHashPos);
  h.blockTablePosition = Get32(p + kOffBlockPos);
  h.hashCount = Get32(p + kOffHashCount);
  h.blockCount = Get32(p + kOffBlockCount);
  h.hiBlockPosition = Get64(p + kOffHiBlockPos);
  h.hashTablePositionHigh = Get16(p + kOffHashPosHigh);
  h.blockTablePositionHigh = Get16(p + kOffBlockPosHigh);
  h.archiveSize64 = Get64(p + kOffArchiveSize64);
  h.betPosition = Get64(p + kOffBetPos);
  h.hetPosition = Get64(p + kOffHetPos);
  h.hashTableSize = Get64(p + kOffHashSize);
  h.blockTableSize = Get64(p + kOffBlockSize);
  h.hiBlockSize = Get64(p + kOffHiBlockSize);
  h.hetSize = Get64(p + kOffHetSize);
  h.betSize = Get64(p + kOffBetSize);
  h.md5ChunkSize = Get32(p + kOffMd5Chunk);
  h.blockTableMd5 = GetDigest(p + kOffMd5Block);
  h.hashTableMd5 = GetDigest(p + kOffMd5Hash);
  h.hiBlockMd5 = GetDigest(p + kOffMd5HiBlock);
  h.betMd5 = GetDigest(p + kOffMd5Bet);
  h.hetMd5 = GetDigest(p + kOffMd5Het);
  h.headerMd5 = GetDigest(p + kOffMd5Header);
  return h;
}

// Covers the first 192 bytes, which leaves out headerMd5 itself, so the result is the same before
// and after that field is filled. The other digests lie inside the range and must be set first.
Digest HeaderDigest(const Header& header) {
  const Bytes bytes = SerializeHeader(header);
  return Md5(bytes.data(), kOffMd5Header);
}

// Each size is where that version's last field ends: 32 after the block count, 44 after the upper
// position parts. Versions from 3 up get the full header.
uint32_t DefaultHeaderSize(uint16_t version) {
  switch (version) {
    case 0:
      return 32;
    case 1:
    case 2:
      return 44;
    default:
      return kFullHeaderSize;
  }
}

// Finds the smallest shift for which 512 << shift reaches the size: 4096 gives 3, 5000 gives 4,
// and 512 or less gives 0. The 64-bit shift lets the loop end for sizes above 2^31 as well.
uint16_t SectorShift(uint32_t sectorSize) {
  uint16_t shift = 0;
  while ((uint64_t{512} << shift) < sectorSize) ++shift;
  return shift;
}

// Gives a power of two, as the mask in StartSlot requires.
uint32_t HashTableSizeFor(uint32_t blockCount) {
  const uint64_t m = blockCount;
  // Keeps these counts at 65536 slots, leaving at least one free. The general rule would double
  // the table from 49153 blocks on, where 4 * m / 3 is 65537.
  if (m >= 32768 && m <= 65535) return 65536;
  // True for up to 3 blocks, which fit 4 slots with one left over.
  if (4 * m < 15) return 4;
  // Grows until the table has a third more slots than blocks, rounded down: 6 blocks need 8 and
  // get 8, 7 need 9 and get 16.
  uint64_t size = 8;
  while (size < 4 * m / 3) size <<= 1;
  return static_cast<uint32_t>(size);
}

// The mask equals a modulo only when tableSize is a power of two: hash 0x1237 in 16 slots starts
// at 7.
uint32_t StartSlot(std::string_view name, uint32_t tableSize) {
  return NameHash(name, System_KVLEncrypt::HashType::TablePosition) & (tableSize - 1);
}

// Stores two further hashes of the name but not the one StartSlot uses, so the slot must be worked
// out from the name. The reserved byte keeps its default.
HashEntry HashEntryFor(std::string_view name, uint32_t blockIndex, uint16_t locale, uint8_t platform) {
  HashEntry entry;
  entry.nameA = NameHash(name, System_KVLEncrypt::HashType::NameCheckA);
  entry.nameB = NameHash(name, System_KVLEncrypt::HashType::NameCheckB);
  entry.locale = locale;
  entry.platform = platform;
  entry.blockIndex = blockIndex;
  return entry;
}

uint64_t ExtendedNameHash(std::string_view name) {
  // At most 259 characters, ASCII capitals folded down, '/' as '\'.
  char normalised[260];
  // Longer names that agree in their first 259 characters hash alike. The length is passed on, so
  // the buffer needs no terminator.
  const size_t length = std::min<size_t>(name.size(), 259);
  for (size_t i = 0; i < length; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
    normalised[i] = c;
  }
  // hashlittle2 takes its seeds from these two variables and returns its results in them, so they
  // must be set anew for each call.
  uint32_t primary = 2, secondary = 1;
  Tarnwick::Util::hashlittle2(normalised, length, &primary, &secondary);
  // The secondary hash forms the upper half. KeyOf keeps the low bits, so a key of 32 bits or
  // fewer comes from the primary alone, while a 64-bit key takes its slot byte from the secondary.
  return uint64_t{secondary} << 32 | primary;
}

namespace Detail {

void PutHashEntry(uint8_t* p, const HashEntry& e) {
  Put32(p, e.nameA);
  Put32(p + 4, e.nameB);
  Put16(p + 8, e.locale);
  p[10] = e.platform;
  // The reserved byte is carried through, so reading and rewriting an entry keeps all 16 bytes.
  p[11] = e.reserved;
  Put32(p + 12, e.blockIndex);
}

HashEntry GetHashEntry(const uint8_t* p) {
  HashEntry e;
  e.nameA = Get32(p);
  e.nameB = Get32(p + 4);
  e.locale = Get16(p + 8);
  e.platform = p[10];
  e.reserved = p[11];
  e.blockIndex = Get32(p + 12);
  return e;
}

// The stored size comes before the file size here, while the BET packs them the other way round.
void PutBlockEntry(uint8_t* p, const BlockEntry& e) {
  Put32(p, static_cast<uint32_t>(e.position));
  Put32(p + 4, static_cast<uint32_t>(e.storedSize));
  Put32(p + 8, static_cast<uint32_t>(e.fileSize));
  Put32(p + 12, e.flags);
}

// The numbers come back with their upper 32 bits zero; a caller with larger values must add those
// itself.
BlockEntry GetBlockEntry(const uint8_t* p) {
  BlockEntry e;
  e.position = Get32(p);
  e.storedSize = Get32(p + 4);
  e.fileSize = Get32(p + 8);
  e.flags = Get32(p + 12);
  return e;
}

Bytes CompressBlock(const uint8_t* data, size_t length, const std::vector<CompressionAlgorithm>& candidates,
                    bool* wantsChecksum) {
  // The buffer is only as long as the input, so a coding that would be longer has no room.
  Bytes out(length);
  uint32_t produced = static_cast<uint32_t>(length);
  bool wants = true;
  if (!System_SComp::Compress(out.data(), &produced, &wants, data, static_cast<uint32_t>(length),
                              static_cast<uint32_t>(candidates.size()), candidates.data())) {
    // Only an unknown type fails; the block then stays as it is.
    std::copy(data, data + length, out.begin());
    produced = static_cast<uint32_t>(length);
    wants = true;
  }
  // Cuts off the unused tail, since produced now holds the result's length.
  out.resize(produced);
  if (wantsChecksum) *wantsChecksum = wants;
  return out;
}

// The copy supplies the terminating NUL that a view may lack. A NUL inside the name ends the
// hashed text.
uint32_t NameHash(std::string_view name, uint32_t kind) {
  const std::string text(name);
  return System_KVLEncrypt::Hash(text.c_str(), static_cast<System_KVLEncrypt::HashType::HashKind>(kind));
}

Digest Md5(const uint8_t* data, size_t length) {
  Digest digest;
  Tarnwick::Util::MD5::Hash(digest, data, static_cast<uint32_t>(length));
  return digest;
}

// Folds to lower case, so '_' sorts before the letters. Bytes are compared unsigned, which puts
// those from 128 up after ASCII. If one text begins the other, the shorter comes first.
int CompareNoCase(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int d = lower(static_cast<unsigned char>(a[i])) - lower(static_cast<unsigned char>(b[i]));
    if (d) return d;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// For "a", CR, LF, "b", LF the first end is at 1, the next name starts at 3 and the scan resumes
// at 4, giving "a" and "b". A line end at the very start gives an empty name.
std::vector<std::string> ParseListFileLines(const Bytes& text) {
  std::vector<std::string> names;
  auto isEnd = [](uint8_t c) { return c == '\r' || c == '\n'; };
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size();) {
    if (!isEnd(text[i])) {
      ++i;
      continue;
    }
    size_t next = i + 1;
    if (next < text.size() && text[next] == '\n') ++next;
    // A name ends at its first NUL, as a C string does.
    std::string name(text.begin() + static_cast<std::ptrdiff_t>(lineStart), text.begin() + static_cast<std::ptrdiff_t>(i));
    names.push_back(name.substr(0, name.find('\0')));
    lineStart = next;
    // The skipped byte stays in the name: after "A", CR, CR, "B", LF the second name is CR
    // followed by "B".
    i = next + 1;  // the first byte of a name is never a line end
  }
  return names;
}

}  // namespace Detail

}  // namespace KarvelFixtures
