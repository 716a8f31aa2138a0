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

#include "Tarnwick/Karvel/ArchiveOptions.h"
#include "Tarnwick/Karvel/BlockEntry.h"
#include "Tarnwick/Karvel/Compression.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Util/Buffer.h"

#include <cstdint>
#include <vector>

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
  kErrorNotAuthenticated = 1244,  // SFILE_ERROR_NOT_AUTHENTICATED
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
// The archive's "(patch_metadata)" text with its NUL, loaded once; false
// when the archive has none.
bool SFileGetPatchMetadata(uint64_t archive, Tarnwick::Util::Buffer<4096ul, char>& out);  // false

// ---- File signatures ---------------------------------------------------------

// Registers the MD5 a file's signature check compares with, for the file
// the name finds over every open archive, and sets its MD5-check flag. False
// (with "SetFileSignature - GetFileBlockEntry returns <result>") when no
// archive holds the name.
bool SetFileSignature(const char* name, const Tarnwick::Util::Digest<16>& md5);
// Whether the file the name finds still awaits its signature check.
bool IsFileSignatureChecked(const char* name);
// Clears the MD5-check flag of every block entry of every open archive
// (views aside).
void ClearBlockTableMD5Checks();

// ---- Open files ---------------------------------------------------------------

// Copies the file's name (at most `size` bytes with the NUL); true.
bool SFileGetFileName(HSFILERecord* file, char* buffer, uint32_t size);
// 1 when the file's stored data is present locally (always for files that are
// not streamed, and for null); else the streaming system's answer. With
// `physical` false a delta file answers for its patch chain
// (`GetFileLocality`, Tarnwick/Karvel/Locality.h) once its own data is local.
int SFileFileIsLocal(HSFILERecord* file, bool physical);

// ===========================================================================
// Files: lookup, opening, reading and enumeration
// ===========================================================================

namespace Tarnwick::Karvel {

// File open flags: the `flags` of every lookup and file open. One word holds
// the lookup's choices and the opened file's; bits not named here go to the
// layers unchanged.
inline constexpr uint32_t kFileDiskPath = 0x1;        // first look on disk: the name as a path (relative: under the base path)
inline constexpr uint32_t kFileDiskName = 0x2;        // first look on disk: the name's last component under the base path
inline constexpr uint32_t kFileWrite = 0x4;           // open for writing (plain files: created when missing)
inline constexpr uint32_t kFileDiskOnly = 0x8;        // search no archive
inline constexpr uint32_t kFileAnyArchive = 0x10;     // also archives that are closed or disabled
inline constexpr uint32_t kFileLockLayer = 0x20;      // serialise the file's operations
inline constexpr uint32_t kFileNoCache = 0x40;        // plain files: no system cache, the align layer
inline constexpr uint32_t kFileVerifyCache = 0x80;    // plain files: the verify and cache layers
inline constexpr uint32_t kFileInPlace = 0x200;       // archive files: written in place (a writable archive, prepared for writing)
inline constexpr uint32_t kFileRaw = 0x400;           // archive files: the stored bytes as they are
inline constexpr uint32_t kFileStandaloneRepair = 0x800;
inline constexpr uint32_t kFileAfterArchive = 0x1000; // only the archives after the given one in search order
inline constexpr uint32_t kFileReadMetadata = 0x2000; // delta files: the patch's MD5s read at open (Tarnwick/Karvel/DeltaFiles.h)
inline constexpr uint32_t kFileWriteAccess2 = 0x8000; // plain files: the second write-access bit
// The flags that open a plain file by path alone.
inline constexpr uint32_t kFileByPath = kFileDiskPath | kFileDiskOnly;

// Lookup results (`SFileFileExists`).
enum LookupResult : int {
  kFileNotFound = 0,
  kFileInArchive = 1,
  kFileInDirectory = 2,  // on disk inside a directory-backed archive
  kFileOnDisk = 3,       // on disk through kFileDiskPath or kFileDiskName
  kFileDeleted = 4,      // the first archive that knows the name holds a delete marker
};

// `SFileOpenFileEx` results.
inline constexpr int kOpenFailed = 0;
inline constexpr int kOpenedInArchive = 1;
inline constexpr int kOpenedOnDisk = 2;

// Enumeration flags (`SFileOpenArchiveEnumerator`); kEnumFiles or
// kEnumDirectories must be given.
inline constexpr uint32_t kEnumRecursive = 0x1;
inline constexpr uint32_t kEnumFiles = 0x2;
inline constexpr uint32_t kEnumDirectories = 0x4;
inline constexpr uint32_t kEnumDeleteMarkers = 0x8;  // archives only
inline constexpr uint32_t kEnumBlockOrder = 0x10;    // archives only: in the order of the files' data

// Enumeration results (`SFileEnumerateArchive`).
enum EnumerateResult : int {
  kEnumEnd = 0,
  kEnumEndNoList = 1,  // the end: the archive's list of names could not be loaded
  kEnumFile = 2,
  kEnumDirectory = 3,
  kEnumDeleteMarker = 4,
  kEnumTooLong = 6,  // the next name does not fit the buffer; the enumeration is over
};

// An open enumeration of an archive's names (opaque).
class Enumerator;

}  // namespace Tarnwick::Karvel

// ---- Lookup ---------------------------------------------------------------------

// Whether a name exists: a LookupResult, with a delete marker (4) reported
// as not found (0). `archive` 0 searches every open archive, highest
// priority first and, within a priority, the latest opened first; archives
// that are closed or disabled are skipped unless kFileAnyArchive is given.
// A non-zero `md5` requires the entry to carry that MD5 (the search goes on
// to the next archive otherwise); a `storedSize` other than -1 requires that
// stored size. `*foundArchive` receives the handle the name was found
// through, `*blockIndex` its block index (kFileInArchive only); both may be
// null.
int SFileFileExists(uint64_t archive, const char* name, const Tarnwick::Util::Digest<16>& md5, uint32_t flags,
                    uint64_t* foundArchive, uint32_t* blockIndex, int64_t storedSize);
int SFileFileExists(uint64_t archive, const char* name, uint32_t flags, uint64_t* foundArchive);
// The block entry of a name found in an archive: true only for
// kFileInArchive, with a copy of the entry in `*entry` (when given).
bool SFileGetFileDetails(uint64_t archive, const char* name, const Tarnwick::Util::Digest<16>& md5,
                         uint32_t flags, uint64_t* foundArchive, System_SFile::BLOCKENTRY* entry);
// Whether the lookup meets a delete marker first.
bool SFileFileIsDeleted(uint64_t archive, const char* name, uint32_t flags);
// Whether name A is held by an archive earlier in search order than the one
// holding B: false when A is in no archive, true when B is in none.
bool SFileHasHigherPriority(const char* nameA, const char* nameB);

// Whether an archive entry's name may be created under a destination
// folder: not empty, not absolute, no empty component and no ".." component,
// with '/' and '\' both counted as separators. Every caller that writes
// archive entries to disk asks this first. On false `*reason` (when given)
// receives a short static text saying why.
bool SFileIsSafeEntryName(const char* name, const char** reason = nullptr);

// ---- Opening files ----------------------------------------------------------------

// Opens a name found by the lookup: kOpenedInArchive, kOpenedOnDisk, or
// kOpenFailed with `*file` null. `*file` is a new heap handle, closed with
// `SFileCloseFile`. Failures, also in the last-error word: 2 not found (or a
// delete marker, or a bad archive handle), 1006 the entry holds no file or a
// plainly stored one whose sizes differ, 104 found but not openable.
// `blockIndex` receives nothing (it may be null).
int SFileOpenFileEx(uint64_t archive, const char* name, const Tarnwick::Util::Digest<16>& md5, uint32_t flags,
                    HSFILERecord** file, uint32_t* blockIndex, int64_t storedSize);
int SFileOpenFileEx(uint64_t archive, const char* name, uint32_t flags, HSFILERecord** file);
// Over every archive with the default flags (`BuildDefaultOpenFlags`).
int SFileOpenFile(const char* name, HSFILERecord** file);
int SFileOpenFile(const char* name, const Tarnwick::Util::Digest<16>& md5, HSFILERecord** file);
// Opens the same file again by a fresh lookup: its name through its archive
// handle (kFileAnyArchive), or by path (kFileByPath) for a plain file.
int SFileOpenFile(HSFILERecord* openFile, HSFILERecord** file);
// The engine's direct-access flags masked to kFileDiskPath | kFileDiskName;
// 0 by default, so a default open searches only the archives.
uint32_t BuildDefaultOpenFlags();

// The archive a file belongs to: the handle it was opened through (a view),
// else its archive's own; 0 for a plain file. True when not 0.
bool SFileGetLogicalArchive(HSFILERecord* file, uint64_t* archive);
// The own handle of the archive record that holds the file (through a view:
// the viewed archive); 0 for a plain file. True when not 0.
bool SFileGetFileArchive(HSFILERecord* file, uint64_t* archive);

// ---- Reading and loading --------------------------------------------------------------

// Reads `count` bytes at the file's position and advances it by the bytes
// read (stored in `*read` when given). At or past the end of the file: last
// error 38 and true with `*read` 0, or false without `read`. A failed read
// is repaired and retried (repair on: up to five more reads with pauses of
// 100, 200, 500, 1000 and 1000 ms), else read once more raw when raw reads
// are enabled; a read that still fails is false with "SFileReadFile - <file>
// - <archive>" on the error stack. Whenever the bytes read differ from
// `count` the last error is 38.
bool SFileReadFile(HSFILERecord* file, void* buffer, uint32_t count, uint32_t* read);
// Opens, reads whole and closes a file: `*data` a new block of the file's
// size plus `extra` zeroed bytes (free it with `SFileUnloadFile`), `*size`
// the file's size. Fails, with `*data` null and `*size` 0, when the open
// fails, when size + extra does not fit in 32 bits, or unless every byte was
// read. With `extra` 1 a text loads NUL-terminated.
bool SFileLoadFile(uint64_t archive, const char* name, void** data, uint32_t* size, uint32_t extra,
                   uint32_t flags);
// The same into a caller buffer that holds the file's size + `extra` bytes.
bool SFileLoadFile(uint64_t archive, const char* name, void* buffer, uint32_t* size, uint32_t extra,
                   uint32_t flags);
// Frees a block of `SFileLoadFile` (null accepted); true.
bool SFileUnloadFile(void* data);
// Moves the file's position: from the start (method 0), the position (1) or
// the end (2); never below 0. Returns the new position.
int64_t SFileSetFilePointer(HSFILERecord* file, int64_t offset, uint32_t method);

// What the block entry says about an open file; a handle without a record
// gives the value after the comment.
int64_t SFileGetFileSize(HSFILERecord* file);                       // -1
int64_t SFileGetFileSize(HSFILERecord* file, uint32_t* unused);     // -1
bool SFileGetFileMD5(HSFILERecord* file, Tarnwick::Util::Digest<16>* md5);  // false, zero MD5; false for a zero MD5
uint32_t SFileGetFileCrc(HSFILERecord* file);                       // 0
int64_t SFileGetFileCompressedSize(HSFILERecord* file);             // -1
uint32_t SFileGetFileCompressedSize(HSFILERecord* file, uint32_t* unused);  // 0xFFFFFFFF (low 32 bits)
uint32_t SFileGetMultiFileApproximateSize(HSFILERecord* file);      // 0xFFFFFFFF
uint32_t SFileGetFileFlags(HSFILERecord* file);                     // 0
bool SFileFileIsCompressed(HSFILERecord* file);                     // false (block flag 0x200)
uint64_t SFileGetFileStartingLocation(HSFILERecord* file);          // 0 (relative to the archive start)
bool SFileGetFileTime(HSFILERecord* file, uint64_t* time);          // false, 0
bool SFileGetActualFileName(HSFILERecord* file, char* buffer, uint32_t size);  // true, ""
// The sector size of the file's archive (files of an archive only).
uint32_t SFileGetSectorSize(HSFILERecord* file);
// The sectors the file's error handler has found bad so far. Only a handler
// that keeps such a list (the standalone repair handler) fills `sectors` and
// answers true; false, with `sectors` untouched, otherwise and without a
// record.
bool SFileGetBadSectorList(HSFILERecord* file, std::vector<uint32_t>& sectors);
// The bytes a block's stored data occupies with its interleaved MD5s, in
// the archive (or the archive it views); 0 for a bad handle.
uint64_t SFileGetStreamedFileSize(uint64_t archive, uint32_t blockIndex);
// The bytes of MD5s interleaved with `size` bytes of stored data.
uint64_t SFileGetInterleavedMd5Size(uint64_t archive, int64_t size);

// ---- Enumeration ------------------------------------------------------------------------

// Opens an enumeration of the names below `subPath` (null or empty: the
// whole archive) with kEnum... flags. Names come from the archive's list
// file (in list order, or in block order with kEnumBlockOrder) or, for a
// directory-backed archive, from the disk. False, `*enumerator` null, for a
// bad handle, for flags without kEnumFiles and kEnumDirectories (87), or
// when the list (list order) or the directory cannot be read.
bool SFileOpenArchiveEnumerator(uint64_t archive, const char* subPath, uint32_t flags,
                                Tarnwick::Karvel::Enumerator** enumerator);
// The next name, relative to the sub-path, in backslash form, into
// `buffer`: an EnumerateResult. Directories, which archives do not store,
// are made up from the file names, each returned once before the first
// name below it.
int SFileEnumerateArchive(Tarnwick::Karvel::Enumerator* enumerator, char* buffer, unsigned long size);
// Starts an archive's enumeration again below another sub-path; false for a
// directory-backed archive.
bool SFileResetArchiveEnumerator(Tarnwick::Karvel::Enumerator* enumerator, const char* subPath);
// Ends an enumeration (null accepted); true.
bool SFileCloseArchiveEnumerator(Tarnwick::Karvel::Enumerator* enumerator);
// True for a view, else when the header has hash and block entries (a
// directory-backed archive, although it can be enumerated, has none).
bool SFileArchiveCanEnumerate(uint64_t archive);

// ===========================================================================
// Changing archives: creating them, writing and deleting files, copying
// ===========================================================================
//
// An archive is changed in a writing phase: from its creation, or from the
// first change of an archive opened with kArchiveWritable, to the moment the
// last reference to it goes (its close, once no file of it is open), when
// the engine commits "(listfile)", "(attributes)", the tables and last the
// header. Until then the archive file holds new data only in space that the
// last committed tables do not name, and a restore point beside the file
// ("<archive>.writeCacheBackup") keeps the header and the tail that the
// commit rewrites: an archive whose phase was cut short (abandoned, or the
// process killed) opens by path in its last committed state.
//
// Names in an archive are kept in backslash form ('/' is accepted); two
// names that differ only in ASCII case or slashes are the same entry.

namespace Tarnwick::Karvel {

// `SFileCreateFile` flags: one word of creation choices, open flags of the
// new file and the block flags it is stored with (System_SFile::kBlock...).
inline constexpr uint32_t kCreateReplace = 0x1;  // replace a file of that name (on disk: create or truncate)
inline constexpr uint32_t kCreateOnDisk = 0x2;   // a plain file on disk; a relative name goes under the base path
// How a new file of an archive is stored (none of these: plain, as written).
inline constexpr uint32_t kStoreCompressed = System_SFile::kBlockCompressed;  // in sectors, each coded with the archive's compression
inline constexpr uint32_t kStoreSingleUnit = System_SFile::kBlockSingleUnit;  // with kStoreCompressed: one sector
inline constexpr uint32_t kStoreSectorChecksums = System_SFile::kBlockSectorChecksums;  // a checksum per sector
// The open flags that may go with them: kFileWrite (always added for files
// of an archive), kFileLockLayer, kFileRaw (the data is written unchanged,
// without sector coding or checksums).

// `SFileDeleteFile` results.
inline constexpr int kDeleteFailed = 0;
inline constexpr int kDeletedInArchive = 1;
inline constexpr int kDeletedOnDisk = 2;

}  // namespace Tarnwick::Karvel

// ---- Creating archives --------------------------------------------------------------

// Makes an empty archive in an open file (normally empty) and leaves it open
// for writing; the archive keeps its own reference to the file. `options`
// null: sector size 4096, format version 1; else a copy of them (version 3
// with extendedTables or an MD5 frequency above 0). With `userDataSize`
// above 0 a user-data block of that size comes first and the archive starts
// behind it, at a multiple of 512. `*archive` receives the handle, closed
// with `SFileCloseArchive`, which commits. Failures: 2201 (the thread's
// file-layer error) 256 archives open; 87 a bad sector size (not a power of
// two from 512 on), an MD5 frequency below 16, a priority outside 0-65535 or
// no file; false without a message when user data is asked for with an MD5
// frequency below 512.
bool SFileCreateArchive(HSFILERecord* file, const char* name, int priority, uint32_t userDataSize,
                        uint64_t* archive, const Tarnwick::Karvel::ArchiveOptions* options);
// The same in a new file at `path`, which must not exist: 110
// "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - <path>" when it
// exists or cannot be made, or when the creation in it failed (the new file
// is deleted again).
bool SFileCreateArchive(const char* path, int priority, uint32_t userDataSize, uint64_t* archive,
                        const Tarnwick::Karvel::ArchiveOptions* options);
// The same in a file created (or truncated) at `path` with the options'
// mode bits and preallocation, then opened by that path itself. Failures:
// false for a null or empty path; otherwise the thread's file-layer error 3
// and "SFileCreateArchive - <path>" with category 1 (the file stays).
bool SFileCreateArchive(const char* path, uint64_t* archive, Tarnwick::Karvel::ArchiveOptionsEx& options);

// Opens the user data in front of an archive as a file ("(user data)"),
// writable when the archive is; for a directory-backed archive or a view,
// the file of that name. Failure: 2 when the archive has none.
bool SFileOpenArchiveUserData(uint64_t archive, HSFILERecord** file);
// Opens at least `size` bytes of user data for writing: those reserved at
// the archive's creation (87 when fewer were), or for a directory-backed
// archive or a view a new file "(user data)" of that size.
bool SFileCreateArchiveUserData(uint64_t archive, uint32_t size, HSFILERecord** file);

// ---- Writing files --------------------------------------------------------------------

// Creates a file of `size` bytes: in the archive (prepared for writing
// first; kArchiveWritable is needed), or on disk with kCreateOnDisk or for
// handle 0 given kCreateOnDisk, creating its folders. `*file` receives the
// writable file, closed with `SFileCloseFile`; the caller writes the size
// announced, sequentially (a file closed early keeps what was written).
// Refused without a message: a name with CR or LF, handle 0 without
// kCreateOnDisk, an archive that cannot be written, an existing name
// without kCreateReplace, a file that would not fit the archive's tables.
// 1006 "SFileCreateFile - SFILE_ERROR_FILE_INVALID" when the new file could
// not be opened (its name then stays in the tables without data); 1006
// without a message when a plain file could not be created.
bool SFileCreateFile(uint64_t archive, const char* name, uint32_t size, uint32_t flags, HSFILERecord** file);
// Writes `count` bytes at the file's position and moves the position past
// them; false when the layers refuse (a write out of order, or beyond the
// announced size).
bool SFileWriteFile(HSFILERecord* file, const void* data, uint32_t count);
// Sets the file time that "(attributes)" keeps for a file of an archive;
// false for a plain file.
bool SFileSetFileTime(HSFILERecord* file, uint64_t time);
// Sets the file's size through its layers (a file of an archive may grow
// before its first write).
bool SFileSetFileSize(HSFILERecord* file, int64_t size);
// Ends the unbounded write reservation a sector writer holds for the file;
// false for a plain file.
bool SFileCloseUnboundedWriteReservation(HSFILERecord* file);
// A nameless writable file that runs the archive's encoding (sector coding
// with the archive's compression, checksums) on what is written to it,
// without taking space in the archive. 1006
// "SFileOpenKarvelCompressor - SFILE_ERROR_FILE_INVALID" when it cannot be
// opened.
bool SFileOpenKarvelCompressor(uint64_t archive, uint32_t size, uint32_t flags, HSFILERecord** file);

// ---- Deleting ---------------------------------------------------------------------------

// Deletes a name found by the lookup (`flags` are lookup flags): from its
// archive (kDeletedInArchive; the archive must be writable, or a cache
// archive whose deletion stays in memory) or from disk (kDeletedOnDisk).
// With an archive handle kFileDiskName is refused; with handle 0 the flags
// must hold kFileDiskOnly and not kFileDiskName (kFileByPath deletes a plain
// file by path). kDeleteFailed with the last-error word: 87 flags refused, 2
// not found or hidden by a delete marker, 104 the deletion failed.
int SFileDeleteFile(uint64_t archive, const char* name, uint32_t flags);
// Creates a zero-length delete marker of that name in the archive: lookups
// over all archives stop at it, so the name is hidden in every lower one.
bool SFileCreateDeleteMarker(uint64_t archive, const char* name);

// ---- Copying ----------------------------------------------------------------------------

// Whether `source` can be copied fast (its stored bytes as they are) into
// the destination archive: not a delta copy, `start` 0, the source not
// encrypted and in an archive, both archives archive files with the same
// sector size.
bool SFileCanCopyFast(HSFILERecord* source, uint64_t destination, uint32_t flags, int64_t start);
// The fast copy alone: the new file `name` (flags of `SFileCreateFile`)
// takes the source's stored bytes and entry. False without trying when
// `flags` has kCreateOnDisk or the copy cannot be fast. Failures: 108 the
// source is in no archive, 6 no stored size, 2001 the new file could not be
// created, 2002 a read failed, 2003 a write failed (the new file is deleted
// again).
bool SFileCopyFileInternal(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags,
                           int64_t start);
// The fast copy when it can be had, else the slow one.
bool SFileCopyFile(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags, int64_t start);
// The slow copy: the source's bytes from `start` on, read through its layers
// and written as a new file encoded with the destination's settings.
// Failures: 1006 a source of 4 GiB or more, 2001, 2002 and 2003 as above.
bool SFileCopyFileSlow(HSFILERecord* source, uint64_t destination, const char* name, uint32_t flags,
                       int64_t start);
