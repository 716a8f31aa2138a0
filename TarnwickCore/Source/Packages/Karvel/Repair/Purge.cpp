// The two repair steps of a file that failed to read: purging its local
// copy, which makes streaming storage forget the file's stored bytes (and
// its MD5 list) so that the next read fetches them from the server again;
// and purging its copy in a cache archive, which deletes it there so that
// the next lookup finds it in an archive further down.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Layers/HandleRecord.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Repair.h"
#include "Tarnwick/Streaming.h"

namespace System_Karvel {

namespace {

// The archive a file was opened through, else the one that holds it; 0
// for a plain file.
uint64_t OwningArchive(const KvlHandleRecord* record) {
  return record->archiveHandle ? record->archiveHandle : record->archive ? record->archive->handle : 0;
}

}  // namespace

bool PurgeCacheFile(HSFILERecord* file) {
  KvlHandleRecord* record = file ? file->get() : nullptr;
  if (!record) return false;
  const uint64_t handle = OwningArchive(record);
  if (handle == 0) return false;
  System_SFile::ArchivePtr held(handle);
  // Only the files of a cache may be dropped.
  if (!held || !(held->openFlags & (Tarnwick::Karvel::kArchiveWritable | Tarnwick::Karvel::kArchiveCache)))
    return false;
  const char* name = record->name ? record->name : "";
  const bool deleted = SFileDeleteFile(handle, name, 0) != Tarnwick::Karvel::kDeleteFailed;
  Tarnwick::Repair::LogRepair("Cache Purge of %s: %s\n", name, deleted ? "success" : "failed");
  return deleted;
}

bool PurgeLocalFile(HSFILERecord* file) {
  KvlHandleRecord* record = file ? file->get() : nullptr;
  if (!record) return false;
  // The file's own stream (a plain file), else its archive file's stream,
  // whose positions start where the archive's file starts.
  ARCHIVEREC* archive = record->archive;
  Tarnwick::File::StreamRecord* stream = record->stream;
  int64_t streamStart = 0;
  if (!stream && archive && archive->archiveFile && archive->archiveFile->get()) {
    stream = archive->archiveFile->get()->stream;
    streamStart = static_cast<int64_t>(archive->archiveStart);
  }
  if (!stream) return false;

  const uint64_t handle = OwningArchive(record);
  if (handle == 0) return false;
  System_SFile::ArchivePtr held(handle);
  if (!held) return false;

  const int64_t storedSize = static_cast<int64_t>(record->blockEntry.storedSize);
  const int64_t position = static_cast<int64_t>(record->blockEntry.position);
  int64_t length = storedSize;
  if (const int64_t chunk = held->MD5ChunkSize(); chunk > 0) length += 16 * ((storedSize + chunk - 1) / chunk);

  const bool purged = Tarnwick::Streaming::MakeRemote(stream, streamStart + position, length);
  Tarnwick::Repair::LogRepair("Repair of %s: %s, %lld, %lld\n", record->name ? record->name : "",
                              purged ? "success" : "failed", static_cast<long long>(position),
                              static_cast<long long>(storedSize));
  return purged;
}

}  // namespace System_Karvel
