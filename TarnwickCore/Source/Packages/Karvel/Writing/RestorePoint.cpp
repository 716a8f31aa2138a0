// Restore points (the format and rules are in RestorePoint.h).
//
// Positions. The archive file record of an open archive addresses its file
// from the archive start (its user-data offset), while the record that
// `ApplyRestorePoint` is given is freshly opened and addresses the file from
// its first byte. The head therefore records positions in the file, and each
// side converts them by the user-data offset of the record it reads or
// writes through. For an archive at the start of its file the two agree.
//
// A valid restore point is written back through the archive file record it
// is given; when that record cannot write (opened for reading only), through
// a writable stream of the same file, after which the record is reopened.
//
// Copies and digests go in pieces of at most 1 MiB, so a large tail never
// has to fit in memory at once; regions of up to 4096 bytes stay off the
// heap.
#include "Packages/Karvel/Writing/RestorePoint.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace System_SFile {

namespace {

constexpr uint32_t kHeadSize = 24;
constexpr uint32_t kDigestSize = 16;
constexpr uint32_t kPiece = 1 << 20;
constexpr uint32_t kCreateMode = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite |
                                 Tarnwick::File::kOpenCreateTruncate | Tarnwick::File::kOpenExclusive;  // 0x0C03
constexpr uint32_t kReadMode = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenMustExist;         // 0x1001
constexpr uint32_t kWriteBackMode = Tarnwick::File::kOpenRead | Tarnwick::File::kOpenWrite | Tarnwick::File::kOpenMustExist;
constexpr const char* kInternalFiles[] = {"(attributes)", "(listfile)", "(signature)"};

#pragma pack(push, 1)
struct RestorePointHead {
  uint64_t headerPosition;
  uint32_t headerLength;
  uint64_t tailPosition;
  uint32_t tailLength;
};
#pragma pack(pop)
static_assert(sizeof(RestorePointHead) == kHeadSize);

using PieceBuffer = Tarnwick::Util::Buffer<4096, uint8_t>;

// One end of a copy: an engine file record (positions relative to its
// user-data offset) or a plain file stream.
class FileAdapter {
 public:
  explicit FileAdapter(HSFILERecord* file) : m_file(file) {}
  explicit FileAdapter(Tarnwick::File::StreamRecord* stream) : m_stream(stream) {}

  // True only when exactly `length` bytes were read.
  bool Read(void* buffer, int64_t position, uint32_t length) const {
    if (m_stream) return Tarnwick::File::Read(m_stream, buffer, position, static_cast<int32_t>(length));
    uint32_t read = 0;
    return m_file && m_file->Read(buffer, position, length, &read) && read == length;
  }
  bool Write(const void* buffer, int64_t position, uint32_t length) const {
    if (m_stream) return Tarnwick::File::Write(m_stream, buffer, position, static_cast<int32_t>(length));
    return m_file && m_file->Write(buffer, position, length);
  }
  bool SetSize(int64_t size) const {
    if (m_stream) return Tarnwick::File::SetEOF(m_stream, size, Tarnwick::File::kFromStart);
    return m_file && m_file->SetFileSize(size);
  }
  bool Flush() const { return m_stream ? Tarnwick::File::Flush(m_stream) : m_file && m_file->Flush(); }

 private:
  HSFILERecord* m_file = nullptr;
  Tarnwick::File::StreamRecord* m_stream = nullptr;
};

class CopyHelper {
 public:
  CopyHelper(FileAdapter source, FileAdapter target) : m_source(source), m_target(target) {}

  bool Copy(int64_t sourcePosition, int64_t targetPosition, int64_t length) {
    while (length > 0) {
      const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(length, kPiece));
      if (!m_buffer.Resize(piece) || !m_source.Read(m_buffer.Data(), sourcePosition, piece) ||
          !m_target.Write(m_buffer.Data(), targetPosition, piece))
        return false;
      sourcePosition += piece;
      targetPosition += piece;
      length -= piece;
    }
    return true;
  }

 private:
  FileAdapter m_source;
  FileAdapter m_target;
  PieceBuffer m_buffer;
};

class MD5Helper {
 public:
  explicit MD5Helper(FileAdapter source) : m_source(source) {}

  // The MD5 of the source's first `length` bytes.
  bool GenerateDigest(int64_t length, Tarnwick::Util::Digest<16>& out) {
    Tarnwick::Util::MD5 md5;
    md5.Prepare();
    for (int64_t position = 0; position < length;) {
      const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(length - position, kPiece));
      if (!m_buffer.Resize(piece) || !m_source.Read(m_buffer.Data(), position, piece)) return false;
      md5.Process(m_buffer.Data(), piece);
      position += piece;
    }
    md5.Finish(out);
    return true;
  }

 private:
  FileAdapter m_source;
  PieceBuffer m_buffer;
};

// The header bytes a restore point keeps for a format version.
uint32_t SavedHeaderLength(uint16_t version) {
  switch (version) {
    case 0: return 32;
    case 1: return 44;
    default: return 208;
  }
}

int64_t UserDataOffset(const HSFILERecord* file) { return file->get() ? file->get()->userDataOffset : 0; }

// Writes the head and data of a restore point into `stream`; false when any
// piece failed.
bool WriteRestorePoint(ARCHIVEREC* record, Tarnwick::File::StreamRecord* stream) TW_REQUIRES(record->lock.mutex) {
  HSFILERecord* archive = record->archiveFile.get();
  const int64_t base = UserDataOffset(archive);
  const int64_t archiveEnd = static_cast<int64_t>(record->archiveEnd);
  const int64_t start = static_cast<int64_t>(record->archiveStart);
  const int64_t tail = std::clamp(start + record->GetRestoreTailOffset(), start, archiveEnd);
  RestorePointHead head{static_cast<uint64_t>(start), SavedHeaderLength(record->header.formatVersion),
                        static_cast<uint64_t>(tail), 0};
  if (archiveEnd - tail > int64_t{UINT32_MAX}) return false;
  head.tailLength = static_cast<uint32_t>(archiveEnd - tail);

  CopyHelper copy{FileAdapter(archive), FileAdapter(stream)};
  if (!copy.Copy(start - base, kHeadSize, head.headerLength) ||
      !copy.Copy(tail - base, kHeadSize + head.headerLength, head.tailLength) ||
      !Tarnwick::File::Write(stream, &head, 0, static_cast<int32_t>(kHeadSize)))
    return false;
  const int64_t digested = int64_t{kHeadSize} + head.headerLength + head.tailLength;
  Tarnwick::Util::Digest<16> digest;
  return MD5Helper{FileAdapter(stream)}.GenerateDigest(digested, digest) &&
         Tarnwick::File::Write(stream, digest.bytes, digested, static_cast<int32_t>(kDigestSize)) &&
         // On the device before the archive's first change is.
         Tarnwick::File::Flush(stream);
}

enum class Applied { Invalid, Restored, WriteFailed };

// The head of the restore point open in `stream`, when the restore point is
// valid: exactly 40 + H + T bytes long, its digest matching.
std::optional<RestorePointHead> CheckRestorePoint(Tarnwick::File::StreamRecord* stream) {
  RestorePointHead head{};
  if (!Tarnwick::File::Read(stream, &head, 0, static_cast<int32_t>(kHeadSize))) return std::nullopt;
  Tarnwick::File::FileInfo info{};
  const int64_t data = int64_t{kHeadSize} + head.headerLength + head.tailLength;
  if (!Tarnwick::File::GetFileInfo(stream, &info) || info.size < 0 || info.size > int64_t{UINT32_MAX} ||
      info.size != data + kDigestSize)
    return std::nullopt;
  Tarnwick::Util::Digest<16> stored, computed;
  if (!Tarnwick::File::Read(stream, stored.bytes, data, static_cast<int32_t>(kDigestSize)) ||
      !MD5Helper{FileAdapter(stream)}.GenerateDigest(data, computed) || computed != stored)
    return std::nullopt;
  return head;
}

// Writes the saved regions back, the tail first and the header, with its
// magic, last; then cuts the file to the saved archive end and flushes.
// `base` is where the target's positions start in the file.
bool WriteBack(Tarnwick::File::StreamRecord* stream, const RestorePointHead& head, const FileAdapter& target,
               int64_t base) {
  const int64_t tail = static_cast<int64_t>(head.tailPosition);
  CopyHelper copy{FileAdapter(stream), target};
  return copy.Copy(kHeadSize + head.headerLength, tail - base, head.tailLength) &&
         copy.Copy(kHeadSize, static_cast<int64_t>(head.headerPosition) - base, head.headerLength) &&
         target.SetSize(tail + head.tailLength - base) && target.Flush();
}

// A record opened for reading only cannot take the write-back; the archive
// then does not open at all (its magic is cleared) until a writable open
// comes. So the file is restored through a writable stream of its own, and
// the record is opened again to see it.
bool WriteBackThroughOwnStream(Tarnwick::File::StreamRecord* stream, const RestorePointHead& head,
                               HSFILERecord* archive) {
  Tarnwick::File::StreamRecord* file = nullptr;
  if (!Tarnwick::File::Open(archive->GetFileName(), kWriteBackMode, file)) return false;
  const bool restored = WriteBack(stream, head, FileAdapter(file), 0);
  Tarnwick::File::Close(file);
  System_Karvel::KvlParams reload;
  reload.operation = &Tarnwick::Karvel::Kvlsystem::reload;
  return restored && System_Karvel::CallStack(archive->get(), &reload);
}

Applied Apply(Tarnwick::File::StreamRecord* stream, HSFILERecord* archive) {
  const std::optional<RestorePointHead> head = CheckRestorePoint(stream);
  if (!head) return Applied::Invalid;
  if (WriteBack(stream, *head, FileAdapter(archive), UserDataOffset(archive)) ||
      WriteBackThroughOwnStream(stream, *head, archive))
    return Applied::Restored;
  return Applied::WriteFailed;
}

}  // namespace

namespace ArchiveCheckpoint {

bool CanCreateRestorePoint(const ARCHIVEREC* record) {
  return record && record->archiveFile && record->archiveFile->get() && record->archiveFile->GetFileName()[0] &&
         !record->finalise && (record->openFlags & kArchiveWritable);
}

void GetRestorePointName(Tarnwick::string& out, const char* archiveFileName) {
  out = archiveFileName ? archiveFileName : "";
  out += kRestorePointSuffix;
}

bool CreateRestorePoint(ARCHIVEREC* record) TW_REQUIRES(record->lock.mutex) {
  if (!CanCreateRestorePoint(record)) return false;
  Tarnwick::string name;
  GetRestorePointName(name, record->archiveFile->GetFileName());
  Tarnwick::File::StreamRecord* stream = nullptr;
  if (!Tarnwick::File::Open(name.c_str(), kCreateMode, stream)) return false;  // also when one is there
  const bool written = WriteRestorePoint(record, stream);
  Tarnwick::File::Close(stream);
  if (!written) Tarnwick::File::Delete(name.c_str());
  return written;
}

bool ApplyRestorePoint(HSFILERecord* archiveFile) {
  if (!archiveFile) return false;
  Tarnwick::string name;
  GetRestorePointName(name, archiveFile->GetFileName());
  if (Tarnwick::File::Exists(name.c_str()) == Tarnwick::File::kMissing) return false;
  Tarnwick::File::StreamRecord* stream = nullptr;
  if (!Tarnwick::File::Open(name.c_str(), kReadMode, stream)) return false;
  const Applied applied = Apply(stream, archiveFile);
  Tarnwick::File::Close(stream);
  // A restore point whose writing back failed is the only copy of the last
  // committed header and tail: it stays for the next open.
  if (applied != Applied::WriteFailed) Tarnwick::File::Delete(name.c_str());
  return applied == Applied::Restored;
}

void DeleteRestorePoint(const char* archiveFileName) {
  Tarnwick::string name;
  GetRestorePointName(name, archiveFileName);
  if (Tarnwick::File::Exists(name.c_str()) != Tarnwick::File::kMissing) Tarnwick::File::Delete(name.c_str());
}

}  // namespace ArchiveCheckpoint

int64_t ARCHIVEREC::GetMetadataOffset() {
  int64_t offset = kNoOffset;
  for (const char* name : kInternalFiles) offset = std::min(offset, GetOffset(this, name));
  return offset;
}

int64_t ARCHIVEREC::GetRestoreTailOffset() {
  return std::min(GetMetadataOffset(), GetUsedEnd(*this, header.headerSize));
}

bool ARCHIVEREC::CreateRestorePoint() { return ArchiveCheckpoint::CreateRestorePoint(this); }

bool ARCHIVEREC::ApplyRestorePoint(HSFILERecord* archiveFile) { return ArchiveCheckpoint::ApplyRestorePoint(archiveFile); }

}  // namespace System_SFile
