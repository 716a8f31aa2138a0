// Archive locality of whole files and of stored ranges: whether they are
// local, how much of them is, fetching them with their patch chains, and
// forgetting them.
//
// A delta file is fetched link by link: the file, then the base its patch
// applies to, and so on. Without waiting, each link's completion starts the
// next one and the caller's callback completes after the last link (or the
// first that failed).
#include "Packages/Karvel/Locality/FileDetails.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Layers/KvlHandleRecord.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Packages/Streaming/Storage/StorageState.h"

#include "Tarnwick/Karvel/DeltaFiles.h"
#include "Tarnwick/Karvel/Locality.h"
#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>

namespace System_Karvel::Locality {

namespace Streaming = Tarnwick::Streaming;
using Tarnwick::Util::Digest;

namespace {

// A chain longer than this is taken for a loop.
constexpr int kMostLinks = 256;

}  // namespace

int64_t FileDetails::StreamedSize() const { return ::GetStreamedFileSize(storedSize, archive); }

// Returns the parts of the holding file that a stored range depends on. Take position 1000,
// storedSize 50000 and chunks of 16384: offset 16000 with length 1000 touches chunks 0 and 1, so
// the result is {51000, 32} for two MD5 entries and {17000, 1000} for the data. The caller's array
// must have room for two spans, and entries past the returned count are left unset.
int FileDetails::Spans(int64_t offset, int64_t length, Span spans[2]) const {
  if (offset < 0 || offset >= storedSize) return 0;
  // Compared against the remaining bytes rather than as offset + length, so a huge length cannot
  // overflow. With storedSize 50000 and offset 49000, a length of 5000 becomes 1000.
  length = std::min(length, storedSize - offset);
  if (length <= 0) return 0;
  int count = 0;
  if (md5ChunkSize > 0) {
    const int64_t first = offset / md5ChunkSize;
    // The last byte, not the end, picks the chunk: offset 0 with length 16384 ends in chunk 0 for
    // chunks of 16384, where dividing the end itself would add an entry for chunk 1. It relies on
    // length being at least 1 here.
    const int64_t last = (offset + length - 1) / md5ChunkSize;
    spans[count++] = {position + storedSize + 16 * first, 16 * (last - first + 1)};
  }
  spans[count++] = {position + offset, length};
  return count;
}

// Looks the file up through its archive tables and copies what is needed, so `details` is written
// only on success. The lookup hands back a record with an internal reference, which this function
// has to drop.
bool DetailsOf(uint64_t archive, const char* name, const Digest<16>& md5, uint32_t flags, FileDetails& details) {
  System_SFile::ARCHIVEREC* record = nullptr;
  System_SFile::BLOCKENTRY entry{};
  uint64_t found = 0;
  if (!name || !SFileGetFileDetails(archive, name, md5, flags, &found, record, &entry)) return false;
  details = FileDetails{};
  // Taken from the record and not from the argument, which callers may pass as 0, so later steps
  // of a patch chain start from the archive where the file was found.
  details.archive = record->handle;
  details.stream = record->archiveFile ? record->archiveFile->GetFileHandle() : nullptr;
  // Entry positions count from the start of the archive, which need not be the start of the
  // holding file: an archive starting at 512 with an entry at 4096 gives 4608.
  details.position = static_cast<int64_t>(record->archiveStart + entry.position);
  details.storedSize = static_cast<int64_t>(entry.storedSize);
  details.size = static_cast<int64_t>(entry.fileSize);
  details.flags = entry.flags;
  details.md5 = entry.md5;
  details.isDelta = entry.isDelta;
  details.md5ChunkSize = record->MD5ChunkSize();
  details.sectorSize = record->options.sectorSize;
  // Has to stay after the last read of `record`. What remains in `details` is copied values and a
  // bare stream pointer.
  record->RemoveInternalArchiveRef();
  return true;
}

// Reads the same facts from the open file's own record, with no lookup by name and no archive
// reference to drop.
bool DetailsOf(HSFILERecord* file, FileDetails& details) {
  const Tarnwick::Karvel::KvlHandleRecord* handle = file ? file->get() : nullptr;
  if (!handle) return false;
  details = FileDetails{};
  if (handle->archive) {
    const System_SFile::BLOCKENTRY& entry = handle->blockEntry;
    details.archive = handle->archive->handle;
    details.stream = file->GetArchiveFileHandle();
    details.position = static_cast<int64_t>(handle->archive->archiveStart + entry.position);
    details.storedSize = static_cast<int64_t>(entry.storedSize);
    details.size = static_cast<int64_t>(entry.fileSize);
    details.flags = entry.flags;
    details.md5 = entry.md5;
    details.isDelta = entry.isDelta;
    details.md5ChunkSize = handle->archive->MD5ChunkSize();
    details.sectorSize = handle->archive->options.sectorSize;
  } else {
    // A plain disk file holds itself.
    details.stream = file->GetFileHandle();
    // The other fields keep their defaults: position 0, no MD5 chunks, no flags and no delta.
    // `Spans` then yields just the data span, and a walk of the patch chain ends at this file.
    details.storedSize = details.size = file->GetFileSize();
  }
  return true;
}

// Opens the current link as a patch, reads the digest of the base it applies to, and looks that
// base up under the same name. The patch's own data gets read here, so callers make the current
// link local, or check that it is, before calling.
int NextLinkInPatchChain(FileDetails& details, const char* name) {
  if (!details.isDelta) return 0;
  HSFILERecord* patch = nullptr;
  // Opened with its patch data: the MD5s of the base it applies to and of
  // the file it makes (a patch that cannot be read ends the chain).
  using Tarnwick::Karvel::kFileReadMetadata;
  // The digest in `details` picks this exact link; the name alone would not do, since the links of
  // a chain share it.
  if (!SFileOpenFileEx(details.archive, name, details.md5, kFileReadMetadata, &patch, nullptr, -1) || !patch) return 2;
  Digest<16> base{}, target{};
  const bool hasPatch = Tarnwick::Karvel::GetPatchChainInfo(patch, &base, &target);
  // Both digests have been copied out by now, so a single close here serves the failing and the
  // succeeding path.
  SFileCloseFile(patch);
  // A patch whose base is what it makes can never end.
  if (!hasPatch || base == target) return 2;
  // Filled separately so that `details` still describes the current link when the base is not
  // found.
  FileDetails next;
  if (!DetailsOf(details.archive, name, base, Tarnwick::Karvel::kFileAfterArchive, next)) return 2;
  details = next;
  return 1;
}

// Asks span by span and stops at the first answer other than 1, which is passed on unchanged. With
// a count of 0 the answer is 1, as nothing is needed.
int IsLocal(const FileDetails& details, const Span* spans, int count) {
  for (int i = 0; i < count; ++i) {
    const int local = Streaming::IsLocal(details.stream, spans[i].offset, spans[i].size);
    if (local != 1) return local;
  }
  return 1;
}

// One span is enough because the MD5 list directly follows the data.
Span Whole(const FileDetails& details) { return {details.position, details.StreamedSize()}; }

// Uses its own copy of `details` as a cursor along the chain. Each link is checked before it is
// opened as a patch, so a link that is not local ends the walk without being read. A chain that
// cannot be followed, or is still going after 256 links, answers -1.
int WholeFileLocality(FileDetails details, const char* name) {
  for (int link = 0; link < kMostLinks; ++link) {
    const int local = Streaming::IsLocal(details.stream, details.position, details.StreamedSize());
    if (local != 1) return local;
    if (!details.isDelta) return 1;
    if (NextLinkInPatchChain(details, name) != 1) return -1;
  }
  return -1;
}

namespace {

// Completes one link of a delta file's chain and starts the next.
class DeltaCompletionCallback final : public Streaming::CompletionCallback {
 public:
  // Takes over one reference on the caller's callback (may be null).
  DeltaCompletionCallback(const FileDetails& details, const char* name, Streaming::CompletionCallback* caller,
                          void* userData)
      : m_details(details), m_name(name ? name : ""), m_caller(caller), m_userData(userData) {}

  // Runs when the last reference on this link is released. On success it looks for the base and
  // starts it as a new link; otherwise the chain ends and the caller's reference is let go.
  void Callback() override {
    // Set before the release further down, because that release may complete the caller's
    // callback, which would then read `success` too early.
    if (m_caller && !success.load()) m_caller->success.store(false);
    FileDetails next = m_details;
    if (success.load() && NextLinkInPatchChain(next, m_name.c_str()) == 1) {
      // The new link copies the name and details in its constructor, so deleting this object
      // afterwards leaves it nothing dangling.
      Start(next, m_name.c_str(), m_caller, m_userData);  // the next link takes the caller's reference over
    } else if (m_caller) {
      m_caller->Release();
    }
    delete this;
  }

  // Makes one link local; the chain holds one reference on `caller`.
  static bool Start(const FileDetails& details, const char* name, Streaming::CompletionCallback* caller,
                    void* userData) {
    // On the heap, because the link outlives this call while the request runs and ends with
    // `delete this`.
    auto* link = new DeltaCompletionCallback(details, name, caller, userData);
    // This reference keeps the link from completing, and so deleting itself, while the request is
    // still being made. After the matching release the link may be gone, so nothing below may
    // touch it.
    link->Acquire();
    const Span whole = Whole(details);
    const bool accepted = Streaming::MakeLocal(details.stream, whole.offset, whole.size, link, userData);
    link->Release();  // completes the link once the request is done with it
    return accepted;
  }

 private:
  FileDetails m_details;
  // A copy, since the caller's string need not last until the request completes.
  Tarnwick::string m_name;
  // The one reference the chain holds travels from link to link in this pointer, and the link that
  // ends the chain releases it.
  Streaming::CompletionCallback* m_caller;
  void* m_userData;
};

}  // namespace

// Waiting, it walks the chain in a loop here; otherwise it starts the first link and the
// completions do the walking. `params` is used only when waiting, and without waiting the result
// tells only whether the first request was accepted.
bool DoMakeLocal(bool blocking, FileDetails details, const char* name, Streaming::MakeLocalParams* params,
                 Streaming::CompletionCallback* callback, void* userData) {
  if (blocking) {
    for (int link = 0; link < kMostLinks; ++link) {
      const Span whole = Whole(details);
      if (!Streaming::MakeLocalBlocking(details.stream, whole.offset, whole.size, params, userData)) return false;
      // Asked only once the link's bytes are local, as finding the base means reading the patch.
      // On 1, `details` already describes the base, and `continue` goes on with the enclosing
      // loop.
      switch (NextLinkInPatchChain(details, name)) {
        case 0: return true;
        case 1: continue;
        default: return false;
      }
    }
    return false;
  }
  // Taken before the start, because the first link may complete, and release this reference,
  // before `Start` returns.
  if (callback) callback->Acquire();  // the chain's, let go after its last link
  return DeltaCompletionCallback::Start(details, name, callback, userData);
}

bool MakeSpansLocal(const FileDetails& details, const Span* spans, int count, bool blocking,
                    Streaming::MakeLocalParams* params, Streaming::CompletionCallback* callback, void* userData) {
  bool accepted = true;
  // Without this reference the callback could complete after the MD5 span, before the data span
  // has been requested. It also completes the callback when waiting, as the blocking calls are not
  // given it.
  if (callback) callback->Acquire();
  // A refused span stops the loop, so later spans are not requested.
  for (int i = 0; i < count && accepted; ++i) {
    accepted = blocking ? Streaming::MakeLocalBlocking(details.stream, spans[i].offset, spans[i].size, params, userData)
                        : Streaming::MakeLocal(details.stream, spans[i].offset, spans[i].size, callback, userData);
  }
  if (callback) {
    // Must come before the release, which may be the one that completes the callback.
    if (!accepted) callback->success.store(false);
    callback->Release();
  }
  return accepted;
}

// Adds to both counts and never resets them, so callers can sum several files and must set the
// counts to zero first.
void AddAmounts(const FileDetails& details, const Span* spans, int count, int64_t* local, int64_t* total) {
  for (int i = 0; i < count; ++i) {
    // A holding file that is not streamed counts as fully present. A negative amount is raised to
    // 0 below, so it cannot lower the sum, while the total still grows by the full span.
    const int64_t present = Streaming::IsStreamedFile(details.stream)
                                ? Streaming::GetIsLocalAmount(details.stream, spans[i].offset, spans[i].size)
                                : spans[i].size;
    *local += std::max<int64_t>(present, 0);
    *total += spans[i].size;
  }
}

}  // namespace System_Karvel::Locality

namespace Locality = System_Karvel::Locality;
using Locality::FileDetails;
using Locality::Span;
namespace Streaming = Tarnwick::Streaming;

// ---- Whole files -----------------------------------------------------------------

int64_t GetStreamedFileSize(int64_t storedSize, uint64_t archive) {
  return System_SFile::GetStreamedFileSize(storedSize, archive);
}

// Answers 1 when the file and its whole patch chain are local, and -1 when the name is not found
// or the chain cannot be followed; other values come straight from the streaming layer.
int GetFileLocality(uint64_t archive, const char* name) {
  FileDetails details;
  if (!Locality::DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return -1;
  return Locality::WholeFileLocality(details, name);
}

// The typed zero selects the overload taking an archive handle; a plain 0 would convert equally
// well to a null path and be ambiguous.
int SFileFileIsLocal(const char* name) { return SFileFileIsLocal(uint64_t{0}, name); }

// Outside streaming mode everything counts as local. A path with no archive handle also answers 1,
// unlike a name missing from a known archive, which answers -1.
int SFileFileIsLocal(const char* name, const char* archivePath) {
  if (!Streaming::IsStreamingMode()) return 1;
  const uint64_t archive = SFileGetArchiveHandle(archivePath, nullptr);
  return archive ? GetFileLocality(archive, name) : 1;
}

int SFileFileIsLocal(uint64_t archive, const char* name) {
  // The mode is tested first, so a name that does not exist answers 1 outside streaming mode and
  // -1 within it.
  return Streaming::IsStreamingMode() ? GetFileLocality(archive, name) : 1;
}

// Finds the file by its block index instead of its name, and checks just that one block's stored
// bytes without following a patch chain.
int SFileFileIsLocal(uint64_t archive, uint32_t blockIndex) {
  System_SFile::ArchivePtr record(archive);
  // An archive with a parent is replaced by the parent, so the index, the start and the holding
  // file below all belong to the same record.
  if (record && record->parentHandle) record.Set(record->parentHandle);
  if (!record || !record->archiveFile) return 1;
  // Comes before the size and the block entry are asked for, as both depend on the tables.
  record->InitializeTables();
  const int64_t streamed = static_cast<int64_t>(SFileGetStreamedFileSize(record->handle, blockIndex));
  // Nothing stored means nothing to fetch, so the block counts as local.
  if (streamed == 0) return 1;
  const System_SFile::BLOCKENTRY entry = record->GetBlockEntry(blockIndex);
  return Streaming::IsLocal(record->archiveFile->GetFileHandle(),
                            static_cast<int64_t>(record->archiveStart + entry.position), streamed);
}

// Compares bytes present with bytes needed, MD5 entries included: 1000 bytes across two chunks
// need 1032, and 1031 of them are not enough. Both counts start at 0 because the call only adds to
// them. A range outside the stored data needs nothing and counts as local.
bool SFileFileIsLocal(uint64_t archive, const char* name, int64_t offset, int64_t size) {
  int64_t local = 0, total = 0;
  SFileGetIsLocalAmount(archive, name, offset, size, &local, &total);
  return local >= total;
}

// Decides by the holding file's size against the archive's end. With an end of 1000, a file of
// 1000 bytes is complete and one of 900 is not; at 1100 the size proves nothing, so a writable
// archive is accepted and any other must be a partial file that has all of [0, 1000).
bool IsArchiveComplete(uint64_t archive) {
  System_SFile::ArchivePtr record(archive);
  if (!record || !record->archiveFile) return false;
  Tarnwick::File::StreamRecord* stream = record->archiveFile->GetFileHandle();
  Tarnwick::File::FileInfo info;
  if (!stream || !Tarnwick::File::GetFileInfo(stream, &info)) return false;
  const auto end = static_cast<int64_t>(record->archiveEnd);
  if (info.size == end) return true;
  if (info.size < end) return false;
  // A writable archive is a local one, never a partial file.
  if (record->openFlags & Tarnwick::Karvel::kArchiveWritable) return true;
  return Tarnwick::Storage::PartialFile::FileIsCompletePartialFile(stream, 0, end);
}

bool SFileIsPatched(HSFILERecord* file) { return file && file->get() && file->GetIsDelta(); }

bool SFileRegisterLocalPart(const char* path) { return Streaming::RegisterLocalPart(path, nullptr, nullptr, nullptr); }

// Opens an existing file for shared reading just to look for a part header. A null path, or a file
// that cannot be opened, answers false.
bool SFileIsStreamingPart(const char* path) {
  Tarnwick::File::StreamRecord* record = nullptr;
  if (!path || !Tarnwick::File::Open(Tarnwick::File::GetFilesystem<true>(), path,
                                      Tarnwick::File::kOpenMustExist | Tarnwick::File::kOpenReadShared |
                                          Tarnwick::File::kOpenRead,
                                      record)) {
    return false;
  }
  // Kept in a variable so that the file is closed before returning, whatever the answer.
  const bool part = Tarnwick::Storage::PartialFile::FileHasPartHeader(record);
  Tarnwick::File::Close(record);
  return part;
}

// ---- Amounts ---------------------------------------------------------------------

void SFileGetIsLocalAmount(uint64_t archive, const char* name, int64_t offset, int64_t size, int64_t* local,
                           int64_t* total) {
  FileDetails details;
  // On a null count or an unknown file both counts stay as they were, so a caller summing several
  // files is not disturbed.
  if (!local || !total || !Locality::DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return;
  Span spans[2];
  // `Spans` fills the array while the arguments are evaluated, so it is complete before
  // `AddAmounts` reads it. A range outside the stored data gives a count of 0 and adds nothing.
  Locality::AddAmounts(details, spans, details.Spans(offset, size, spans), local, total);
}

void SFileGetIsLocalAmount(const char* name, int64_t* local, int64_t* total) {
  SFileGetIsLocalAmount(uint64_t{0}, name, local, total);
}

// Counts the file's own data and MD5 list only; the bases of a delta file are not included.
void SFileGetIsLocalAmount(uint64_t archive, const char* name, int64_t* local, int64_t* total) {
  FileDetails details;
  if (!local || !total || !Locality::DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return;
  const Span whole = Locality::Whole(details);
  Locality::AddAmounts(details, &whole, 1, local, total);
}

// Describes the file from its open record, so the amounts are those of the very version that is
// open, not of the first match for its name.
void SFileGetIsLocalAmount(HSFILERecord* file, int64_t* local, int64_t* total) {
  FileDetails details;
  if (!local || !total || !Locality::DetailsOf(file, details)) return;
  const Span whole = Locality::Whole(details);
  Locality::AddAmounts(details, &whole, 1, local, total);
}

// Counts a raw range of the archive file itself. The range is not cut to the file, so `size` goes
// into the total as given.
void GetIsLocalAmount(const char* archivePath, int64_t offset, int64_t size, int64_t* local, int64_t* total) {
  if (!local || !total) return;
  *local += Streaming::IsStreamedFile(archivePath) ? Streaming::GetIsLocalAmount(archivePath, offset, size) : size;
  *total += size;
}

// Sums over the storage units instead of over files. A unit with no backing store is left out of
// both counts, which keeps them comparable.
void SFileGetTotalIsLocalAmount(int64_t* local, int64_t* total) {
  if (!local || !total || !Tarnwick::Storage::IsInitialized()) return;
  // Held for the whole walk, and taken before the map is tested, so the map cannot be changed by
  // another holder of the mutex between the test and the loop.
  Tarnwick::Lock::ScopedMutex hold(Tarnwick::Storage::s_storageMutex);
  if (!Tarnwick::Storage::s_StorageMap) return;
  for (const auto& [id, unit] : *Tarnwick::Storage::s_StorageMap) {
    if (!unit->backingStore) continue;
    *total += unit->size;
    *local += unit->backingStore->GetTotalLocalSize();
  }
}

// ---- Fetching and forgetting ----------------------------------------------------

bool SFileMakeFileLocal(const char* name, bool blocking, Streaming::MakeLocalParams* params,
                        Streaming::CompletionCallback* callback, void* userData) {
  FileDetails details;
  // Archive 0 leaves the choice of archive to the lookup; the chain then continues from the one it
  // found.
  if (!Locality::DetailsOf(0, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return false;
  return Locality::DoMakeLocal(blocking, details, name, params, callback, userData);
}

bool SFileMakeFileLocal(const char* name, const char* archivePath, bool blocking, Streaming::MakeLocalParams* params,
                        Streaming::CompletionCallback* callback, void* userData) {
  const uint64_t archive = SFileGetArchiveHandle(archivePath, nullptr);
  FileDetails details;
  // A path with no archive handle fails here, before the lookup could take the 0 to mean no
  // particular archive.
  if (!archive || !Locality::DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return false;
  return Locality::DoMakeLocal(blocking, details, name, params, callback, userData);
}

bool SFileMakeFileLocal(HSFILERecord* file, bool blocking, Streaming::MakeLocalParams* params,
                        Streaming::CompletionCallback* callback, void* userData) {
  FileDetails details;
  // A file with no record or no stored bytes has nothing to fetch and counts as done.
  if (!Locality::DetailsOf(file, details) || details.storedSize == 0) return true;
  return Locality::DoMakeLocal(blocking, details, file->GetFileName(), params, callback, userData);
}

// Fetches only the stored range and the MD5 entries it needs, except for a delta file, where the
// range is ignored and every link is fetched whole.
bool SFileMakeFileLocal(uint64_t archive, const char* name, int64_t offset, int64_t size, bool blocking,
                        Streaming::MakeLocalParams* params, Streaming::CompletionCallback* callback, void* userData) {
  FileDetails details;
  if (!Locality::DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return false;
  if (details.isDelta) return Locality::DoMakeLocal(blocking, details, name, params, callback, userData);
  Span spans[2];
  const int count = details.Spans(offset, size, spans);
  if (count == 0) {
    // Nothing of the file lies there: done at once.
    if (callback) {
      // Taking and dropping a reference completes the callback although no request was made, so a
      // caller waiting for it is not left hanging.
      callback->Acquire();
      callback->Release();
    }
    return true;
  }
  return Locality::MakeSpansLocal(details, spans, count, blocking, params, callback, userData);
}

// Fetches part of a block found by index, with no callback. The offset counts from the start of
// the block's stored bytes, and only this block is fetched, not the bases of a delta.
bool SFileMakeFileLocal(uint64_t archive, uint32_t blockIndex, int64_t offset, int64_t size, bool blocking) {
  System_SFile::ArchivePtr record(archive);
  if (record && record->parentHandle) record.Set(record->parentHandle);
  if (!record || !record->archiveFile || offset < 0) return false;
  record->InitializeTables();
  const int64_t streamed = static_cast<int64_t>(SFileGetStreamedFileSize(record->handle, blockIndex));
  // Also keeps the length below positive for a positive `size`, since at least one byte is left
  // past the offset.
  if (streamed == 0 || offset >= streamed) return true;
  const System_SFile::BLOCKENTRY entry = record->GetBlockEntry(blockIndex);
  Tarnwick::File::StreamRecord* stream = record->archiveFile->GetFileHandle();
  const int64_t start = static_cast<int64_t>(record->archiveStart + entry.position) + offset;
  // With 5000 streamed bytes, offset 4500 and size 1000, the length becomes 500, so the request
  // does not run into whatever follows the block.
  const int64_t length = std::min(size, streamed - offset);
  return blocking ? Streaming::MakeLocalBlocking(stream, start, length, nullptr, nullptr)
                  : Streaming::MakeLocal(stream, start, length, nullptr, nullptr);
}

// Fetches a stored range of the open file alone, even when it is a delta. A range that holds none
// of its bytes returns false here, whereas the overload by archive and name reports it as done.
bool SFileMakeFileLocalPartial(HSFILERecord* file, int64_t offset, int64_t size, bool blocking,
                               Streaming::MakeLocalParams* params, Streaming::CompletionCallback* callback,
                               void* userData) {
  FileDetails details;
  if (!Locality::DetailsOf(file, details) || details.storedSize <= 0) return false;
  Span spans[2];
  const int count = details.Spans(offset, size, spans);
  if (count == 0) return false;
  return Locality::MakeSpansLocal(details, spans, count, blocking, params, callback, userData);
}

bool SFileMakeFileRemote(const char* name) { return SFileMakeFileRemote(uint64_t{0}, name); }

// Gives up the same span that `Whole` describes, data and MD5 list together. For a delta file that
// is its own link only; its bases stay as they are.
bool SFileMakeFileRemote(uint64_t archive, const char* name) {
  FileDetails details;
  if (!Locality::DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details)) return false;
  return Streaming::MakeRemote(details.stream, details.position, details.StreamedSize());
}
