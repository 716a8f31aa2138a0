// The base layer: a plain file through the core file layer. The record's
// stream is the open file; every position is a position in the file. The
// layer owns the record's name, a copy of the path it opened.
#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"

namespace System_Karvel {

namespace {

using namespace Tarnwick;

// The path when the opener gave one, else the name; the file's size becomes
// the record's stored and file size.
bool base_open(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  const char* path = params->path ? params->path : params->name;
  File::StreamRecord* stream = nullptr;
  if (!path || !File::Open(path, params->openFlags, stream)) return false;
  char* name = String::Duplicate(path);
  if (!name) {
    File::Close(stream);
    return false;
  }
  File::FileInfo info;
  if (File::GetFileInfo(stream, &info)) {
    record->blockEntry.storedSize = static_cast<uint64_t>(info.size);
    record->blockEntry.fileSize = static_cast<uint64_t>(info.size);
  }
  record->stream = stream;
  record->name = name;
  record->position = 0;
  return true;
}

// The file layer frees the stream whether or not the system's close
// succeeds, so the record lets go of it either way.
bool base_close(Kvlsystem*, KvlParams* params) {
  KvlHandleRecord* record = params->handle;
  Memory::Free(record->name);
  record->name = nullptr;
  File::StreamRecord* stream = record->stream;
  record->stream = nullptr;
  return !stream || File::Close(stream);
}

bool base_read(Kvlsystem*, KvlParams* params) {
  return File::Read(params->handle->stream, params->buffer, params->offset, &params->count, 0);
}

bool base_write(Kvlsystem*, KvlParams* params) {
  return File::Write(params->handle->stream, params->buffer, params->offset, &params->count, 0);
}

bool base_flush(Kvlsystem*, KvlParams* params) { return File::Flush(params->handle->stream); }

bool base_getfilesize(Kvlsystem*, KvlParams* params) {
  const File::FileInfo* info = File::GetFileInfo(params->handle->stream);
  if (info->size < 0) return false;
  params->offset = info->size;
  return true;
}

bool base_setfilesize(Kvlsystem*, KvlParams* params) {
  return File::SetEOF(params->handle->stream, params->offset, File::kFromStart);
}

bool base_setposition(Kvlsystem*, KvlParams* params) {
  return File::SetPos(params->handle->stream, params->offset, File::kFromStart);
}

bool base_reload(Kvlsystem*, KvlParams* params) { return File::Reopen(params->handle->stream); }

}  // namespace

const Kvlsystem s_basestack = {
    .bits = kLayerBase,
    .lower = nullptr,
    .open = base_open,
    .close = base_close,
    .read = base_read,
    .write = base_write,
    .flush = base_flush,
    .getfilesize = base_getfilesize,
    .setfilesize = base_setfilesize,
    .setposition = base_setposition,
    .reload = base_reload,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel

namespace Tarnwick::Karvel {

bool KvlHandleRecord::Flush() { return stream && File::Flush(stream); }

}  // namespace Tarnwick::Karvel
