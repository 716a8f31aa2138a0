// KarvelFixtures — archive files of the Karvel format laid out byte by byte
// for tests, and an independent reader that checks any archive file.
//
// The builder (`Build`, `StoreFile`) writes every form the format defines,
// straight from its layouts and never through the engine's writer: plain,
// single-unit and sectored files; sector tables of n + 2 entries with or
// without a checksum table and the older n + 1 form; sectors encrypted with
// the plain and the position-adjusted file key; implode-coded sectors; every
// header version and size; user data in front of the archive; list file and
// attributes; MD5 lists; hi-block tables; the extended hash and block tables.
// The engine's writer never makes several of these (encrypted files, implode
// sectors, old sector tables), so its readers can only be tested this way.
//
// Faults for negative tests come from knobs at each level: header fields,
// table entries, sector tables and stored bytes can be patched after the
// builder computed them (each `patch...` hook runs on the plain values just
// before they are encoded), and the finished file can be cut or patched.
//
// The checker (`Check`, `ReadStored`) parses a whole archive file on its own:
// header search, header checks, tables, every stored file, list file,
// attributes, MD5 lists and extended tables. It agrees with the engine's
// readers on what is valid and reports what is not as messages; it never
// crashes, also on damaged input. Tests compare what the engine reads or
// writes with what the checker finds.
//
// Both sides share with the engine only its byte-level primitives: the name
// hashes and word cipher, block compression, digests and checksums.
//
// Conventions: positions in records are relative to the archive start (the
// position of the archive header in the file) unless a name says "absolute".
// All numbers in the file are little-endian.
#pragma once

#include "Tarnwick/Karvel/Compression.h"
#include "Tarnwick/Util/Digest.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KarvelFixtures {

using Bytes = std::vector<uint8_t>;
using Digest = Tarnwick::Util::Digest<16>;
using Tarnwick::Karvel::CompressionAlgorithm;

// Block flags.
inline constexpr uint32_t kFlagImplode = 0x00000100;         // every sector PKWARE implode-coded
inline constexpr uint32_t kFlagCompressed = 0x00000200;      // sectors led by a type byte
inline constexpr uint32_t kSectoredMask = 0x0000FF00;        // any bit: stored in sectors
inline constexpr uint32_t kFlagEncrypted = 0x00010000;
inline constexpr uint32_t kFlagAdjustedKey = 0x00020000;     // key adjusted by position and size
inline constexpr uint32_t kEncryptedMask = 0x000F0000;
inline constexpr uint32_t kFlagDelta = 0x00100000;
inline constexpr uint32_t kStoredFormMask = 0x001FFF00;      // none set: stored plain
inline constexpr uint32_t kFlagSingleUnit = 0x01000000;
inline constexpr uint32_t kFlagDeleteMarker = 0x02000000;
inline constexpr uint32_t kFlagSectorChecksums = 0x04000000;
inline constexpr uint32_t kFlagExists = 0x80000000;

// Hash-entry block indices that hold no file.
inline constexpr uint32_t kHashEmpty = 0xFFFFFFFF;    // never used: ends a probe
inline constexpr uint32_t kHashDeleted = 0xFFFFFFFE;  // deleted: the probe goes on

inline constexpr uint32_t kArchiveMagic = 0x1A4C564B;   // "KVL\x1A"
inline constexpr uint32_t kUserDataMagic = 0x1B4C564B;  // "KVL\x1B"
inline constexpr uint32_t kHetMagic = 0x1A544548;       // "HET\x1A"
inline constexpr uint32_t kBetMagic = 0x1A544542;       // "BET\x1A"

inline constexpr const char* kListFileName = "(listfile)";
inline constexpr const char* kAttributesName = "(attributes)";
inline constexpr const char* kSignatureName = "(signature)";
inline constexpr const char* kPatchMetadataName = "(patch_metadata)";

// ---------------------------------------------------------------------------
// On-disk records

// A classic hash-table entry, 16 bytes on disk.
struct HashEntry {
  uint32_t nameA = 0;  // Hash (name, 1)
  uint32_t nameB = 0;  // Hash (name, 2)
  uint16_t locale = 0;
  uint8_t platform = 0;
  uint8_t reserved = 0;
  uint32_t blockIndex = kHashEmpty;

  friend bool operator==(const HashEntry&, const HashEntry&) = default;
};

// A block entry with its position widened by the hi-block table. On disk the
// classic entry keeps the low 32 bits of each number.
struct BlockEntry {
  uint64_t position = 0;  // relative to the archive start, 48 bits used
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;

  friend bool operator==(const BlockEntry&, const BlockEntry&) = default;
};

// The archive header, all 208 bytes of the version-3 layout. A file holds only
// its first `headerSize` bytes; the checker fills the fields that versions
// below 3 do not carry as the opener derives them.
struct Header {
  uint32_t magic = kArchiveMagic;
  uint32_t headerSize = 0;
  uint32_t archiveSize32 = 0;
  uint16_t version = 0;
  uint16_t sectorShift = 0;  // sector size = 512 << shift
  uint32_t hashTablePosition = 0;   // low 32 bits
  uint32_t blockTablePosition = 0;  // low 32 bits
  uint32_t hashCount = 0;
  uint32_t blockCount = 0;
  // Version 1 and later.
  uint64_t hiBlockPosition = 0;
  uint16_t hashTablePositionHigh = 0;  // bits 32-47
  uint16_t blockTablePositionHigh = 0;
  // Version 3.
  uint64_t archiveSize64 = 0;
  uint64_t betPosition = 0;
  uint64_t hetPosition = 0;
  uint64_t hashTableSize = 0;
  uint64_t blockTableSize = 0;
  uint64_t hiBlockSize = 0;
  uint64_t hetSize = 0;
  uint64_t betSize = 0;
  uint32_t md5ChunkSize = 0;
  Digest blockTableMd5{};
  Digest hashTableMd5{};
  Digest hiBlockMd5{};
  Digest betMd5{};
  Digest hetMd5{};
  Digest headerMd5{};  // of bytes 0-191

  uint64_t HashTablePosition() const { return hashTablePosition | uint64_t{hashTablePositionHigh} << 32; }
  uint64_t BlockTablePosition() const { return blockTablePosition | uint64_t{blockTablePositionHigh} << 32; }

  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr size_t kFullHeaderSize = 208;

// The 208 bytes of the header's layout.
Bytes SerializeHeader(const Header& header);
// Reads the layout from up to 208 bytes; missing bytes count as zero.
Header ParseHeader(const uint8_t* bytes, size_t available);
// MD5 of bytes 0-191 of the serialised header.
Digest HeaderDigest(const Header& header);
// 32, 44, 44 and 208 for versions 0 to 3 (and above).
uint32_t DefaultHeaderSize(uint16_t version);
// Sector shift for a sector size (a power of two of at least 512).
uint16_t SectorShift(uint32_t sectorSize);

// ---------------------------------------------------------------------------
// One stored file

// How the sectors of a file are coded.
enum class SectorCoding {
  Auto,          // Candidates for flags whose sector byte is exactly 0x200, else Implode
  Candidates,    // System_SComp::Compress over the candidate list (type byte first)
  Implode,       // raw PKWARE implode (no type byte), as block flag 0x100 wants
  TypedImplode,  // type byte 0x08, then the implode stream
  Stored,        // every sector as plain bytes
};

// Which sectors get an entry in the sector checksum table.
enum class ChecksumTable {
  Auto,  // with block flag 0x04000000: the sectors whose coding has no check of
         // its own (as the engine's writer does); no table when none has
  All,   // every sector, whatever the flags say
  None,  // no table
};

// The two readings of the position-adjusted key (block flag 0x20000):
// key := (key + p) XOR file size, with p the file's data position relative
// to the archive start (`ArchiveRelative`, the default: the key does not
// change when the archive is moved behind user data), or that position minus
// the archive's position in its file (`MinusArchiveStart`, the words of the
// format description taken literally with a relative data position). The two
// agree for archives at the start of their file.
enum class AdjustedKey { ArchiveRelative, MinusArchiveStart };

struct StoreOptions {
  SectorCoding coding = SectorCoding::Auto;
  std::vector<CompressionAlgorithm> compression = {{Tarnwick::Karvel::kTypeZlib, 0}};
  uint8_t implodeLiteralMode = 0;     // 0 plain literals, 1 Huffman-coded
  uint8_t implodeDictionaryBits = 6;  // 4, 5 or 6
  ChecksumTable checksums = ChecksumTable::Auto;
  bool oldSectorTable = false;  // n + 1 entries: no room for a checksum table
  std::optional<uint32_t> key{};  // in place of the derived file key
  // Fault hooks. The sector table in plain (before encryption), the checksum
  // values before compression, and the final stored bytes (before the MD5
  // list is taken of them; to break an MD5 list, patch the finished file).
  std::function<void(std::vector<uint32_t>&)> patchSectorTable{};
  std::function<void(std::vector<uint32_t>&)> patchChecksums{};
  std::function<void(Bytes&)> patchStored{};
};

// Where a stored file goes: what its layout depends on.
struct FileContext {
  uint32_t sectorSize = 4096;
  uint64_t dataPosition = 0;  // relative to the archive start
  uint64_t archiveStart = 0;  // absolute position of the archive header
  uint32_t md5ChunkSize = 0;
  AdjustedKey adjustedKey = AdjustedKey::ArchiveRelative;
};

struct StoredFile {
  Bytes stored{};    // the bytes the block entry's stored size covers
  Bytes md5List{};   // behind them when the archive has MD5 chunks
  uint32_t key = 0;  // file key of sector 0 (0 when not encrypted)
  std::vector<uint32_t> sectorTable{};  // as written, in plain; empty without one
  std::vector<uint32_t> checksums{};    // the checksum table's values; empty without one
};

// Lays out `data` as a file with these block flags is stored: plain when no
// bit of kSectoredMask is set (encryption bits are then ignored, as the
// engine reads such files unchanged), one sector with kFlagSingleUnit,
// sectors behind a sector table otherwise. An empty file stores nothing.
StoredFile StoreFile(std::string_view name, const Bytes& data, uint32_t flags, const StoreOptions& options,
                     const FileContext& context);

// The file key: the name hash of kind 3 of the name's last component, adjusted
// with kFlagAdjustedKey. Sector i is keyed with key + i, the sector table with
// key - 1.
uint32_t FileKey(std::string_view name, uint32_t flags, uint64_t dataPosition, uint64_t archiveStart,
                 uint64_t fileSize, AdjustedKey reading = AdjustedKey::ArchiveRelative);

// The MD5 list of stored bytes: one digest per chunk, the last chunk shorter.
Bytes Md5List(const uint8_t* data, size_t length, uint32_t chunkSize);

// Adler-32 from 0 of a sector's stored bytes, 0 given as 0xFFFFFFFF.
uint32_t SectorChecksum(const uint8_t* data, size_t length);

// ---------------------------------------------------------------------------
// A whole archive

struct FileRecipe {
  std::string name{};
  Bytes data{};
  uint32_t flags = kFlagExists | kFlagCompressed | kFlagSectorChecksums;  // the writer's sectored file
  uint16_t locale = 0;
  uint8_t platform = 0;
  StoreOptions store{};
  bool listed = true;     // named in "(listfile)"
  bool hashEntry = true;  // false: a block entry no name refers to
  // Attribute values; unset CRC and MD5 are those of the data.
  std::optional<uint32_t> crc{};
  std::optional<Digest> md5{};
  uint64_t fileTime = 0;
  bool delta = false;
  // Fault hook on the block entry before it goes into the table.
  std::function<void(BlockEntry&)> patchBlock{};
};

// A hash entry at a given slot, placed before the files are: deleted entries
// in probe chains, names without files, collisions.
struct HashSlot {
  uint32_t slot = 0;
  HashEntry entry{};
};

struct ArchiveRecipe {
  uint16_t version = 1;
  uint32_t headerSize = 0;  // 0: DefaultHeaderSize (version); 68 is the other version-2 size
  uint32_t sectorSize = 4096;
  uint32_t md5ChunkSize = 0;  // recorded from version 3 on; lower versions get the lists unrecorded
  std::vector<FileRecipe> files{};

  bool listFile = true;
  std::optional<Bytes> listFileText{};  // in place of the sorted CR LF names
  uint32_t listFileFlags = kFlagExists | kFlagCompressed | kFlagSectorChecksums;
  bool attributes = true;
  uint32_t attributeArrays = 0xF;  // arrays considered: 1 CRC, 2 time, 4 MD5, 8 delta
  std::optional<Bytes> attributesBytes{};  // in place of the built file
  uint32_t attributesFlags = kFlagExists | kFlagCompressed | kFlagSectorChecksums;

  uint32_t hashTableSize = 0;  // 0: the writer's size for the block count
  std::vector<HashSlot> hashSlots{};
  bool compressTables = false;  // classic and extended tables zlib-compressed when that shrinks them
  bool hiBlockTable = false;    // write one although no position needs it (versions 1 and later)
  bool extendedTables = false;  // HET and BET (version 3)
  uint32_t betOpenFlags = 0x10;  // the open-flags word of the BET data (the writer's 0x10)

  Bytes leading{};                  // bytes before everything else, padded to a multiple of 512
  std::optional<Bytes> userData{};  // a user-data block, then the archive
  std::optional<uint32_t> userDataSize{};    // announced size; default the data's size
  std::optional<uint32_t> userDataOffset{};  // header offset; default 12 + size rounded up to 512
  AdjustedKey adjustedKey = AdjustedKey::ArchiveRelative;

  // Fault hooks, in the order they run. The header hook runs on the finished
  // header; with `refreshHeaderMd5` its bytes 192-207 are computed afterwards,
  // else before (so a patched field no longer matches).
  std::function<void(std::vector<HashEntry>&)> patchHashTable{};
  std::function<void(std::vector<BlockEntry>&)> patchBlockTable{};
  std::function<void(std::vector<uint16_t>&)> patchHiBlockTable{};
  std::function<void(Header&)> patchHeader{};
  bool refreshHeaderMd5 = true;
  std::function<void(Bytes&)> patchFile{};  // the whole file, last
};

// One file as the builder placed it.
struct PlacedFile {
  std::string name{};
  uint32_t blockIndex = 0;
  uint32_t hashIndex = kHashEmpty;  // kHashEmpty: no hash entry
  BlockEntry block{};  // as it went into the block table
  StoredFile stored{};
};

struct BuiltArchive {
  Bytes bytes{};  // the whole file
  uint64_t archiveStart = 0;
  uint64_t userDataPosition = 0;  // absolute; 0 without user data
  Header header{};
  std::vector<PlacedFile> files{};  // the ArchiveRecipe's files, then "(listfile)" and "(attributes)" when written
  std::vector<HashEntry> hashTable{};
  std::vector<BlockEntry> blockTable{};
  // Absolute positions and stored sizes of the tables (0: not written).
  uint64_t hashTableAt = 0, hashTableStored = 0;
  uint64_t blockTableAt = 0, blockTableStored = 0;
  uint64_t hiBlockTableAt = 0;
  uint64_t hetAt = 0, hetStored = 0;
  uint64_t betAt = 0, betStored = 0;
  uint64_t archiveEnd = 0;  // absolute

  // The placed file of that name, locale and platform (a linear search).
  const PlacedFile* Find(std::string_view name, uint16_t locale = 0, uint8_t platform = 0) const;
};

BuiltArchive Build(const ArchiveRecipe& recipe);

// Concatenates archive files, each part after the first starting at a
// multiple of 512 (zero padding between).
Bytes Concatenate(const std::vector<Bytes>& parts);

// The writer's hash-table size for a block count: 4 up to 3 blocks, 65536
// from 32768 to 65535, else the smallest power of two of at least 8 that is
// not below 4m / 3.
uint32_t HashTableSizeFor(uint32_t blockCount);
// The slot where a name's probe starts in a table of `tableSize` entries.
uint32_t StartSlot(std::string_view name, uint32_t tableSize);
// A hash entry for a name.
HashEntry HashEntryFor(std::string_view name, uint32_t blockIndex, uint16_t locale = 0, uint8_t platform = 0);
// The extended hash table's 64-bit name hash.
uint64_t ExtendedNameHash(std::string_view name);

// ---------------------------------------------------------------------------
// The checker

struct CheckOptions {
  bool noSearch = false;  // the header must be at the start (open flag 0x8)
  bool takeLast = false;  // the last archive in the file (open flag 0x20)
  std::vector<std::string> names{};  // names to try besides the list file's
  AdjustedKey adjustedKey = AdjustedKey::ArchiveRelative;
};

struct CheckedFile {
  std::string name{};  // empty when no known name has the entry's hashes
  uint32_t hashIndex = 0;
  HashEntry hash{};
  uint32_t blockIndex = 0;
  BlockEntry block{};
  Bytes data{};
  uint32_t crc = 0;  // CRC-32 of the data
  Digest md5{};      // MD5 of the data
  std::string error{}; // empty when the file was read and verified

  bool ok() const { return error.empty(); }
};

// "(attributes)" as read; each array has one value per block entry.
struct Attributes {
  uint32_t version = 0;
  uint32_t flags = 0;
  std::vector<uint32_t> crcs{};
  std::vector<uint64_t> times{};
  std::vector<Digest> md5s{};
  std::vector<bool> delta{};  // entries 0 to m - 2
};

// The extended tables as read.
struct ExtendedTables {
  bool present = false;
  // Hash table.
  uint32_t entryCount = 0;
  uint32_t keyWidth = 0;
  std::vector<uint8_t> slots{};        // 0 empty, else the top 8 bits of the key
  std::vector<uint32_t> slotBlocks{};  // block index per slot
  // Block table.
  std::vector<BlockEntry> blocks{};    // entries unpacked
  std::vector<uint64_t> hashChecks{};  // per block: the key without its top 8 bits
  std::vector<uint32_t> flagValues{};
  uint32_t betOpenFlags = 0;

  // Block index of a name through the hash table, kHashEmpty when absent.
  uint32_t Lookup(std::string_view name) const;
};

struct CheckedArchive {
  std::string error{};  // set when no archive or no tables could be read
  std::vector<std::string> problems{};  // everything found wrong, files included
  uint64_t archiveStart = 0;
  uint64_t archiveEnd = 0;         // absolute
  uint64_t userDataPosition = 0;   // absolute; 0 without user data
  uint64_t userDataSize = 0;       // as announced
  Header header{};                   // fields of versions below 3 derived as the opener does
  uint32_t sectorSize = 0;
  bool tablesCompressed = false;   // the hash table was stored compressed
  std::vector<HashEntry> hashTable{};
  std::vector<BlockEntry> blockTable{};
  bool hasListFile = false;
  std::vector<std::string> listFile{};
  std::optional<Attributes> attributes{};
  ExtendedTables extended{};
  std::vector<CheckedFile> files{};  // one per hash entry in use, in table order

  bool ok() const { return error.empty() && problems.empty(); }
  // The engine's classic lookup: the hash index for a name, kHashEmpty when
  // none. An exact locale and platform match wins; with `allowNeutral`, the
  // last entry in probe order whose locale and platform are each 0 or equal.
  uint32_t Lookup(std::string_view name, uint16_t locale = 0, uint8_t platform = 0, bool allowNeutral = true) const;
  // The file a lookup finds, null when none.
  const CheckedFile* Find(std::string_view name, uint16_t locale = 0, uint8_t platform = 0) const;
};

CheckedArchive Check(const Bytes& file, const CheckOptions& options = {});
// Check of a file on disk; an unreadable file is an error in the result.
CheckedArchive CheckFile(const std::string& path, const CheckOptions& options = {});

// Whole files on disk, for tests that hand archives to the engine by path
// or read back what it wrote. Write creates or truncates the file.
bool WriteFileBytes(const std::string& path, const Bytes& bytes);
std::optional<Bytes> ReadFileBytes(const std::string& path);

// Reads one stored file. `archive` points at the archive start with
// `available` bytes from there on; the entry's position is relative to it.
struct StoredRead {
  Bytes data{};
  std::string error{};
  bool ok() const { return error.empty(); }
};
StoredRead ReadStored(const uint8_t* archive, uint64_t available, const BlockEntry& entry, std::string_view name,
                      uint32_t sectorSize, uint64_t archiveStart, uint32_t md5ChunkSize,
                      AdjustedKey reading = AdjustedKey::ArchiveRelative);

}  // namespace KarvelFixtures
