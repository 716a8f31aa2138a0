// Archive locality — whether archived files of a streamed archive are on the
// local disk, how much of them is, and fetching or forgetting them.
//
// When an archive file is itself a streamed file, a file in it is local when
// the bytes of the archive file that hold it are: its stored data and, for an
// archive with MD5 chunks, the MD5 entries of the chunks the data touches
// (its MD5 list follows the stored data, 16 bytes per chunk). A delta file is
// local only with every earlier link of its patch chain. A range of a
// compressed file's logical bytes maps to the stored bytes that hold it
// through the file's sector table, which must be local itself first.
//
// Every answer is "local" while streaming is off and for files that are not
// streamed. Blocking operations wait through `Streaming::MakeLocalBlocking`;
// the others hand requests to the request queue and complete the caller's
// `Streaming::CompletionCallback` once, with success only when everything
// asked for became local. Failures answer false, 0 or -1 as said and push no
// records of their own (the streaming system's and the engine's say why).
//
// Threads: the calls run on the caller's thread; completions run on the
// thread that drops a request's last reference ("StreamingProcessThread" or
// "Streaming Storage Thread") and may start further requests from there.
#pragma once

#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Streaming.h"

#include <cstdint>

// ---- Whole files -----------------------------------------------------------------

// The bytes a file of that stored size occupies with its MD5 list in the
// archive (not a view) the handle names: stored + 16 × ceil(stored / c) for
// an MD5 chunk size c; the stored size itself without MD5 chunks, for a
// stored size of 0 or less and for a handle that names no archive.
int64_t GetStreamedFileSize(int64_t storedSize, uint64_t archive);

// 1 local, 0 not local, -1 the file cannot be found or its patch chain not
// followed.
int GetFileLocality(uint64_t archive, const char* name);

// 1 while streaming is off, else `GetFileLocality` over every open archive,
// the archive opened under the path (1 when none is), or the handle.
int SFileFileIsLocal(const char* name);
int SFileFileIsLocal(const char* name, const char* archivePath);
int SFileFileIsLocal(uint64_t archive, const char* name);
// The block's stored data with its MD5 list; 1 when the archive is not open.
int SFileFileIsLocal(uint64_t archive, uint32_t blockIndex);
// Whether every byte of the file's stored range [offset, offset + size) is
// local (with the MD5 entries that cover it).
bool SFileFileIsLocal(uint64_t archive, const char* name, int64_t offset, int64_t size);

// Whether the archive file holds the whole archive: its length is the
// archive's, or it is a complete partial file of it.
bool IsArchiveComplete(uint64_t archive);
// The delta flag of an open file's block entry; false without one.
bool SFileIsPatched(HSFILERecord* file);

// `Streaming::RegisterLocalPart` without outputs, and whether the file at the
// path carries a valid partial-file trailer.
bool SFileRegisterLocalPart(const char* path);
bool SFileIsStreamingPart(const char* path);

// ---- Amounts ---------------------------------------------------------------------

// Adds the local and the total bytes of the stored range [offset, offset +
// size) of a file, or of the whole file, to the counts (`local` and `total`
// may not be null).
void SFileGetIsLocalAmount(uint64_t archive, const char* name, int64_t offset, int64_t size, int64_t* local,
                           int64_t* total);
void SFileGetIsLocalAmount(const char* name, int64_t* local, int64_t* total);
void SFileGetIsLocalAmount(uint64_t archive, const char* name, int64_t* local, int64_t* total);
void SFileGetIsLocalAmount(HSFILERecord* file, int64_t* local, int64_t* total);
// The same for a range of an archive file by its path.
void GetIsLocalAmount(const char* archivePath, int64_t offset, int64_t size, int64_t* local, int64_t* total);
// Every storage unit with a backing store: its size to `total`, its present
// bytes to `local`.
void SFileGetTotalIsLocalAmount(int64_t* local, int64_t* total);

// ---- Fetching and forgetting ----------------------------------------------------

// A whole file with its patch chain; the record form is true at once for a
// record without a file or with nothing stored.
bool SFileMakeFileLocal(const char* name, bool blocking, Tarnwick::Streaming::MakeLocalParams* params,
                        Tarnwick::Streaming::CompletionCallback* callback, void* userData);
bool SFileMakeFileLocal(const char* name, const char* archivePath, bool blocking,
                        Tarnwick::Streaming::MakeLocalParams* params, Tarnwick::Streaming::CompletionCallback* callback,
                        void* userData);
bool SFileMakeFileLocal(HSFILERecord* file, bool blocking, Tarnwick::Streaming::MakeLocalParams* params,
                        Tarnwick::Streaming::CompletionCallback* callback, void* userData);
// A stored range of a file (a delta file whole); an offset at or past the
// stored size does nothing (the callback completes with success).
bool SFileMakeFileLocal(uint64_t archive, const char* name, int64_t offset, int64_t size, bool blocking,
                        Tarnwick::Streaming::MakeLocalParams* params, Tarnwick::Streaming::CompletionCallback* callback,
                        void* userData);
// A range of a block's stored data, at most its streamed size.
bool SFileMakeFileLocal(uint64_t archive, uint32_t blockIndex, int64_t offset, int64_t size, bool blocking);
// A stored range of an open file; false without a block entry or with
// nothing stored.
bool SFileMakeFileLocalPartial(HSFILERecord* file, int64_t offset, int64_t size, bool blocking,
                               Tarnwick::Streaming::MakeLocalParams* params,
                               Tarnwick::Streaming::CompletionCallback* callback, void* userData);
// Forgets a whole file's stored data (with its MD5 list), so that it is
// fetched again.
bool SFileMakeFileRemote(const char* name);
bool SFileMakeFileRemote(uint64_t archive, const char* name);

// ---- Logical ranges ----------------------------------------------------------------
//
// A range of a file's logical bytes: mapped through the sector table of a
// compressed file (which must be local to answer), cut to the file's end.

bool SFileLogicalFileIsLocal(uint64_t archive, const char* name, int64_t offset, int64_t size);
// Fetches the range; without blocking, a compressed file whose sector table
// is not local fetches the table first and the range when it has arrived.
bool SFileMakeLogicalFileLocal(uint64_t archive, const char* name, int64_t offset, int64_t size, bool blocking,
                               Tarnwick::Streaming::MakeLocalParams* params,
                               Tarnwick::Streaming::CompletionCallback* callback, void* userData);
bool SFileMakeLogicalFileLocal(HSFILERecord* file, int64_t offset, int64_t size, bool blocking,
                               Tarnwick::Streaming::MakeLocalParams* params,
                               Tarnwick::Streaming::CompletionCallback* callback, void* userData);
void SFileGetIsLogicalLocalAmount(uint64_t archive, const char* name, int64_t offset, int64_t size, int64_t* local,
                                  int64_t* total);
void SFileGetIsLogicalLocalAmount(HSFILERecord* file, int64_t offset, int64_t size, int64_t* local, int64_t* total);
