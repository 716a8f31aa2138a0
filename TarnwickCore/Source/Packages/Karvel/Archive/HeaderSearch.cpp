// The opener: the search for an archive header in its file, the checks a
// header must pass, and the finish that readies the record.
//
// The search reads 4096-byte windows and looks at the search position: a
// user-data header sends it on to the position it names; an archive header
// is examined; anything else, or a header that fails, moves it on by 512
// bytes (or ends it, when the header must be at the start). With "take the
// last", every header found moves the search behind its archive, and the end
// of the file brings it back to the last one found. A candidate is examined
// only where the window holds all the bytes it needs; otherwise the window is
// read again at the position.
//
// Every position and size is compared in 64 bits. The header copy in the
// record is the 208-byte layout of the newest version; older versions get
// the fields they lack derived from the ones they have.
#include "Packages/Karvel/Archive/ArchiveOpen.h"
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/KvlHandleRecord.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Streaming.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace System_SFile {

namespace {

constexpr uint32_t kWindowSize = 4096;
constexpr uint64_t kSearchStep = 512;
constexpr uint32_t kUserDataMagic = 0x1B4C564B;  // "KVL\x1B"
constexpr uint32_t kFirstFields = 44;    // what every examination needs
constexpr uint32_t kFullHeader = sizeof(ArchiveHeader);
constexpr uint32_t kDigestedBytes = 192;  // a version-3 header's MD5 covers these
// Sector sizes are 32-bit; a shift beyond this would not fit.
constexpr uint32_t kLargestSectorShift = 22;

uint32_t Get32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

uint16_t Get16(const uint8_t* bytes) {
  uint16_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

uint64_t RoundUp(uint64_t value, uint64_t step) { return (value + step - 1) / step * step; }

// Why the open ends.
struct Failure {
  int32_t code;
  const char* message;  // with the record's name for a "%s"
};

// The window of the archive file the search looks at.
class SearchWindow {
 public:
  explicit SearchWindow(HSFILERecord* file) : m_file(file) {}

  // Whether the window holds `count` bytes at `position`.
  bool Holds(uint64_t position, uint32_t count) const {
    return m_valid && position >= m_start && position - m_start + count <= m_count;
  }
  // Reads the window at `position`; a failed read leaves it empty.
  bool Read(uint64_t position) {
    m_start = position;
    m_count = 0;
    m_valid = true;
    uint32_t read = 0;
    if (!m_file || !m_file->Read(m_bytes, static_cast<int64_t>(position), kWindowSize, &read)) return false;
    m_count = std::min(read, kWindowSize);
    return true;
  }
  void Drop() { m_valid = false; }
  // The window's bytes from `position` on (which it holds).
  uint8_t* At(uint64_t position) { return m_bytes + (position - m_start); }
  uint32_t BytesFrom(uint64_t position) const { return m_count - static_cast<uint32_t>(position - m_start); }
  uint64_t Start() const { return m_start; }
  uint32_t Count() const { return m_count; }

 private:
  HSFILERecord* m_file;
  uint8_t m_bytes[kWindowSize];
  uint64_t m_start = 0;
  uint32_t m_count = 0;
  bool m_valid = false;
};

// The checks of a candidate header, `available` bytes of which are in the
// window, in their order; on success `header` holds it with the fields of
// versions below 3 derived.
bool ExamineHeader(const uint8_t* bytes, uint32_t available, uint64_t fileSize, ArchiveHeader& header) {
  header = {};
  const uint32_t size = Get32(bytes + 4);
  const uint16_t version = Get16(bytes + 12);
  // A file holds only the header's first header-size bytes; the copy keeps
  // the fields its version defines.
  const uint32_t defined = version >= 3 ? kFullHeader : version == 0 ? 32 : kFirstFields;
  std::memcpy(&header, bytes, std::min(defined, available));
  if (header.magic != kArchiveHeaderMagic) return false;
  switch (version) {
    case 0:
      if (size != 32) return false;
      break;
    case 1:
      if (size != 44) return false;
      break;
    case 2:
      // Handled as version 1; what a 68-byte header carries from offset 44
      // on is not used.
      if (size != 44 && size != 68) return false;
      header.formatVersion = 1;
      break;
    default:
      if (size < kFullHeader) return false;
      break;
  }
  const uint64_t m = header.blockTableCount;
  if (header.formatVersion < 3) {
    const uint64_t hashAt = header.HashTablePosition(), blockAt = header.BlockTablePosition();
    header.md5ChunkSize = 0;
    header.hashTableStoredSize = blockAt - hashAt;
    if (header.hiBlockTablePosition == 0) {
      header.blockTableStoredSize = 16 * m;
      header.archiveSize64 = std::min<uint64_t>(blockAt + 16 * m, header.archiveSize32);
    } else {
      header.blockTableStoredSize = header.hiBlockTablePosition - blockAt;
      header.hiBlockTableSize = 2 * m;
      header.archiveSize64 = header.hiBlockTablePosition + 2 * m;
    }
  }
  const uint64_t H = header.HashTablePosition(), B = header.BlockTablePosition();
  const uint64_t HB = header.hiBlockTablePosition, n = header.hashTableCount, F = fileSize;
  if (H == 0 || H > F) return false;
  if (B < H || B > H + 16 * n || B > F) return false;  // no gap between the two tables
  if (HB != 0 && HB < B) return false;
  if (HB > B + 16 * m || HB > F || HB + 2 * m > F) return false;
  if (header.formatVersion >= 3 && header.archiveSize64 > F) return false;
  return true;
}

bool RepairOff() { return System_KVLGlobals::GetKarvelGlobals().repairOff; }

// The search and the finish; a failure says why the open ends.
std::optional<Failure> OpenArchive(ARCHIVEREC* record, uint32_t flags) {
  HSFILERecord* file = record->archiveFile.get();
  const int64_t reportedSize = file ? file->GetFileSize() : -1;
  const uint64_t fileSize = reportedSize > 0 ? static_cast<uint64_t>(reportedSize) : 0;
  const bool noSearch = flags & kArchiveNoSearch;
  const bool localOnly = flags & kArchiveLocalOnly;
  bool takeLast = flags & kArchiveTakeLast;
  std::optional<uint64_t> lastFound;
  bool repairTried = false;
  ArchiveHeader header{};
  SearchWindow window(file);
  // A new window at the position. Streamed data must be local when asked
  // for; a read that fails on an HTTP error ends the open, any other failed
  // read counts as a read of nothing.
  auto readWindow = [&](uint64_t at) -> std::optional<Failure> {
    if (localOnly &&
        !Tarnwick::Streaming::IsLocal(file ? file->GetFileHandle() : nullptr, static_cast<int64_t>(at), kWindowSize))
      return Failure{kErrorNotLocal, "OpenArchive - not local"};
    if (!window.Read(at) && Tarnwick::Debug::ErrorStackRecord::FindCategory(Tarnwick::File::GetLastErrorStack(),
                                                                            Tarnwick::Debug::kCategoryHTTP))
      return Failure{kErrorNotLocal, "OpenArchive - HTTP error - %s"};
    return std::nullopt;
  };
  uint64_t position = record->archiveStart;

  for (;;) {
    // The first fields at the position, in a window read there when the
    // current one does not hold them.
    if (!window.Holds(position, kFirstFields))
      if (std::optional<Failure> failure = readWindow(position)) return failure;
    if (!window.Holds(position, kFirstFields) || position + kFirstFields > fileSize) {
      if (takeLast && lastFound) {
        // The end of the file: back to the last archive found, which is
        // read and examined once more and taken there.
        position = *lastFound;
        takeLast = false;
        window.Drop();
        continue;
      }
      return Failure{kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s"};
    }

    bool found = false;
    const uint32_t magic = Get32(window.At(position));
    if (magic == kUserDataMagic) {
      const uint8_t* userData = window.At(position);
      const uint32_t offset = Get32(userData + 8);
      record->userDataPosition = position + 12;
      record->userDataSize = Get32(userData + 4);
      // A user-data header that points at itself would hold the search in
      // place; it counts as a position without a header.
      if (offset != 0) {
        position += offset;
        continue;
      }
    } else if (magic == kArchiveHeaderMagic) {
      const uint8_t* candidate = window.At(position);
      const bool digested = Get16(candidate + 12) >= 3 && Get32(candidate + 4) >= kFullHeader;
      bool usable = true;
      if (digested && !window.Holds(position, kFullHeader)) {
        if (std::optional<Failure> failure = readWindow(position)) return failure;
        usable = window.Holds(position, kFullHeader);  // a header cut short by the file's end
      }
      if (usable && digested) {
        candidate = window.At(position);
        Tarnwick::Util::Digest<16> digest;
        Tarnwick::Util::MD5::Hash(digest, candidate, kDigestedBytes);
        if (std::memcmp(digest.bytes, candidate + kDigestedBytes, sizeof(digest.bytes)) != 0) {
          PushError(kErrorNotArchive, "%s - Failed to validate archive header hash - %s", "s_OpenArchive",
                    record->name);
          usable = !RepairOff() && !localOnly &&
                   Tarnwick::Karvel::KvlRepairOnDemandErrorHandler::HandleKVLHeaderV3Error(
                       file, window.At(position), static_cast<int64_t>(position), window.BytesFrom(position));
        }
      }
      found = usable && ExamineHeader(window.At(position), window.BytesFrom(position), fileSize, header);
    }

    if (found) {
      record->archiveStart = position;
      record->archiveEnd = position + header.archiveSize64;
      lastFound = position;
      if (!takeLast) break;
      // A later archive may follow this one. (An archive of size 0 would
      // leave the position where it is.)
      position = std::max(RoundUp(record->archiveEnd, kSearchStep), position + kSearchStep);
      if (!noSearch) continue;
      // With "no search" as well the new position counts as one without a
      // header: the two flags open nothing unless a repair succeeds.
    }

    // No header here.
    if (!noSearch) {
      position += kSearchStep;
      continue;
    }
    if (repairTried || RepairOff() || localOnly ||
        !Tarnwick::Karvel::KvlRepairOnDemandErrorHandler::HandleKVLHeaderError(
            file, static_cast<int64_t>(window.Start()), window.Count()))
      return Failure{kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s"};
    repairTried = true;
    window.Drop();  // the same position is read again
  }

  // Sector sizes beyond 32 bits cannot be handled: the checker of archive
  // files refuses them too.
  if ((header.sectorShift & 0x1F) > kLargestSectorShift)
    return Failure{kErrorNotArchive, "OpenArchive - SFILE_ERROR_NOT_ARCHIVE - %s"};
  record->header = header;
  record->options.sectorSize = 512u << (header.sectorShift & 0x1F);
  if (flags & kArchiveNoTruncate) record->options.truncateAtCommit = false;
  record->checksumFlags = 5;
  record->compression.push_back({Tarnwick::Karvel::kTypeZlib, 0});
  // From now on every read through the archive file is relative to the
  // archive start, so table positions are used as they stand.
  if (file && file->get()) file->get()->userDataOffset = static_cast<int64_t>(record->archiveStart);
  if ((flags & kArchiveLoadTables) && !record->InitializeTables())
    return Failure{kErrorInitTables, "OpenArchive - INIT TABLE ERROR - %s"};
  return std::nullopt;
}

}  // namespace

bool s_OpenArchive(ARCHIVEREC* record, uint32_t flags, uint64_t* handle) {
  if (const std::optional<Failure> failure = OpenArchive(record, flags)) {
    ReportError(failure->code, failure->message, record->name);
    return false;
  }
  if (handle) *handle = record->handle;
  record->openFlags &= ~kArchiveLocalOnly;
  return true;
}

}  // namespace System_SFile
