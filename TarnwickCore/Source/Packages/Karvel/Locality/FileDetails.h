// What archive locality knows of one file: where its stored bytes lie in the
// file that holds them (the archive file, or a plain disk file), and which
// ranges of that file a range of the stored bytes needs.
//
// Ranges. A file's stored data starts at `position` of the holding file; for
// an archive with MD5 chunks of c bytes its MD5 list follows the data, one
// 16-byte entry per chunk. The bytes [o, o + n) of the stored data need the
// data range itself and the entries of every chunk they touch, from chunk
// o / c to (o + n − 1) / c.
#pragma once

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/Util/Digest.h"

#include <cstdint>

namespace System_Karvel::Locality {

// A byte range of the holding file.
struct Span {
  int64_t offset;
  int64_t size;
};

struct FileDetails {
  uint64_t archive = 0;                           // the archive's own handle; 0 for a plain file
  Tarnwick::File::StreamRecord* stream = nullptr;  // the holding file
  int64_t position = 0;                           // the stored data's start in it
  int64_t storedSize = 0;
  int64_t size = 0;
  uint32_t flags = 0;
  Tarnwick::Util::Digest<16> md5{};
  bool isDelta = false;
  int32_t md5ChunkSize = 0;  // 0: no MD5 entries
  uint32_t sectorSize = 0;   // the archive's; 0 for a plain file

  // Compressed or imploded: logical bytes map through a sector table.
  bool IsCompressed() const { return (flags & 0xFF00) != 0; }
  // The stored data with its MD5 list.
  int64_t StreamedSize() const;
  // The spans [o, o + n) of the stored data needs (the MD5 entries first,
  // then the data); `n` is cut to the stored data. Returns their count (0,
  // 1 or 2).
  int Spans(int64_t offset, int64_t size, Span spans[2]) const;
};

// The details of a named file (the archive's first match for a zero digest);
// false when it is not found.
bool DetailsOf(uint64_t archive, const char* name, const Tarnwick::Util::Digest<16>& md5, uint32_t flags,
               FileDetails& details);
// The details of an open file; false without a record.
bool DetailsOf(HSFILERecord* file, FileDetails& details);

// The next link of a delta file's patch chain: 0 the file is no delta, 1 the
// details now describe the base it patches, 2 the chain cannot be followed.
int NextLinkInPatchChain(FileDetails& details, const char* name);

// Locality of all spans: 1 local, else the first answer that is not 1.
int IsLocal(const FileDetails& details, const Span* spans, int count);

// The whole stored data with its MD5 list.
Span Whole(const FileDetails& details);
// Locality of the whole file and the earlier links of its patch chain.
int WholeFileLocality(FileDetails details, const char* name);
// Fetches the whole file and its patch chain, waiting or not.
bool DoMakeLocal(bool blocking, FileDetails details, const char* name, Tarnwick::Streaming::MakeLocalParams* params,
                 Tarnwick::Streaming::CompletionCallback* callback, void* userData);
// Fetches the spans, waiting or not; the callback completes after all of
// them, with success only when all became local.
bool MakeSpansLocal(const FileDetails& details, const Span* spans, int count, bool blocking,
                    Tarnwick::Streaming::MakeLocalParams* params, Tarnwick::Streaming::CompletionCallback* callback,
                    void* userData);
// Adds the spans' present and total bytes to the counts.
void AddAmounts(const FileDetails& details, const Span* spans, int count, int64_t* local, int64_t* total);

}  // namespace System_Karvel::Locality
