// Archive locality of logical ranges: a range of a file's own bytes mapped
// to the stored bytes that hold it, then asked about, fetched or counted.
//
// Each operation is a `LocalityHelper` over a source (an open file, or a
// file found by archive and name) that decides by the kind of range: a
// delta file is handled whole with its patch chain, the whole file as its
// whole stored data, a range of a compressed file through its sector table,
// any other range as the same range of the stored data. A compressed file
// whose sector table is not local yet cannot be mapped: asking about it
// answers "not local", and fetching it without waiting fetches the table
// first and the range once the table has arrived.
#include "Packages/Karvel/Locality/FileDetails.h"

#include "Tarnwick/Karvel/Locality.h"
#include "Tarnwick/Karvel/SFile.h"

#include <algorithm>
#include <memory>

namespace System_Karvel::Locality {

namespace Streaming = Tarnwick::Streaming;

namespace {

// Where a helper's file comes from.
class Source {
 public:
  virtual ~Source() = default;
  // Maps a logical range of a compressed file to the stored bytes that hold
  // it (the offset relative to the stored data).
  virtual bool AdjustForPhysicalAddressSpan(int64_t& offset, int64_t& size) = 0;
  virtual const char* Name() const = 0;

  FileDetails details;
  bool found = false;
  bool onlyLocal = true;  // a mapping fails rather than read a table that is not local
};

bool MapThrough(HSFILERecord* file, bool onlyLocal, int64_t& offset, int64_t& size) {
  int span = static_cast<int>(std::clamp<int64_t>(size, 0, INT32_MAX));
  if (!file || !file->GetPhysicalAddressSpan(&offset, &span, onlyLocal)) return false;
  size = span;
  return true;
}

// An open file of the caller's, left open.
class HSFileSource final : public Source {
 public:
  explicit HSFileSource(HSFILERecord* file) : m_file(file) { found = DetailsOf(file, details); }
  bool AdjustForPhysicalAddressSpan(int64_t& offset, int64_t& size) override {
    return MapThrough(m_file, onlyLocal, offset, size);
  }
  const char* Name() const override { return m_file ? m_file->GetFileName() : ""; }

 private:
  HSFILERecord* m_file;
};

// A file by archive and name, opened when it must be mapped.
class PathSource final : public Source {
 public:
  PathSource(uint64_t archive, const char* name) : m_archive(archive), m_name(name ? name : "") {
    found = DetailsOf(archive, name, Tarnwick::Util::Digest<16>::k_invalid, 0, details);
  }
  ~PathSource() override {
    if (m_file) SFileCloseFile(m_file);
  }
  bool AdjustForPhysicalAddressSpan(int64_t& offset, int64_t& size) override {
    if (!m_file && SFileOpenFileEx(m_archive, m_name.c_str(), 0, &m_file) == 0) m_file = nullptr;
    return MapThrough(m_file, onlyLocal, offset, size);
  }
  const char* Name() const override { return m_name.c_str(); }

 private:
  uint64_t m_archive;
  Tarnwick::string m_name;
  HSFILERecord* m_file = nullptr;
};

// One operation over a logical range.
class LocalityHelper {
 public:
  LocalityHelper(std::unique_ptr<Source> source, int64_t offset, int64_t size)
      : m_source(std::move(source)), m_offset(offset), m_size(size) {}
  virtual ~LocalityHelper() = default;

  virtual bool Execute() {
    const FileDetails& details = m_source->details;
    if (details.isDelta) return HandleDeltaFile();
    if (m_offset == 0 && m_size == details.size) return HandleFullFileRange();
    if (details.IsCompressed()) {
      if (!m_source->AdjustForPhysicalAddressSpan(m_offset, m_size)) return HandlePhysicalAddressSpanFailure();
    } else {
      if (m_offset >= details.size) return HandleOffsetOutOfRange();
      m_size = std::min(m_size, details.size - m_offset);
    }
    return PerformPrimaryOperation();
  }

 protected:
  virtual bool HandleDeltaFile() = 0;
  virtual bool HandleFullFileRange() = 0;
  virtual bool HandleOffsetOutOfRange() = 0;
  virtual bool HandlePhysicalAddressSpanFailure() { return false; }
  virtual bool PerformPrimaryOperation() = 0;

  // The spans of the (mapped) range; 0 for none.
  int Spans(Span spans[2]) const { return m_source->details.Spans(m_offset, m_size, spans); }

  std::unique_ptr<Source> m_source;
  int64_t m_offset;
  int64_t m_size;
};

class IsLogicalLocalHelper final : public LocalityHelper {
 public:
  using LocalityHelper::LocalityHelper;

 private:
  bool HandleDeltaFile() override { return WholeFileLocality(m_source->details, m_source->Name()) == 1; }
  bool HandleFullFileRange() override { return WholeFileLocality(m_source->details, m_source->Name()) == 1; }
  bool HandleOffsetOutOfRange() override { return true; }
  bool PerformPrimaryOperation() override {
    Span spans[2];
    return IsLocal(m_source->details, spans, Spans(spans)) == 1;
  }
};

class GetIsLogicalLocalAmountHelper final : public LocalityHelper {
 public:
  GetIsLogicalLocalAmountHelper(std::unique_ptr<Source> source, int64_t offset, int64_t size, int64_t* local,
                                int64_t* total)
      : LocalityHelper(std::move(source), offset, size), m_local(local), m_total(total) {}

 private:
  // A delta file and a whole file count their own stored data whole.
  bool HandleDeltaFile() override { return Whole(); }
  bool HandleFullFileRange() override { return Whole(); }
  bool HandleOffsetOutOfRange() override { return true; }
  bool PerformPrimaryOperation() override {
    Span spans[2];
    AddAmounts(m_source->details, spans, Spans(spans), m_local, m_total);
    return true;
  }
  bool Whole() {
    m_offset = 0;
    m_size = m_source->details.storedSize;
    return PerformPrimaryOperation();
  }

  int64_t* m_local;
  int64_t* m_total;
};

// How to find the file again when a completion continues an operation.
struct Where {
  HSFILERecord* file = nullptr;  // the caller's open file, or
  uint64_t archive = 0;          // the file by archive and name
  Tarnwick::string name;

  std::unique_ptr<Source> Make() const {
    if (file) return std::make_unique<HSFileSource>(file);
    return std::make_unique<PathSource>(archive, name.c_str());
  }
};

class MakeLogicalLocalHelper final : public LocalityHelper {
 public:
  MakeLogicalLocalHelper(Where where, int64_t offset, int64_t size, bool blocking, Streaming::MakeLocalParams* params,
                         Streaming::CompletionCallback* callback, void* userData)
      : LocalityHelper(where.Make(), offset, size),
        m_where(std::move(where)),
        m_logicalOffset(offset),
        m_logicalSize(size),
        m_blocking(blocking),
        m_params(params),
        m_callback(callback),
        m_userData(userData) {
    // Waiting, the sector table may be read (and fetched) to map the range.
    m_source->onlyLocal = !blocking;
  }

  bool Execute() override {
    if (m_callback) m_callback->Acquire();
    const bool accepted = m_source->found && LocalityHelper::Execute();
    if (m_callback) {
      if (!accepted) m_callback->success.store(false);
      m_callback->Release();
    }
    return accepted;
  }

  // Maps the range again and fetches it: the sector table has arrived.
  bool Continue() {
    m_offset = m_logicalOffset;
    m_size = m_logicalSize;
    if (!m_source->AdjustForPhysicalAddressSpan(m_offset, m_size)) return false;
    return PerformPrimaryOperation();
  }

 private:
  bool HandleDeltaFile() override {
    return DoMakeLocal(m_blocking, m_source->details, m_source->Name(), m_params, m_callback, m_userData);
  }
  bool HandleFullFileRange() override {
    m_offset = 0;
    m_size = m_source->details.storedSize;
    return PerformPrimaryOperation();
  }
  bool HandleOffsetOutOfRange() override { return true; }  // nothing to fetch; the callback completes with success
  bool HandlePhysicalAddressSpanFailure() override;
  bool PerformPrimaryOperation() override {
    Span spans[2];
    const int count = Spans(spans);
    if (count == 0) return true;
    return MakeSpansLocal(m_source->details, spans, count, m_blocking, m_params, m_callback, m_userData);
  }

  Where m_where;
  int64_t m_logicalOffset;
  int64_t m_logicalSize;
  bool m_blocking;
  Streaming::MakeLocalParams* m_params;
  Streaming::CompletionCallback* m_callback;
  void* m_userData;
};

// Finishes a range once its file's sector table is local: maps the range
// again and fetches it for the caller's callback, which it holds a
// reference on meanwhile.
class MakeLogicalLocalCallback final : public Streaming::CompletionCallback {
 public:
  MakeLogicalLocalCallback(Where where, int64_t offset, int64_t size, Streaming::CompletionCallback* caller,
                           void* userData)
      : m_where(std::move(where)), m_offset(offset), m_size(size), m_caller(caller), m_userData(userData) {
    if (m_caller) m_caller->Acquire();
  }

  void Callback() override {
    bool finished = false;
    if (success.load()) {
      MakeLogicalLocalHelper rest(m_where, m_offset, m_size, false, nullptr, m_caller, m_userData);
      finished = rest.Continue();
    }
    if (m_caller) {
      if (!finished) m_caller->success.store(false);
      m_caller->Release();
    }
    delete this;
  }

 private:
  Where m_where;
  int64_t m_offset;
  int64_t m_size;
  Streaming::CompletionCallback* m_caller;
  void* m_userData;
};

bool MakeLogicalLocalHelper::HandlePhysicalAddressSpanFailure() {
  if (m_blocking) return false;
  const FileDetails& details = m_source->details;
  if (details.sectorSize == 0) return false;
  // The sector table (and its checksum entries) at the start of the stored
  // data, with the MD5 entries that cover it.
  const int64_t tableBytes =
      std::min<int64_t>(details.size / details.sectorSize * 4 + 12, details.storedSize);
  Span spans[2];
  const int count = details.Spans(0, tableBytes, spans);
  if (count == 0) return false;
  auto* then = new MakeLogicalLocalCallback(m_where, m_logicalOffset, m_logicalSize, m_callback, m_userData);
  then->Acquire();
  const bool accepted = MakeSpansLocal(details, spans, count, false, nullptr, then, m_userData);
  then->Release();
  return accepted;
}

}  // namespace
}  // namespace System_Karvel::Locality

namespace Locality = System_Karvel::Locality;

bool SFileLogicalFileIsLocal(uint64_t archive, const char* name, int64_t offset, int64_t size) {
  auto source = std::make_unique<Locality::PathSource>(archive, name);
  if (!source->found) return false;
  return Locality::IsLogicalLocalHelper(std::move(source), offset, size).Execute();
}

bool SFileMakeLogicalFileLocal(uint64_t archive, const char* name, int64_t offset, int64_t size, bool blocking,
                               Tarnwick::Streaming::MakeLocalParams* params,
                               Tarnwick::Streaming::CompletionCallback* callback, void* userData) {
  Locality::Where where;
  where.archive = archive;
  where.name = name ? name : "";
  return Locality::MakeLogicalLocalHelper(std::move(where), offset, size, blocking, params, callback, userData)
      .Execute();
}

bool SFileMakeLogicalFileLocal(HSFILERecord* file, int64_t offset, int64_t size, bool blocking,
                               Tarnwick::Streaming::MakeLocalParams* params,
                               Tarnwick::Streaming::CompletionCallback* callback, void* userData) {
  if (!file || !file->get()) return true;
  Locality::Where where;
  where.file = file;
  return Locality::MakeLogicalLocalHelper(std::move(where), offset, size, blocking, params, callback, userData)
      .Execute();
}

void SFileGetIsLogicalLocalAmount(uint64_t archive, const char* name, int64_t offset, int64_t size, int64_t* local,
                                  int64_t* total) {
  auto source = std::make_unique<Locality::PathSource>(archive, name);
  if (!source->found || !local || !total) return;
  Locality::GetIsLogicalLocalAmountHelper(std::move(source), offset, size, local, total).Execute();
}

void SFileGetIsLogicalLocalAmount(HSFILERecord* file, int64_t offset, int64_t size, int64_t* local, int64_t* total) {
  auto source = std::make_unique<Locality::HSFileSource>(file);
  if (!source->found || !local || !total) return;
  Locality::GetIsLogicalLocalAmountHelper(std::move(source), offset, size, local, total).Execute();
}
