// The engine-wide settings (written under the engine lock), the settings of
// one archive (under its record lock) and what can be asked about an open
// archive (single words, read without a lock while a reference is held).
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"

#include "Tarnwick/Karvel/SFile.h"

using namespace System_SFile;

namespace {

// Both path setters measure their input against this one size, taken from the base path buffer;
// the copy that follows is bounded by the buffer it fills.
constexpr uint32_t kSettingPathSize = sizeof(KarvelGlobals::basePath);

// Writes the settings under the engine lock.
template <class Change>
void ChangeSettings(Change change) {
  // The guard lives until the function returns, so a change made of several steps, such as the
  // base path and its separator, is whole before another lock holder sees it.
  Tarnwick::Lock::ScopedMutex guard(System_KVLGlobals::GetKarvelGlobalsLock());
  change(System_KVLGlobals::GetKarvelGlobals());
}

// Changes one archive under its record lock; false for a bad handle.
template <class Change>
bool ChangeArchive(uint64_t archive, Change change) {
  ArchivePtrLocked record(archive);
  // Handle 0 gets here with no error reported, while for a stale handle the lookup has already
  // reported kErrorInvalidHandle.
  if (!record) return false;
  change(*record.get());
  return true;
}

}  // namespace

// ---- Engine-wide settings -----------------------------------------------------

bool SFileEnableLoadAdditionalAttributes(bool enable) {
  // The flag is stored inverted: enabling writes false to attributesOff.
  ChangeSettings([&](KarvelGlobals& settings) { settings.attributesOff = !enable; });
  return true;
}

bool SFileEnableRawRead(bool enable) {
  ChangeSettings([&](KarvelGlobals& settings) { settings.rawReadOff = !enable; });
  return true;
}

void SFileDisableRepairOnDemand(bool disable) {
  ChangeSettings([&](KarvelGlobals& settings) { settings.repairOff = disable; });
}

bool SFileEnableDirectAccess(uint32_t flags) {
  ChangeSettings([&](KarvelGlobals& settings) { settings.directAccessFlags = flags; });
  return true;
}

bool SFileSetBasePath(const char* path) {
  // The extra 1 keeps room for a trailing separator beside the terminator. With a 260-byte buffer,
  // 258 characters pass (259 is below 260) and 259 are refused.
  if (path && *path && Tarnwick::String::Length(path) + 1 >= kSettingPathSize) {
    ReportError(kErrorBadPathname, "SFileSetBasePath - SFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  ChangeSettings([&](KarvelGlobals& settings) {
    // Null and empty both mean a reset, which is why the length check above skips them.
    if (!path || !*path) {
      System_KVLGlobals::ResetBasePath(settings);
      return;
    }
    // The copy comes first because the separator is added to the stored text, not to the caller's
    // string.
    Tarnwick::String::Copy(settings.basePath, path, sizeof(settings.basePath));
    Tarnwick::String::ForceTrailingSeparator(settings.basePath, sizeof(settings.basePath), 0);
  });
  return true;
}

bool SFileGetBasePath(char* buffer, uint32_t size) {
  // This only reads, but goes through ChangeSettings for its lock, so the copy cannot meet a path
  // that a setter has half written.
  ChangeSettings([&](KarvelGlobals& settings) { Tarnwick::String::Copy(buffer, settings.basePath, size); });
  return true;
}

bool SFileSetArchiveLogFile(const char* path) {
  // No separator is added here, so the check reserves the terminator alone: for 260 bytes, 259
  // characters pass, one more than SFileSetBasePath takes.
  if (path && Tarnwick::String::Length(path) >= kSettingPathSize) {
    ReportError(kErrorBadPathname, "SFileSetArchiveLogFile - SFILE_ERROR_BAD_PATHNAME");
    return false;
  }
  ChangeSettings([&](KarvelGlobals& settings) {
    // Only null clears the log path; an empty string still goes through MakeUnivPath, unlike in
    // SFileSetBasePath.
    if (path)
      Tarnwick::String::MakeUnivPath(path, settings.archiveLogPath, sizeof(settings.archiveLogPath));
    else
      settings.archiveLogPath[0] = '\0';
  });
  return true;
}

void SetSignatureCheckMode(Tarnwick::Karvel::MD5Mode mode) {
  ChangeSettings([&](KarvelGlobals& settings) { settings.signatureCheckMode = mode; });
}

Tarnwick::Karvel::MD5Mode GetSignatureCheckMode() {
  return static_cast<Tarnwick::Karvel::MD5Mode>(System_KVLGlobals::GetKarvelGlobals().signatureCheckMode);
}

void SetSignatureErrorCallback(void (*callback)(const char* name, const char* text)) {
  ChangeSettings([&](KarvelGlobals& settings) { settings.signatureErrorCallback = callback; });
}

void SFileSetLastError(Tarnwick::Karvel::ErrorCode code) { SetLastFileError(code); }

int32_t SFileGetLastError() { return s_lastfileerror.load(std::memory_order_relaxed); }

void SFileShutdown() { System_KVLGlobals::Destroy(); }

// ---- Per-archive settings -------------------------------------------------------

bool SFileEnableArchive(uint64_t archive, bool enable) {
  return ChangeArchive(archive, [&](ARCHIVEREC& record) {
    // This is a count, not a flag: two disabling calls need two enabling calls to bring it back to
    // where it was.
    record.disableCount.fetch_add(enable ? -1 : 1, std::memory_order_relaxed);
  });
}

bool SFileSetChecksumFlags(uint64_t archive, uint32_t flags) {
  return ChangeArchive(archive, [&](ARCHIVEREC& record) { record.checksumFlags = flags; });
}

bool SFileGetChecksumFlags(uint64_t archive, uint32_t* flags) {
  return ChangeArchive(archive, [&](ARCHIVEREC& record) {
    // With a valid handle the result is true even when flags is null and nothing is written.
    if (flags) *flags = record.checksumFlags;
  });
}

void SFileSetArchiveCompressionAlgorithms(uint64_t archive, uint32_t count,
                                          const Tarnwick::Karvel::CompressionAlgorithm* list) {
  ChangeArchive(archive, [&](ARCHIVEREC& record) {
    // A list replaces the former one whole and must hold at least count entries; null empties it
    // whatever count says.
    if (list)
      record.compression.assign(list, list + count);
    else
      record.compression.clear();
  });
}

void SFileSetArchiveLocale(uint64_t archive, uint16_t locale) {
  // StoreShared pairs with LoadShared in the getter, which holds a reference but not the record
  // lock.
  ChangeArchive(archive, [&](ARCHIVEREC& record) { StoreShared(record.locale, locale); });
}

uint16_t SFileGetArchiveLocale(uint64_t archive) {
  ArchivePtr record(archive);
  // A bad handle gives 0, which a caller cannot tell from a stored locale of 0.
  return record ? LoadShared(record->locale) : 0;
}

void SFileSetArchivePlatform(uint64_t archive, uint8_t platform) {
  ChangeArchive(archive, [&](ARCHIVEREC& record) { StoreShared(record.platform, platform); });
}

void SFileSetArchiveRefCon(uint64_t archive, void* value) {
  ChangeArchive(archive, [&](ARCHIVEREC& record) { record.refCon = value; });
}

void* SFileGetArchiveRefCon(uint64_t archive) {
  ArchivePtr record(archive);
  // Null may mean a bad handle or a stored null.
  return record ? record->refCon : nullptr;
}

// ---- Information ----------------------------------------------------------------

bool SFileGetArchivePriority(uint64_t archive, int* priority) {
  // Cleared before the lookup, so a failed call still leaves a defined value.
  if (priority) *priority = 0;
  ArchivePtr record(archive);
  if (!record) return false;
  if (priority) *priority = record->priority;
  return true;
}

bool SFileGetArchiveName(uint64_t archive, char* buffer, uint32_t size) {
  Tarnwick::String::Copy(buffer, "", size);
  ArchivePtr record(archive);
  if (!record) return false;
  Tarnwick::String::Copy(buffer, record->name, size);
  return true;
}

bool SFileGetArchiveFullName(uint64_t archive, char* buffer, uint32_t size) {
  Tarnwick::String::Copy(buffer, "", size);
  ArchivePtr record(archive);
  if (!record) return false;
  // The pointer leads into the record's own string, so it must not outlive the reference held by
  // record.
  const char* prefix = record->pathPrefix.c_str();
  // With name "a" and prefix "b" the result is "a#b"; without a prefix it is "a", and without a
  // name "b".
  if (!*prefix)
    Tarnwick::String::Copy(buffer, record->name, size);
  else if (record->name[0])
    Tarnwick::String::Format(buffer, size, "%s#%s", record->name, prefix);
  else
    Tarnwick::String::Copy(buffer, prefix, size);
  return true;
}

bool SFileIsArchiveKVL(uint64_t archive, bool* isArchive) {
  ArchivePtr record(archive);
  // A bad handle writes false here but the call still returns true, so callers must look at the
  // output, not the result.
  if (isArchive) *isArchive = record && record->archiveFile;
  return true;
}

bool SFileIsArchiveView(uint64_t archive, bool* isView) {
  if (isView) *isView = false;
  ArchivePtr record(archive);
  if (!record) return false;
  // Handle 0 never names an archive, so a nonzero parent marks a view.
  if (isView) *isView = record->parentHandle != 0;
  return true;
}

bool SFileGetArchiveFileHandle(uint64_t archive, HSFILERecord** file) {
  if (file) *file = nullptr;
  ArchivePtr record(archive);
  // Everything that can refuse the call is tested before the allocation; a null file is refused
  // because the new object would have no one to hold it.
  if (!record || !record->archiveFile || !file) return false;
  *file = new HSFILERecord(*record->archiveFile);
  return true;
}

bool SFileGetArchiveStartingLocation(uint64_t archive, int64_t* start) {
  ArchivePtr record(archive);
  if (!record) return false;
  // On a bad handle start keeps its old value, unlike the outputs that are cleared first.
  if (start) *start = static_cast<int64_t>(record->archiveStart);
  return true;
}

uint32_t SFileGetArchiveSectorSize(uint64_t archive) {
  ArchivePtr record(archive);
  // A bad handle gives 4096, not 0, so the result does not reveal the failure.
  return record ? record->options.sectorSize : 4096;
}

uint32_t SFileGetArchiveHeaderSize(uint64_t archive) {
  ArchivePtr record(archive);
  return record ? record->header.headerSize : 0;
}

uint32_t SFileGetArchiveMD5FrequencyFromHeader(uint64_t archive) {
  ArchivePtr record(archive);
  // The field is used only when the header's recorded size equals the full structure; a shorter or
  // longer header gives 0.
  return record && record->header.headerSize == sizeof(ArchiveHeader) ? record->header.md5ChunkSize : 0;
}

uint32_t SFileGetArchiveMD5Frequency(uint64_t archive) {
  ArchivePtr record(archive);
  return record ? static_cast<uint32_t>(record->options.md5Frequency) : 0;
}

uint32_t SFileGetArchiveBlockCount(uint64_t archive) {
  ArchivePtr record(archive);
  return record ? record->header.blockTableCount : 0;
}

uint64_t SFileGetArchiveSize(uint64_t archive) {
  ArchivePtr record(archive);
  if (!record) return 0;
  // Versions 0 to 2 take the 32-bit size, 3 and later the 64-bit one.
  return record->header.formatVersion < 3 ? record->header.archiveSize32 : record->header.archiveSize64;
}

uint16_t SFileGetArchiveVersion(uint64_t archive) {
  ArchivePtr record(archive);
  return record ? record->header.formatVersion : 0;
}

bool SFileGetArchiveHasDeltas(uint64_t archive) {
  ArchivePtr record(archive);
  // Only this bit counts: flags of 9 give true, flags of 7 give false.
  return record && (record->attributeFlags & 8);
}
