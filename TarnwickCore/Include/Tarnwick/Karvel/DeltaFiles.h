// Delta files: files an archive stores as a patch over the previous version
// of the same file.
//
// A delta file reads like any other: its patch chain (the previous version,
// found by name and MD5 in the archives after the delta's own, possibly a
// delta itself, down to a complete file) is applied oldest first, each step
// checked with MD5, and reads are served from the result. An archive opened
// with kArchiveDeltaRead reads its delta files as their stored patches
// instead (size: the patch's length), applying nothing.
//
// Failure: a chain with a missing or damaged link fails the read (error
// 1006 for a previous version not found, 104 for bytes that do not match
// their MD5, 131 for a patch that does not apply), and the handle stays
// failed until it is closed. A bad patch is an error, never a crash.
#pragma once

#include "Tarnwick/Util/Digest.h"

#include <cstdint>

class HSFILERecord;

namespace Tarnwick::Karvel {

// Called with the patched content each time a delta file has been patched
// (the content, its size, the delta file, the content's MD5). Set it before
// delta files are read; it is read without a lock.
using PatchCompleteCallback = void (*)(const void* patched, uint64_t size, HSFILERecord* file,
                                       const Util::Digest<16>& md5After);
void SetPatchCompleteCallback(PatchCompleteCallback callback);

// The MD5s of a delta file's previous version and of its patched content,
// as its patch records them; false for a file without delta state (not a
// delta, or one not read yet: open it with kFileReadMetadata to have them at
// once).
bool GetPatchChainInfo(HSFILERecord* file, Util::Digest<16>* md5Before, Util::Digest<16>* md5After);

}  // namespace Tarnwick::Karvel
