// HSFILERecord: the counted handle of an open file, and its operations, each
// one request to the top of the file's stack.
#include "Tarnwick/Karvel/FileHandle.h"

#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"

#include <cstdint>
#include <limits>

using System_Karvel::CallStack;
using System_Karvel::KvlParams;
using Tarnwick::Karvel::KvlHandleRecord;
using Tarnwick::Karvel::Kvlsystem;

namespace {

// Only the operation is set here. The caller fills in the fields that its operation uses, and an
// operation with a result hands it back in the same params.
KvlParams Request(System_Karvel::Slot operation) {
  KvlParams params;
  params.operation = operation;
  return params;
}

}  // namespace

// The handle takes a reference of its own; a null record makes an empty handle.
HSFILERecord::HSFILERecord(KvlHandleRecord* record) : m_record(record) {
  if (m_record) m_record->Acquire();
}

HSFILERecord::HSFILERecord(const HSFILERecord& other) : m_record(other.m_record) {
  if (m_record) m_record->Acquire();
}

HSFILERecord& HSFILERecord::operator=(const HSFILERecord& other) {
  KvlHandleRecord* old = m_record;
  m_record = other.m_record;
  if (m_record) m_record->Acquire();  // first, so that assigning a handle to itself keeps the file
  if (old) old->Release();
  return *this;
}

HSFILERecord::~HSFILERecord() { Release(); }

// Calling this twice is harmless, since the first call empties the handle; the destructor relies
// on that after an explicit release.
bool HSFILERecord::Release() {
  // The handle no longer owns a reference once it is given back, whether or
  // not others keep the file open.
  if (KvlHandleRecord* record = m_record) {
    m_record = nullptr;
    record->Release();
  }
  return true;
}

void HSFILERecord::Acquire() {
  if (m_record) m_record->Acquire();
}

// The outcome of the request is dropped, and the handle keeps its reference, so the file must
// still be released afterwards.
void HSFILERecord::Abandon() {
  if (!m_record || !m_record->stack) return;
  KvlParams params = Request(&Kvlsystem::abandon);
  CallStack(m_record, &params);
}

// The request carries the count as a signed 32-bit number, so anything above 2147483647 is refused
// before the cast. On success the same field holds the count to report in *read, which is left
// untouched on failure.
bool HSFILERecord::Read(void* buffer, int64_t offset, uint32_t count, uint32_t* read) {
  if (!m_record || count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  KvlParams params = Request(&Kvlsystem::read);
  params.buffer = buffer;
  params.offset = offset;
  params.count = static_cast<int32_t>(count);
  if (!CallStack(m_record, &params)) return false;
  if (read) *read = static_cast<uint32_t>(params.count);
  return true;
}

// Reads and writes share one non-const buffer field, hence the cast. The count that comes back is
// not passed on; the caller learns only success or failure.
bool HSFILERecord::Write(const void* buffer, int64_t offset, uint32_t count) {
  if (!m_record || count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  KvlParams params = Request(&Kvlsystem::write);
  params.buffer = const_cast<void*>(buffer);
  params.offset = offset;
  params.count = static_cast<int32_t>(count);
  return CallStack(m_record, &params);
}

// The size comes back in the offset field; -1 stands for both an empty handle and a failed
// request.
int64_t HSFILERecord::GetFileSize() {
  if (!m_record) return -1;
  KvlParams params = Request(&Kvlsystem::getfilesize);
  return CallStack(m_record, &params) ? params.offset : -1;
}

// An empty handle counts as success here and in Flush, whereas Read and Write return false for it.
bool HSFILERecord::SetFileSize(int64_t size) {
  if (!m_record) return true;
  KvlParams params = Request(&Kvlsystem::setfilesize);
  params.offset = size;
  return CallStack(m_record, &params);
}

bool HSFILERecord::Flush() {
  if (!m_record) return true;
  KvlParams params = Request(&Kvlsystem::flush);
  return CallStack(m_record, &params);
}

const char* HSFILERecord::GetFileName() const { return m_record && m_record->name ? m_record->name : ""; }

Tarnwick::File::StreamRecord* HSFILERecord::GetFileHandle() const { return m_record ? m_record->stream : nullptr; }

// The archive's own file is itself an HSFILERecord, so its stream is reached through a second
// record. An archive without such a file gives null.
Tarnwick::File::StreamRecord* HSFILERecord::GetArchiveFileHandle() const {
  if (!m_record || !m_record->archive || !m_record->archive->archiveFile) return nullptr;
  const KvlHandleRecord* archiveFile = m_record->archive->archiveFile->get();
  return archiveFile ? archiveFile->stream : nullptr;
}

bool HSFILERecord::GetIsDelta() const { return m_record && m_record->blockEntry.isDelta; }

// Both offset and length are input and output: they go in with the request and are overwritten
// only when it succeeds. The localOnly choice travels as 1 or 0 in openFlags.
bool HSFILERecord::GetPhysicalAddressSpan(int64_t* offset, int* length, bool localOnly) {
  if (!m_record || !m_record->stack) return false;
  KvlParams params = Request(&Kvlsystem::getphysicalspan);
  params.offset = *offset;
  params.count = *length;
  params.openFlags = localOnly ? 1 : 0;
  if (!CallStack(m_record, &params)) return false;
  *offset = params.offset;
  *length = params.count;
  return true;
}

namespace System_Karvel {

// Works on the bare record, so it takes no reference; the caller must keep the record alive during
// the call.
bool RefreshFile(KvlHandleRecord* record, const char* name) {
  if (!record || !record->stack) return false;
  KvlParams params = Request(&Kvlsystem::reload);
  params.name = name;
  return CallStack(record, &params);
}

}  // namespace System_Karvel
