// Storing many files through a pipeline (Tarnwick/Karvel/AddFiles.h).
//
// The files are cut into pieces of at most 1 MiB, whole sectors each. The
// task threads take the pieces in order: each reads its piece, feeds the
// file's running sums when the pieces before it have been fed, and codes
// the piece's sectors. The calling thread takes the pieces in the same
// order and writes each through the file's ordinary stack, handing the
// sector writer the codes and the checksum layer the sums, so every byte,
// table and entry comes from the code that stores a file written alone.
//
// Hand-overs, all through atomics:
// - a piece's stage goes waiting -> read -> coded (or not coded), or from
//   waiting to unread; the writer waits for one of the last three and
//   frees the piece's buffers after writing it;
// - a file's sums are fed by whichever thread holds its `summing` flag, in
//   piece order up to the first piece not read yet; the flag's holder looks
//   once more after letting go, so a piece read meanwhile is never left
//   unfed. The writer writes or frees a piece that was read only once it
//   is fed, unless a piece before it was unread, which stops the feeding
//   there;
// - `written` counts the bytes the writer is done with; a thread takes no
//   piece that ends more than kBytesInFlight beyond it.
#include "Packages/Karvel/Archive/ArchiveRecord.h"
#include "Packages/Karvel/Archive/EngineGlobals.h"
#include "Packages/Karvel/Layers/ChecksumLayer.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Sectors/IOHandler.h"

#include "Tarnwick/DistributedTask.h"
#include "Tarnwick/Karvel/AddFiles.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Util/Buffer.h"
#include "Tarnwick/Util/Digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

namespace System_SFile {

namespace {

using Tarnwick::Karvel::AddOutcome;
using Tarnwick::Karvel::FileToAdd;

constexpr uint32_t kPieceSize = 1u << 20;
constexpr uint64_t kBytesInFlight = 48u << 20;
constexpr uint32_t kMostTasks = 64;
constexpr uint32_t kCrc = 0x1;
constexpr uint32_t kMd5 = 0x4;

enum Stage : uint8_t { kWaiting, kRead, kCoded, kNotCoded, kUnread };

struct Piece {
  uint32_t file = 0;
  uint32_t index = 0;   // within its file
  uint64_t offset = 0;  // within its file
  uint32_t length = 0;
  uint64_t start = 0;   // of its bytes among all pieces' bytes
  Tarnwick::Util::Buffer<0, uint8_t> plain;
  System_Karvel::CodedRun run;
  std::atomic<uint8_t> stage{kWaiting};
};

struct Job {
  uint64_t size = 0;
  bool readable = false;
  uint32_t firstPiece = 0;
  uint32_t pieces = 0;
  // Fed only by the holder of `summing`.
  uint32_t crc = 0;
  Tarnwick::Util::MD5 md5;
  std::atomic<bool> summing{false};
  std::atomic<uint32_t> summed{0};  // pieces fed
};

struct Batch {
  const std::vector<FileToAdd>* files = nullptr;
  std::unique_ptr<Job[]> jobs;
  std::unique_ptr<Piece[]> pieces;
  uint32_t pieceCount = 0;
  uint32_t sums = 0;   // kCrc | kMd5: the sums the archive keeps
  bool coded = false;  // the files are stored in coded sectors
  uint32_t sectorSize = 0;
  System_Karvel::CompressionList compression;
  std::atomic<uint32_t> next{0};     // the next piece to take
  std::atomic<uint64_t> written{0};  // bytes the writer is done with
};

// Reads exactly the piece's bytes; false when the file is gone, is not a
// regular file any more or has become shorter.
bool ReadPiece(const std::string& path, Piece& piece) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && piece.plain.Resize(piece.length);
  for (uint32_t done = 0; ok && done < piece.length;) {
    const ssize_t n =
        pread(fd, piece.plain.Data() + done, piece.length - done, static_cast<off_t>(piece.offset + done));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<uint32_t>(n);
  }
  close(fd);
  return ok;
}

bool ReadyToSum(const Piece& piece) {
  const uint8_t stage = piece.stage.load();
  return stage != kWaiting && stage != kUnread;
}

// Feeds the file's sums with every piece that is next in line and read.
void AdvanceSums(Batch& batch, Job& job) {
  auto nextReady = [&] {
    const uint32_t k = job.summed.load();
    return k < job.pieces && ReadyToSum(batch.pieces[job.firstPiece + k]);
  };
  while (nextReady() && !job.summing.exchange(true)) {
    for (uint32_t k = job.summed.load(); k < job.pieces; ++k) {
      const Piece& piece = batch.pieces[job.firstPiece + k];
      if (!ReadyToSum(piece)) break;
      if (batch.sums & kCrc) job.crc = Tarnwick::Util::CRC32(piece.plain.Data(), piece.length, job.crc);
      if (batch.sums & kMd5) job.md5.Process(piece.plain.Data(), piece.length);
      job.summed.store(k + 1);
      job.summed.notify_all();
    }
    job.summing.store(false);
  }
}

void Settle(Piece& piece, Stage stage) {
  piece.stage.store(stage);
  piece.stage.notify_all();
}

void WorkOnPiece(Batch& batch, Piece& piece) {
  // Room: the piece may end at most kBytesInFlight beyond what is written.
  for (uint64_t seen; piece.start + piece.length > (seen = batch.written.load()) + kBytesInFlight;)
    batch.written.wait(seen);
  Job& job = batch.jobs[piece.file];
  if (!ReadPiece((*batch.files)[piece.file].path, piece)) return Settle(piece, kUnread);
  piece.stage.store(kRead);
  if (batch.sums) AdvanceSums(batch, job);
  const bool ok = !batch.coded || System_Karvel::CodeAhead(batch.compression, batch.sectorSize,
                                                             static_cast<uint32_t>(piece.offset / batch.sectorSize),
                                                             piece.plain.Data(), piece.length, piece.run);
  Settle(piece, ok ? kCoded : kNotCoded);
}

void Work(void* argument) {
  Batch& batch = *static_cast<Batch*>(argument);
  for (uint32_t p; (p = batch.next.fetch_add(1)) < batch.pieceCount;) WorkOnPiece(batch, batch.pieces[p]);
}

// Sizes every file and cuts the readable ones into pieces.
bool Plan(Batch& batch) {
  const std::vector<FileToAdd>& files = *batch.files;
  batch.jobs = std::make_unique<Job[]>(files.size());
  uint64_t pieces = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    Job& job = batch.jobs[i];
    struct stat st;
    job.readable = lstat(files[i].path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    job.size = job.readable ? static_cast<uint64_t>(st.st_size) : 0;
    job.md5.Prepare();
    job.firstPiece = static_cast<uint32_t>(pieces);
    if (job.readable && job.size <= UINT32_MAX)
      job.pieces = static_cast<uint32_t>((job.size + kPieceSize - 1) / kPieceSize);
    pieces += job.pieces;
    if (pieces > UINT32_MAX) return false;
  }
  batch.pieceCount = static_cast<uint32_t>(pieces);
  batch.pieces = std::make_unique<Piece[]>(batch.pieceCount);
  uint64_t start = 0;
  for (uint32_t i = 0; i < files.size(); ++i) {
    const Job& job = batch.jobs[i];
    for (uint32_t k = 0; k < job.pieces; ++k) {
      Piece& piece = batch.pieces[job.firstPiece + k];
      piece.file = i;
      piece.index = k;
      piece.offset = uint64_t{k} * kPieceSize;
      piece.length = static_cast<uint32_t>(std::min<uint64_t>(kPieceSize, job.size - piece.offset));
      piece.start = start;
      start += piece.length;
    }
  }
  return true;
}

// What the archive does with the files' bytes, as its writers will see it.
bool TakeArchiveSettings(uint64_t archive, uint32_t flags, Batch& batch) {
  ArchivePtrLocked record(archive);
  if (!record) return false;
  batch.sums = record->checksumFlags & (kCrc | kMd5);
  // Sectors are coded ahead only for the form the sector writer codes;
  // any other is written the ordinary way.
  batch.coded = (flags & kBlockStoredForms) == kBlockCompressed && !(flags & kBlockSingleUnit);
  batch.sectorSize = record->options.sectorSize;
  if (batch.sectorSize == 0 || kPieceSize % batch.sectorSize != 0) batch.coded = false;
  const auto& list = record->compression;
  if (!list.empty() && batch.compression.Resize(static_cast<uint32_t>(list.size()))) {
    std::copy(list.begin(), list.end(), batch.compression.begin());
  } else if (batch.compression.Resize(1)) {
    batch.compression[0] = {Tarnwick::Karvel::kTypeZlib, 0};
  } else {
    batch.coded = false;
  }
  return true;
}

// The borrowed task threads of one batch, given back when it ends.
class Workers {
 public:
  Workers(Batch& batch, uint32_t wanted) : m_pool(System_KVLGlobals::GetDistributedTaskPool()) {
    m_lent = m_pool.GetTasks(std::min(wanted, kMostTasks), m_tasks);
    for (uint32_t t = 0; t < m_lent; ++t)
      if (m_tasks[t]->PerformTask(&Work, &batch)) ++m_running;
    if (m_running == 0) m_helpNeeded = true;
  }
  ~Workers() {
    for (uint32_t t = 0; t < m_lent; ++t) m_tasks[t]->BlockUntilTaskCompletes();
    m_pool.ReturnTasks(m_lent, m_tasks);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // No thread took the work: the writer does it as it goes.
  bool HelpNeeded() const { return m_helpNeeded; }

 private:
  Tarnwick::DistributedTaskPool& m_pool;
  Tarnwick::DistributedTask* m_tasks[kMostTasks];
  uint32_t m_lent = 0;
  uint32_t m_running = 0;
  bool m_helpNeeded = false;
};

// The writer's side of a piece: waits until its thread is done with it and,
// while the file's sums are fed, until it is fed. Its final stage.
Stage AwaitPiece(Batch& batch, const Job& job, Piece& piece, bool fed, bool help) {
  if (help) {
    // Alone, the writer takes the pieces as it reaches them.
    const uint32_t p = job.firstPiece + piece.index;
    uint32_t expected = p;
    if (batch.next.compare_exchange_strong(expected, p + 1)) WorkOnPiece(batch, piece);
  }
  uint8_t stage;
  while ((stage = piece.stage.load()) == kWaiting || stage == kRead) piece.stage.wait(stage);
  if (batch.sums && fed && stage != kUnread)
    for (uint32_t count; (count = job.summed.load()) <= piece.index;) job.summed.wait(count);
  return static_cast<Stage>(stage);
}

void ReleasePiece(Batch& batch, Piece& piece) {
  piece.plain.Resize(0);
  piece.run.codes.Resize(0);
  batch.written.fetch_add(piece.length);
  batch.written.notify_all();
}

// Creates one file and writes its pieces; the pieces are released whatever
// happens.
AddOutcome StoreFile(uint64_t archive, Batch& batch, uint32_t index, uint32_t flags, bool help) {
  const FileToAdd& source = (*batch.files)[index];
  Job& job = batch.jobs[index];
  if (!job.readable) return AddOutcome::kUnreadable;
  if (job.size > UINT32_MAX) return AddOutcome::kTooLarge;
  HSFILERecord* file = nullptr;
  const bool created =
      SFileCreateFile(archive, source.name.c_str(), static_cast<uint32_t>(job.size), flags, &file) && file;
  Tarnwick::Karvel::KvlHandleRecord* record = created ? file->get() : nullptr;
  System_Karvel::ChecksumData* sums = record ? record->checksum : nullptr;
  if (sums && job.size > 0) sums->TakeSumsFromElsewhere();
  bool readOk = true;
  bool codedOk = true;
  bool writeOk = created;
  for (uint32_t k = 0; k < job.pieces; ++k) {
    Piece& piece = batch.pieces[job.firstPiece + k];
    const Stage stage = AwaitPiece(batch, job, piece, readOk, help);
    readOk = readOk && stage != kUnread;
    codedOk = codedOk && stage != kNotCoded;
    if (readOk && codedOk && writeOk) {
      if (k + 1 == job.pieces && sums) sums->GiveSums(job.crc, job.md5);
      System_Karvel::IOHandler* writer = batch.coded ? record->ioHandler : nullptr;
      if (writer) writer->UseCodedAhead(&piece.run);
      writeOk = SFileWriteFile(file, piece.plain.Data(), piece.length);
      if (writer) writer->UseCodedAhead(nullptr);
    }
    ReleasePiece(batch, piece);
  }
  if (!created) return AddOutcome::kNotCreated;
  const bool closed = SFileCloseFile(file);
  if (readOk && codedOk && writeOk && closed) return AddOutcome::kAdded;
  // A file cut short is shorter than its source: it does not stay.
  SFileDeleteFile(archive, source.name.c_str(), 0);
  return readOk ? AddOutcome::kNotWritten : AddOutcome::kUnreadable;
}

}  // namespace

}  // namespace System_SFile

bool SFileAddFiles(uint64_t archive, const std::vector<Tarnwick::Karvel::FileToAdd>& files, uint32_t flags,
                   const Tarnwick::Karvel::AddReport& report) {
  using namespace System_SFile;
  Batch batch;
  batch.files = &files;
  if (!TakeArchiveSettings(archive, flags, batch) || !Plan(batch)) return false;
  bool all = true;
  Workers workers(batch, batch.pieceCount);
  for (uint32_t i = 0; i < files.size(); ++i) {
    const AddOutcome outcome = StoreFile(archive, batch, i, flags, workers.HelpNeeded());
    all = all && outcome == AddOutcome::kAdded;
    if (report) report(i, outcome);
  }
  return all;
}
