// The archive engine's flat interface: opening, closing and configuring
// archives, and finding, opening, reading and listing the files in them.
//
// Archives are named by 64-bit handles (Tarnwick/Karvel/FileHandle.h has the
// file handles). A handle is valid from a successful open until its close;
// handle 0 names no archive, and file calls given 0 go to the plain file
// system. Compared as unsigned numbers, handles order the open archives by
// priority and then by open order, later opens first: the order in which
// lookups over all archives search them.
//
// Failure: functions return false (or 0, null, a bad-handle value given on
// each declaration) and never throw. A failure with a code of the engine's
// own stores the code in the engine's last-error word (`SFileGetLastError`,
// one word for the whole process, not per thread: read it right after the
// failing call) and pushes a message such as
// "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - <path>" with category 4 on
// the calling thread's error stack (Tarnwick/File.h). Functions given a
// handle that names no open archive report error 6
// "GetArchivePtr - SFILE_ERROR_INVALID_HANDLE".
//
// Threads: every function may be called from any thread. The engine-wide
// settings are written under the engine lock; the per-archive setters hold
// the archive's lock; the getters read single words without a lock.
#pragma once

#include "Tarnwick/Karvel/Compression.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Util/Buffer.h"

#include <cstdint>

namespace Tarnwick::Karvel {

// The engine's error codes (the last-error word and the error-stack codes).
enum ErrorCode : int32_t {
  kErrorNone = 0,
  kErrorFileNotFound = 2,      // SFILE_ERROR_FILE_NOT_FOUND
  kErrorInvalidHandle = 6,     // SFILE_ERROR_INVALID_HANDLE
  kErrorHandleEOF = 38,        // a read at or past the end of a file
  kErrorInvalidParameter = 87, // SFILE_ERROR_INVALID_PARAMETER
  kErrorFileIO = 104,          // SFILE_ERROR_FILE_IO_ERROR
  kErrorNotArchive = 108,      // SFILE_ERROR_NOT_ARCHIVE
  kErrorCreateFailed = 110,
  kErrorCorrupted = 131,
  kErrorBadPathname = 161,     // SFILE_ERROR_BAD_PATHNAME
  kErrorFileInvalid = 1006,    // SFILE_ERROR_FILE_INVALID
  kErrorCannotCreateCopy = 2001,
  kErrorCopyReadFailed = 2002,
  kErrorCopyWriteFailed = 2003,
  kErrorOpenFailed = 2012,     // the system refused to open an archive file
  kErrorNotLocal = 2100,       // streamed data that had to be local is not
  kErrorInitTables = 2200,     // the tables of an archive could not be loaded
  kErrorOutOfHandles = 2201,   // 256 archives are open
};

// Archive open flags (`SFileOpenArchive`), kept with the open archive.
inline constexpr uint32_t kArchiveNoSearch = 0x8;         // the header must be at the start of the file
inline constexpr uint32_t kArchiveWritable = 0x10;        // the archive may be changed
inline constexpr uint32_t kArchiveTakeLast = 0x20;        // the last archive in the file
inline constexpr uint32_t kArchiveKeepMD5s = 0x40;        // extended block table: keep per-file MD5s
inline constexpr uint32_t kArchiveKeepCRCs = 0x80;        //   ... CRCs
inline constexpr uint32_t kArchiveKeepTimes = 0x100;      //   ... file times
inline constexpr uint32_t kArchiveKeepMD5Checks = 0x200;  //   ... MD5-check flags
inline constexpr uint32_t kArchiveExtendedTables = 0x400; // use the extended hash and block tables
inline constexpr uint32_t kArchiveLoadTables = 0x800;     // load the tables during the open
inline constexpr uint32_t kArchiveKeepDeltas = 0x1000;    // extended block table: keep delta flags
inline constexpr uint32_t kArchiveDeltaRead = 0x2000;     // read by the delta layer
inline constexpr uint32_t kArchiveNoTruncate = 0x4000;    // committing changes leaves the file's size alone
inline constexpr uint32_t kArchiveCache = 0x10000;        // with kArchiveWritable: a cache whose files may go
inline constexpr uint32_t kArchiveLocalOnly = 0x20000;    // every byte the open reads must already be local

// The signature-check mode: 0 checks no file signatures, any other value
// checks them.
enum MD5Mode : uint32_t { kMD5ModeOff = 0, kMD5ModeOn = 1 };

}  // namespace Tarnwick::Karvel

// ===========================================================================
// Archives: opening, closing, settings and information
// ===========================================================================

// ---- Opening, views and handles ---------------------------------------------

// Opens the archive file, or the directory, at `path`; a relative path that
// does not exist as it stands is looked for under the base path, and the
// archive then keeps the resolved absolute path as its name. `priority`
// (0-65535) orders the archive in lookups; `flags` are kArchive... flags.
// `*archive` receives the handle, 0 on failure. Failures: 2 nothing at the
// path, 2012 the system refused to open the file, 108 no archive header,
// 2100 data not local, 2200 tables not loadable (kArchiveLoadTables), 2201
// (the thread's file-layer error only) 256 archives open, 87 a priority
// outside 0-65535.
bool SFileOpenArchive(const char* path, int priority, uint32_t flags, uint64_t* archive);
// Opens an archive in an open file (a plain file, or a file inside another
// archive). The archive keeps its own reference to the file, so the caller
// may close its handle afterwards. `name` is the name the archive keeps (at
// most 1023 characters).
bool SFileOpenArchive(HSFILERecord* file, const char* name, int priority, uint32_t flags, uint64_t* archive);
// Opens a view: the sub-directory `subPath` of an open archive presented as
// an archive of its own, with its own handle. A view of a view is a view of
// the viewed archive with the joined sub-path; a "view" of a directory-backed
// archive opens the sub-directory as a directory-backed archive. The view
// keeps the viewed archive alive until it is closed. `*view` is 0 on failure.
bool SFileOpenArchiveView(uint64_t archive, const char* subPath, int priority, uint64_t* view);
// The handle of the first open archive (in slot order) whose name and path
// prefix equal the arguments, both compared without regard to ASCII case; a
// null sub-path counts as empty. A view's prefix is its sub-path in backslash
// form ending in a backslash. 0 when none matches.
uint64_t SFileGetArchiveHandle(const char* name, const char* subPath);
uint64_t SFileGetArchiveHandle(const char* name);
// The handles of the open archives, at most `count`, in search order
// (descending). Returns the number stored, or 256 when the buffer was filled
// before every slot was looked at or when the buffer is null or `count` 0.
uint32_t SFileEnumerateArchiveList(uint64_t* buffer, uint32_t count);
// The greatest open handle below `after` (below every value when `after` is
// 0); 0 when there is none. Walks the open archives in search order.
uint64_t SFileEnumerateArchiveList(uint64_t after);

// ---- Closing and abandoning -------------------------------------------------

// Closes the caller's open of an archive. The archive then takes part in no
// lookup, and is finalised (a changed archive commits its changes) when its
// last open file, view and guard let go. A second close of the same handle
// is refused: 6 "SFileCloseArchive - Stale Archive Handle - <name>" as the
// thread's file-layer error. True when both releases succeeded.
bool SFileCloseArchive(uint64_t archive);
// Closes an archive without committing its changes; nothing for a handle
// that names no archive.
void SFileAbandonOpenArchive(uint64_t archive);
// Releases and deletes the heap file handle (null accepted); true.
bool SFileCloseFile(HSFILERecord* file);
// Drops the file's unwritten data, then `SFileCloseFile`.
bool SFileAbandonOpenFile(HSFILERecord* file);
// Flushes the archive file; true for a directory-backed archive, false for a
// bad handle.
bool SFileFlushArchive(uint64_t archive);
// Flushes the file; true for null.
bool SFileFlushFile(HSFILERecord* file);
// Reopens the archive's file on disk, under the archive's lock.
void SFileRefreshArchive(uint64_t archive);
// Whether the archive's tables are consistent: they load; both counts are
// above 0; every used hash entry names a block below the block count; the
// stored data of the block entries (delete markers and empty entries aside)
// lies in index order, without overlap, inside the archive; and the list
// file can be acquired. Positions are compared relative to the archive's
// start.
bool SFileCheckArchiveTables(uint64_t archive);

// ---- Engine-wide settings ---------------------------------------------------

// Whether loading the tables reads "(attributes)" (default: yes); true.
bool SFileEnableLoadAdditionalAttributes(bool enable);
// Whether a read's last attempt may read the stored bytes raw (default:
// yes); true.
bool SFileEnableRawRead(bool enable);
// Switches repair on demand off (true) or on for the whole process.
void SFileDisableRepairOnDemand(bool disable);
// Bits 0x1 and 0x2 become the lookup flags of `SFileOpenFile`; true.
bool SFileEnableDirectAccess(uint32_t flags);
// The directory relative names are resolved against. Null or empty: the
// process directory again. 259 characters or more: 161, unchanged. The
// stored path ends in a separator.
bool SFileSetBasePath(const char* path);
// Copies the base path (at most `size` bytes with the NUL); true.
bool SFileGetBasePath(char* buffer, uint32_t size);
// While set, every archive that is finalised appends "Deleting archive
// '<name>'", the current call stack and a line of dashes to this file. Null
// clears it; 260 characters or more: 161, unchanged.
bool SFileSetArchiveLogFile(const char* path);
void SetSignatureCheckMode(Tarnwick::Karvel::MD5Mode mode);
Tarnwick::Karvel::MD5Mode GetSignatureCheckMode();
// How the checksum layer reports a file whose signature check failed.
void SetSignatureErrorCallback(void (*callback)(const char* name, const char* text));
// The engine's last-error word (process-wide); no lock.
void SFileSetLastError(Tarnwick::Karvel::ErrorCode code);
int32_t SFileGetLastError();
// Destroys the engine's global object; a later use builds a new one with no
// archive open. Only for a process that is done with the engine.
void SFileShutdown();

// ---- Per-archive settings (a bad handle changes nothing) --------------------

// Enables or disables the archive for lookups; calls nest (two disables need
// two enables). False for a bad handle.
bool SFileEnableArchive(uint64_t archive, bool enable);
// Checksum flags: 1 CRC, 4 MD5 (5 after opening).
bool SFileSetChecksumFlags(uint64_t archive, uint32_t flags);
// `*flags` untouched for a bad handle.
bool SFileGetChecksumFlags(uint64_t archive, uint32_t* flags);
// The compression the archive's writers use.
void SFileSetArchiveCompressionAlgorithms(uint64_t archive, uint32_t count,
                                          const Tarnwick::Karvel::CompressionAlgorithm* list);
// The language and platform preferred by lookups in the archive; 0 neutral.
void SFileSetArchiveLocale(uint64_t archive, uint16_t locale);
uint16_t SFileGetArchiveLocale(uint64_t archive);  // 0 for a bad handle
void SFileSetArchivePlatform(uint64_t archive, uint8_t platform);
// A value of the caller's kept with the archive; null for a bad handle.
void SFileSetArchiveRefCon(uint64_t archive, void* value);
void* SFileGetArchiveRefCon(uint64_t archive);

// ---- Information (no lock; the bad-handle result is given) ------------------

bool SFileGetArchivePriority(uint64_t archive, int* priority);       // false, 0
bool SFileGetArchiveName(uint64_t archive, char* buffer, uint32_t size);  // false, ""
// The name, "<name>#<prefix>" for a view, the directory for a
// directory-backed archive.
bool SFileGetArchiveFullName(uint64_t archive, char* buffer, uint32_t size);  // false, ""
// Whether the archive is an archive file (not a directory); always true.
bool SFileIsArchiveKVL(uint64_t archive, bool* isArchive);  // true, false
bool SFileIsArchiveView(uint64_t archive, bool* isView);    // false, false
// A new heap handle on the archive file (close it with `SFileCloseFile`);
// false for a directory-backed archive.
bool SFileGetArchiveFileHandle(uint64_t archive, HSFILERecord** file);  // false
// The header's position in the archive file.
bool SFileGetArchiveStartingLocation(uint64_t archive, int64_t* start);  // false, untouched
uint32_t SFileGetArchiveSectorSize(uint64_t archive);              // 4096
uint32_t SFileGetArchiveHeaderSize(uint64_t archive);              // 0
// The header's MD5 chunk size when the header is exactly 208 bytes, else 0.
uint32_t SFileGetArchiveMD5FrequencyFromHeader(uint64_t archive);  // 0
// The MD5 chunk size the archive was created with in this process, else 0.
uint32_t SFileGetArchiveMD5Frequency(uint64_t archive);            // 0
uint32_t SFileGetArchiveBlockCount(uint64_t archive);              // 0
// The 32-bit size below format version 3, the 64-bit one from it on.
uint64_t SFileGetArchiveSize(uint64_t archive);                    // 0
uint16_t SFileGetArchiveVersion(uint64_t archive);                 // 0
// Whether "(attributes)" carried delta flags.
bool SFileGetArchiveHasDeltas(uint64_t archive);                   // false

// ---- Open files ---------------------------------------------------------------

// Copies the file's name (at most `size` bytes with the NUL); true.
bool SFileGetFileName(HSFILERecord* file, char* buffer, uint32_t size);
// 1 when the file's stored data is present locally (always for files that are
// not streamed, and for null); else the streaming system's answer. With
// `physical` false a delta file answers for its patch chain, which this
// engine does not follow: -1 once the file's own data is local.
int SFileFileIsLocal(HSFILERecord* file, bool physical);

// ===========================================================================
// Files: lookup, opening, reading and enumeration
// ===========================================================================
