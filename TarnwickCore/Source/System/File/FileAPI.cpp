// The entries of the file interface: each fills one parameter block on its
// own stack with the operation and its arguments, runs it on the stack
// (the process-wide one unless given) and copies the results back. The
// entries set no error of their own; the serving layer has said why.
#include "System/File/FileStack.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Streaming.h"
#include "Tarnwick/String.h"

namespace Tarnwick::File {

using System_File::Stacked::Execute;
using System_File::Stacked::FileParms;
namespace Op = System_File::Stacked;

namespace {

// What `GetFileInfo` (record) and `GetFileStreamingInfo` return when the
// query fails: callers test the size of -1.
const FileInfo kFailedFileInfo = {nullptr, -1, 0, 0, {0, 0, 0}, 0, 0};
const FileInfo kFailedStreamingInfo = {nullptr, -1, 0, 0, {0, 0, 0}, 0, 0};

// Passes the pointer on by reference, without a copy for each call. GetStack's result is
// dereferenced untested, so the stack must exist before an entry that uses it is called.
const FileSystemPtr& Stack() { return *System_File::Stacked::GetStack(); }

// read, readp, write or writep of `count` bytes; on success `count` becomes
// the bytes moved.
bool Transfer(const FileSystemPtr& stack, uint32_t op, StreamRecord* record, const void* buffer, int64_t offset,
              int32_t& count, uint32_t flags) {
  FileParms parms;
  parms.op = op;
  parms.stream = record;
  // One field serves reads and writes, so the const of a write's buffer has to be cast away here.
  parms.buffer = const_cast<void*>(buffer);
  parms.count = count;
  // The forms without a position pass -1 along with the plain read and write operations; the forms
  // with one use the P operations.
  parms.offset = offset;
  parms.flags = flags;
  if (!Execute(stack, &parms)) return false;
  // Written on success alone, so after a failure the caller's variable still holds what it had
  // before the call.
  count = parms.count;
  return true;
}

// An operation on a record at a position (setpos, seteof).
bool PositionOp(uint32_t op, StreamRecord* record, int64_t offset, uint32_t origin) {
  FileParms parms;
  parms.op = op;
  parms.stream = record;
  parms.offset = offset;
  parms.origin = origin;
  return Execute(Stack(), &parms);
}

// An operation from one path to another (move, copy).
bool TwoPathOp(uint32_t op, const char* source, const char* destination, bool overwrite) {
  FileParms parms;
  parms.op = op;
  // The block borrows both strings, which must stay valid until Execute returns.
  parms.path = source;
  parms.newPath = destination;
  parms.overwrite = overwrite;
  return Execute(Stack(), &parms);
}

// Runs a query by record; the record's information on success, else null.
const FileInfo* RecordInfo(StreamRecord* record) {
  FileParms parms;
  parms.op = Op::kOpGetFileInfo;
  parms.path = nullptr;
  parms.stream = record;
  // Points at the block's own buffer to begin with; a layer either fills that buffer or sets the
  // pointer to a record of its own.
  parms.info = &parms.infoBuffer;
  parms.infoMask = 0;
  if (!Execute(Stack(), &parms)) return nullptr;
  if (parms.info == &parms.infoBuffer) {
    // A layer answered into the block instead of pointing at the record.
    if (!record) return nullptr;
    // The block ends with this function, so its buffer is copied into the record, which gives the
    // returned pointer something lasting to point at.
    record->info = parms.infoBuffer;
    return &record->info;
  }
  // The layer's own information, returned without a copy; it is not the caller's to free.
  return parms.info;
}

// For the yes-or-no questions among its users, such as IsReadOnly, false means either no or that
// the operation failed.
bool PathOp(uint32_t op, const char* path) {
  FileParms parms;
  parms.op = op;
  parms.path = path;
  return Execute(Stack(), &parms);
}

// Takes the stack as an argument because Flush may be asked to run on one other than the
// process-wide stack.
bool RecordOp(uint32_t op, const FileSystemPtr& stack, StreamRecord* record) {
  FileParms parms;
  parms.op = op;
  parms.stream = record;
  return Execute(stack, &parms);
}

}  // namespace

// ---- Opening and closing --------------------------------------------------

bool Open(const char* path, uint32_t mode, StreamRecord*& record) { return Open(Stack(), path, mode, record); }

bool Open(const FileSystemPtr& stack, const char* path, uint32_t mode, StreamRecord*& record) {
  FileParms parms;
  parms.op = Op::kOpOpen;
  parms.path = path;
  parms.mode = mode;
  // Null going in; the serving layer puts the new record here.
  parms.stream = nullptr;
  if (!Execute(stack, &parms)) return false;
  // Assigned on success alone, so a failed Open leaves the caller's variable as it was.
  record = parms.stream;
  return true;
}

bool Close(StreamRecord* record) { return RecordOp(Op::kOpClose, Stack(), record); }

// Closes the record and opens the same path with the same mode. The old record is gone whatever
// the outcome: on failure the caller's pointer is null, and on success it is a new record, so
// other copies of the old pointer must not be used.
bool Reopen(StreamRecord*& record) {
  if (!record) return false;
  // Path and mode are taken before Close, after which the record must not be read.
  char* path = String::Duplicate(record->path);
  const uint32_t mode = record->mode;
  Close(record);
  // Open leaves its argument alone when it fails, so the closed record's pointer has to be cleared
  // here.
  record = nullptr;
  // Tested after the close, so a failed duplicate also ends with the file closed and the pointer
  // null.
  if (!path) return false;
  const bool opened = Open(path, mode, record);
  if (!opened) record = nullptr;
  Memory::Free(path);
  return opened;
}

// ---- Reading and writing ----------------------------------------------------

// The count forms of the two reads on a record report 0 bytes on failure.
bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t* count, uint32_t flags) {
  // Keeps the requested count, since the caller's variable is set to 0 before the transfer and
  // gets the real number on success.
  int32_t done = *count;
  *count = 0;
  if (!Transfer(Stack(), Op::kOpReadP, record, buffer, offset, done, flags)) return false;
  *count = done;
  return true;
}

// Demands the full count: asking for 100 bytes near the end of a file and getting 60 returns
// false, although the 60 bytes are in the buffer.
bool Read(StreamRecord* record, void* buffer, int64_t offset, int32_t count, uint32_t flags) {
  int32_t done = count;
  return Transfer(Stack(), Op::kOpReadP, record, buffer, offset, done, flags) && done == count;
}

bool Read(StreamRecord* record, void* buffer, int32_t* count) {
  // Works as in the positioned form above: the request is saved, the caller's count drops to 0 and
  // rises again on success.
  int32_t done = *count;
  *count = 0;
  if (!Transfer(Stack(), Op::kOpRead, record, buffer, -1, done, 0)) return false;
  *count = done;
  return true;
}

// As strict as the positioned form: a short read returns false.
bool Read(StreamRecord* record, void* buffer, int32_t count) {
  int32_t done = count;
  return Transfer(Stack(), Op::kOpRead, record, buffer, -1, done, 0) && done == count;
}

// Returns whether the operation succeeded and does not compare counts, so a short read gives true
// here. Callers who need the number use the pointer form below.
bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t count) {
  return Transfer(stack, Op::kOpReadP, record, buffer, offset, count, 0);
}

// The caller's count is passed by reference straight to Transfer: bytes read on success, the
// requested number unchanged on failure.
bool Read(const FileSystemPtr& stack, StreamRecord* record, void* buffer, int64_t offset, int32_t* count) {
  return Transfer(stack, Op::kOpReadP, record, buffer, offset, *count, 0);
}

// The count becomes the bytes written on success and keeps the requested number on failure, so the
// return value must be tested first.
bool Write(StreamRecord* record, const void* buffer, int64_t offset, int32_t* count, uint32_t flags) {
  return Transfer(Stack(), Op::kOpWriteP, record, buffer, offset, *count, flags);
}

// The number written goes into the local parameter and is lost, so true does not tell a short
// write from a full one.
bool Write(StreamRecord* record, const void* buffer, int64_t offset, int32_t count, uint32_t flags) {
  return Transfer(Stack(), Op::kOpWriteP, record, buffer, offset, count, flags);
}

// Has no position of its own, and handles the count as the positioned pointer form does.
bool Write(StreamRecord* record, const void* buffer, int32_t* count) {
  return Transfer(Stack(), Op::kOpWrite, record, buffer, -1, *count, 0);
}

bool Write(StreamRecord* record, const void* buffer, int32_t count) {
  return Transfer(Stack(), Op::kOpWrite, record, buffer, -1, count, 0);
}

bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* buffer, int64_t offset, int32_t count) {
  return Transfer(stack, Op::kOpWriteP, record, buffer, offset, count, 0);
}

// The pointer form for a chosen stack; the count follows the same rule as on the process-wide one.
bool Write(const FileSystemPtr& stack, StreamRecord* record, const void* buffer, int64_t offset, int32_t* count) {
  return Transfer(stack, Op::kOpWriteP, record, buffer, offset, *count, 0);
}

bool Flush(StreamRecord* record) { return RecordOp(Op::kOpFlush, Stack(), record); }
bool Flush(const FileSystemPtr& stack, StreamRecord* record) { return RecordOp(Op::kOpFlush, stack, record); }

// ---- Positions, sizes and information ---------------------------------------

bool GetPos(StreamRecord* record, int64_t& position) {
  FileParms parms;
  parms.op = Op::kOpGetPos;
  parms.stream = record;
  // The question is put as a position relative to the current one, and the answer comes back in
  // the offset field.
  parms.origin = kFromCurrent;
  if (!Execute(Stack(), &parms)) return false;
  // Left alone on failure, so the caller's old value survives.
  position = parms.offset;
  return true;
}

bool SetPos(StreamRecord* record, int64_t offset, uint32_t origin) {
  return PositionOp(Op::kOpSetPos, record, offset, origin);
}

bool SetEOF(StreamRecord* record, int64_t offset, uint32_t origin) {
  return PositionOp(Op::kOpSetEOF, record, offset, origin);
}

bool SetCacheMode(StreamRecord* record, uint32_t mode) {
  FileParms parms;
  parms.op = Op::kOpSetCacheMode;
  parms.stream = record;
  parms.mode = mode;
  return Execute(Stack(), &parms);
}

bool SetFileModTime(StreamRecord* record, int64_t time) {
  FileParms parms;
  parms.op = Op::kOpSetFileInfo;
  // A null path with a stream set tells the layers to work on the open record; SetAttributes does
  // the reverse.
  parms.path = nullptr;
  parms.stream = record;
  parms.info = &parms.infoBuffer;
  parms.infoBuffer.times[1] = time;
  // The mask names the one field filled in above. The rest of the buffer holds nothing meant for
  // the file, so a further field needs its own mask bit as well.
  parms.infoMask = Op::kInfoMaskModTime;
  return Execute(Stack(), &parms);
}

bool SetAttributes(const char* path, uint32_t attributes) {
  FileParms parms;
  parms.op = Op::kOpSetFileInfo;
  parms.path = path;
  parms.stream = nullptr;
  parms.info = &parms.infoBuffer;
  parms.infoBuffer.attributes = attributes;
  // Must match the field set on the line before, as with the time mask in SetFileModTime.
  parms.infoMask = Op::kInfoMaskAttributes;
  return Execute(Stack(), &parms);
}

bool GetFileInfo(StreamRecord* record, FileInfo* info) {
  const FileInfo* found = RecordInfo(record);
  if (!found) return false;
  // A null info is allowed and turns the call into a plain test of whether the query succeeds.
  if (info) *info = *found;
  return true;
}

// Does not return null: a failed query gives the shared constant with size -1, so callers test the
// size and not the pointer.
const FileInfo* GetFileInfo(StreamRecord* record) {
  const FileInfo* found = RecordInfo(record);
  return found ? found : &kFailedFileInfo;
}

bool GetFileInfo(const char* path, FileInfo* info) { return GetFileInfo(Stack(), path, info); }

bool GetFileInfo(const FileSystemPtr& stack, const char* path, FileInfo* info) {
  FileParms parms;
  parms.op = Op::kOpGetFileInfo;
  parms.path = path;
  parms.stream = nullptr;
  parms.info = &parms.infoBuffer;
  parms.infoMask = 0;
  if (!Execute(stack, &parms)) return false;
  // Copied through the pointer and not from infoBuffer, because a layer may have pointed it at
  // information of its own.
  if (info) *info = *parms.info;
  return true;
}

const FileInfo* GetFileStreamingInfo(StreamRecord* record) {
  const FileInfo* found = RecordInfo(record);
  // The query runs first, so its failure gives size -1 even for a record that has stream data.
  if (!found) return &kFailedStreamingInfo;
  // The stream's own information wins over the queried one when the record is being streamed.
  return record->streamData ? &record->streamData->info : found;
}

uint32_t Exists(const char* path) { return Exists(Stack(), path); }

uint32_t Exists(const FileSystemPtr& stack, const char* path) {
  // Answered here, without running the stack.
  if (!path) return kMissing;
  FileParms parms;
  parms.op = Op::kOpExists;
  parms.path = path;
  parms.info = &parms.infoBuffer;
  // Set beforehand so that a layer which succeeds without writing an answer counts as missing.
  parms.infoBuffer.exists = kMissing;
  return Execute(stack, &parms) ? parms.info->exists : kMissing;
}

// Compares with one exact value, so a missing path is false here and in IsDirectory; to tell the
// three cases apart, call Exists once.
bool IsFile(const char* path) { return Exists(path) == kIsFile; }
bool IsDirectory(const char* path) { return Exists(path) == kIsDirectory; }
bool IsReadOnly(const char* path) { return PathOp(Op::kOpIsReadOnly, path); }

// ---- Names and directories --------------------------------------------------

bool Delete(const char* path) { return PathOp(Op::kOpUnlink, path); }

// Overwriting is fixed to false for a move, while Copy lets the caller choose.
bool Move(const char* source, const char* destination) { return TwoPathOp(Op::kOpMove, source, destination, false); }

bool Copy(const char* source, const char* destination, bool overwrite) {
  return TwoPathOp(Op::kOpCopy, source, destination, overwrite);
}

bool CreateDirectory(const char* path, bool createParents, bool clearUmask) {
  FileParms parms;
  parms.op = Op::kOpMkdir;
  parms.path = path;
  parms.createParents = createParents;
  parms.clearUmask = clearUmask;
  return Execute(Stack(), &parms);
}

bool CreateDirectory(const char* path, bool createParents) { return CreateDirectory(path, createParents, false); }

bool RemoveDirectory(const char* path) { return PathOp(Op::kOpRmdir, path); }

bool GetWorkingDirectory(char* buffer, int32_t size) {
  // Emptied first so a failure leaves an empty string; the test guards against a null buffer or a
  // size of 0 or less.
  if (buffer && size > 0) buffer[0] = '\0';
  FileParms parms;
  parms.op = Op::kOpCwd;
  parms.outBuffer = buffer;
  parms.outSize = size;
  return Execute(Stack(), &parms);
}

bool SetWorkingDirectory(const char* path) { return PathOp(Op::kOpCd, path); }
bool IsAbsolutePath(const char* path) { return PathOp(Op::kOpIsAbsPath, path); }

// Unlike GetWorkingDirectory this does not empty the buffer first, so its content should be read
// after a true result alone.
bool MakeAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks) {
  FileParms parms;
  parms.op = Op::kOpMakeAbsPath;
  parms.path = path;
  parms.outBuffer = buffer;
  parms.outSize = size;
  parms.resolveLinks = resolveLinks;
  return Execute(Stack(), &parms);
}

int32_t GetRootChars(const char* path) {
  FileParms parms;
  parms.op = Op::kOpGetRootChars;
  parms.path = path;
  // The answer travels in the offset field and is narrowed to 32 bits. Failure gives 0, the same
  // as a path with no root characters.
  return Execute(Stack(), &parms) ? static_cast<int32_t>(parms.offset) : 0;
}

int64_t GetFreeSpace(const char* path) {
  int64_t bytes = 0;
  // 0 can mean a full volume or a failed query; the form with a reference tells them apart.
  return GetFreeSpace(path, bytes) ? bytes : 0;
}

bool GetFreeSpace(const char* path, int64_t& bytes) {
  FileParms parms;
  parms.op = Op::kOpGetFreeSpace;
  parms.path = path;
  if (!Execute(Stack(), &parms)) return false;
  // The offset field carries the byte count back; on failure the caller's variable is not touched.
  bytes = parms.offset;
  return true;
}

bool CheckSparseFileSupport(const char* path) {
  FileParms parms;
  parms.op = Op::kOpCheckSparseFileSupport;
  parms.path = path;
  // Zeroed so that a layer which leaves the field alone reads as no support.
  parms.sparseSupported = 0;
  // The lowest bit alone decides: a value of 3 gives true, a value of 2 gives false.
  return Execute(Stack(), &parms) && (parms.sparseSupported & 1);
}

bool SetSparseFile(StreamRecord* record, bool sparse) {
  FileParms parms;
  parms.op = Op::kOpSetSparseFile;
  parms.stream = record;
  parms.sparse = sparse;
  return Execute(Stack(), &parms);
}

// The range is a start and a length, not a start and an end: bytes 4096 to 8191 are offset 4096
// and length 4096.
bool SetSparseRange(StreamRecord* record, int64_t offset, int64_t length) {
  FileParms parms;
  parms.op = Op::kOpSetSparseRange;
  parms.stream = record;
  parms.offset = offset;
  parms.length = length;
  return Execute(Stack(), &parms);
}

bool ProcessDirFast(const char* path, void* context, ProcessDirCallback callback, bool noFollowLinks) {
  FileParms parms;
  parms.op = Op::kOpDirWalk;
  parms.path = path;
  // Handed through untouched for the callback's use, so what it points at must last until this
  // function returns.
  parms.context = context;
  parms.callback = callback;
  // The mode field doubles as the link switch for this operation: 1 leaves links unfollowed, 0
  // follows them.
  parms.mode = noFollowLinks ? 1 : 0;
  return Execute(Stack(), &parms);
}

}  // namespace Tarnwick::File
