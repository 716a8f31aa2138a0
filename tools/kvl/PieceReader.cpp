// The piece reader: the files cut into pieces of whole sectors, a fixed
// pool of buffers, reading threads that each keep the handle of the file
// they read last, and the hand-over of decoded pieces in the order asked.
#include "PieceReader.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"
#include "Tarnwick/Lock.h"
#include "Tarnwick/ThreadSafety.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <semaphore>
#include <thread>

namespace KvlRead {

namespace {

using namespace Tarnwick::Karvel;

// The bytes of a piece, rounded down to whole sectors.
constexpr uint32_t kPieceBytes = 512u << 10;
// Buffers per reading thread: one being filled, one waiting for its turn.
constexpr unsigned kBuffersPerThread = 2;

// A decoded piece on its way to the sink: a buffer of the pool, or one of
// its own for a piece larger than the pool's buffers; empty when the piece
// was not read.
struct Bytes {
  uint8_t* pooled = nullptr;
  std::unique_ptr<uint8_t[]> own;
  uint32_t examined = 0;  // what the sink's `Examine` said of them
  uint8_t* data() const { return pooled ? pooled : own.get(); }
};

// The buffers of the pool, handed out while there are free ones.
class BufferPool {
 public:
  BufferPool(unsigned count, uint32_t size) : m_available(count) {
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    for (unsigned i = 0; i < count; ++i) {
      m_buffers.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
      m_free.push_back(m_buffers.back().get());
    }
  }

  uint8_t* Acquire() {
    m_available.acquire();
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    uint8_t* buffer = m_free.back();
    m_free.pop_back();
    return buffer;
  }

  void Release(uint8_t* buffer) {
    {
      Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
      m_free.push_back(buffer);
    }
    m_available.release();
  }

 private:
  Tarnwick::Lock::RMutex m_lock;
  std::vector<std::unique_ptr<uint8_t[]>> m_buffers TW_GUARDED_BY(m_lock.mutex);
  std::vector<uint8_t*> m_free TW_GUARDED_BY(m_lock.mutex);
  std::counting_semaphore<> m_available;
};

// The open file of one reading thread, kept while its pieces follow each
// other.
class Handle {
 public:

  bool Read(uint64_t archive, size_t index, const FileToRead& file, uint64_t offset, uint64_t length, uint8_t* into) {
    if (m_index != index) {
      Close();
      if (!SFileOpenFileEx(archive, file.name.c_str(), 0, m_file.out())) return false;
      m_index = index;
    }
    if (length == 0) return true;
    if (SFileSetFilePointer(m_file.get(), static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) return false;
    // A single read takes at most 4 GiB; a whole delta file is read in steps.
    for (uint64_t done = 0; done < length;) {
      const auto step = static_cast<uint32_t>(std::min<uint64_t>(length - done, 1u << 30));
      uint32_t read = 0;
      if (!SFileReadFile(m_file.get(), into + done, step, &read) || read != step) return false;
      done += step;
    }
    return true;
  }

  void Close() {
    m_file.Close();
    m_index = SIZE_MAX;
  }

 private:
  Tarnwick::Karvel::ScopedFile m_file;
  size_t m_index = SIZE_MAX;
};

class Reader {
 public:
  Reader(uint64_t archive, const std::vector<FileToRead>& files, Order order, PieceSink& sink, unsigned threads)
      : m_archive(archive), m_files(files), m_order(order), m_sink(sink), m_threads(std::max(1u, threads)) {
    const uint32_t sector = std::max(1u, SFileGetArchiveSectorSize(archive));
    m_pieceBytes = std::max<uint64_t>(sector, kPieceBytes - kPieceBytes % sector);
    m_pool = std::make_unique<BufferPool>(m_threads * kBuffersPerThread, static_cast<uint32_t>(m_pieceBytes));
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    m_states.resize(files.size());
  }

  std::vector<ReadResult> Run() {
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < m_threads; ++t) helpers.emplace_back([this] { Work(); });
    Work();
    for (std::thread& helper : helpers) helper.join();
    Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
    std::vector<ReadResult> results;
    for (const FileState& state : m_states) results.push_back({!state.failed, state.readFailed, state.error});
    return results;
  }

 private:
  struct Piece {
    size_t file = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t number = 0;  // in the order the pieces were made
    uint64_t index = 0;   // in its file
  };
  // Where an order stands: the number of the next piece it hands on, and
  // whether a thread is handing pieces on.
  struct Turn {
    uint64_t next = 0;
    bool busy = false;
  };
  struct FileState {
    uint64_t made = 0;       // pieces made so far
    uint64_t offset = 0;     // where the next piece starts
    uint64_t handedOn = 0;   // pieces that went to the sink (or were dropped)
    bool complete = false;   // no more pieces will be made
    bool failed = false;     // no more pieces are made
    uint64_t failedAt = UINT64_MAX;  // the first piece that failed
    bool readFailed = false;
    int32_t error = 0;
    Turn turn;               // Order::kPerFile
  };

  void Work() {
    Handle handle;
    for (;;) {
      // The buffer comes first: the earliest piece not yet handed on is
      // then always held by a thread that can finish it.
      uint8_t* buffer = m_pool->Acquire();
      Piece piece;
      if (!Next(piece)) {
        m_pool->Release(buffer);
        return;
      }
      Bytes bytes;
      if (piece.length > m_pieceBytes) {
        m_pool->Release(buffer);
        bytes.own.reset(new (std::nothrow) uint8_t[piece.length]);
      } else {
        bytes.pooled = buffer;
      }
      const bool read = bytes.data() && handle.Read(m_archive, piece.file, m_files[piece.file], piece.offset,
                                                    piece.length, bytes.data());
      if (read) {
        bytes.examined = m_sink.Examine(piece.file, bytes.data(), static_cast<uint32_t>(piece.length));
      } else {
        const int32_t error = SFileGetLastError();
        Drop(bytes);
        Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
        FileState& state = m_states[piece.file];
        if (piece.index < state.failedAt) {
          state.failedAt = piece.index;
          state.readFailed = true;
          state.error = error;
        }
        state.failed = true;
      }
      HandOn(piece, std::move(bytes));
    }
  }

  // Makes the next piece: false when every file is done. The pieces come
  // in turn from the files of a small window (one file when every piece
  // goes in order), each file's in order, so that a large file that waits
  // for its pieces to be hashed or written in order does not hold up the
  // files after it. The rest of a failed file is passed over.
  bool Next(Piece& piece) {
    for (;;) {
      size_t finished = SIZE_MAX;  // a failed file whose pieces have all been handed on
      {
        Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
        const size_t window = m_order == Order::kAll ? 1 : m_threads;
        while (m_open.size() < window && m_nextFile < m_files.size()) m_open.push_back(m_nextFile++);
        while (finished == SIZE_MAX && !m_open.empty()) {
          m_turnAt %= m_open.size();
          const size_t index = m_open[m_turnAt];
          FileState& state = m_states[index];
          const FileToRead& file = m_files[index];
          if (state.failed) {
            state.complete = true;
            if (state.handedOn == state.made) finished = index;
            Close(m_turnAt);
            continue;
          }
          const uint64_t length = file.whole || file.size <= m_pieceBytes
                                      ? file.size
                                      : std::min(m_pieceBytes, file.size - state.offset);
          piece = {index, state.offset, length, m_made++, state.made++};
          state.offset += length;
          if (state.offset >= file.size) {
            state.complete = true;
            Close(m_turnAt);
          } else {
            ++m_turnAt;
          }
          return true;
        }
      }
      if (finished == SIZE_MAX) return false;
      m_sink.Finish(finished, false);
    }
  }

  // Takes the file at `at` out of the window and the next file in, whose
  // turn comes after the others'.
  void Close(size_t at) TW_REQUIRES(m_lock.mutex) {
    if (m_nextFile < m_files.size()) {
      m_open[at] = m_nextFile++;
      ++m_turnAt;
    } else {
      m_open.erase(m_open.begin() + static_cast<ptrdiff_t>(at));
    }
  }

  void Drop(Bytes& bytes) {
    if (bytes.pooled) m_pool->Release(bytes.pooled);
    bytes.pooled = nullptr;
    bytes.own.reset();
  }

  // Passes the piece to the sink, at once or when its turn comes.
  void HandOn(const Piece& piece, Bytes bytes) {
    if (m_order == Order::kAny) {
      Deliver(piece, bytes);
      return;
    }
    {
      Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
      Turn& turn = TurnOf(piece);
      if (turn.busy || turn.next != Place(piece)) {
        m_waiting.emplace(Key(piece), Waiting{piece, std::move(bytes)});
        return;
      }
      turn.busy = true;
    }
    // This thread hands on its own piece and every one waiting behind it.
    for (Piece next = piece;;) {
      Deliver(next, bytes);
      Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
      Turn& turn = TurnOf(next);
      const auto waiting = m_waiting.find({Key(next).first, ++turn.next});
      if (waiting == m_waiting.end()) {
        turn.busy = false;
        return;
      }
      next = waiting->second.piece;
      bytes = std::move(waiting->second.bytes);
      m_waiting.erase(waiting);
    }
  }

  // A piece's place in its order, the order it belongs to, and its key
  // among the waiting pieces.
  uint64_t Place(const Piece& piece) const { return m_order == Order::kAll ? piece.number : piece.index; }
  Turn& TurnOf(const Piece& piece) TW_REQUIRES(m_lock.mutex) {
    return m_order == Order::kAll ? m_allTurn : m_states[piece.file].turn;
  }
  std::pair<size_t, uint64_t> Key(const Piece& piece) const {
    return {m_order == Order::kAll ? 0 : piece.file, Place(piece)};
  }

  void Deliver(const Piece& piece, Bytes& bytes) {
    // The pieces before the first that failed still go to the sink.
    bool wanted;
    {
      Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
      wanted = piece.index < m_states[piece.file].failedAt;
    }
    const bool taken = wanted && bytes.data() &&
                       m_sink.Take(piece.file, piece.offset, bytes.data(), static_cast<uint32_t>(piece.length),
                                   bytes.examined);
    Drop(bytes);
    bool finished, whole;
    {
      Tarnwick::Lock::ScopedMutex guard(m_lock.mutex);
      FileState& state = m_states[piece.file];
      if (wanted && !taken) {
        state.failedAt = std::min(state.failedAt, piece.index);
        state.failed = true;
      }
      ++state.handedOn;
      finished = state.complete && state.handedOn == state.made;
      whole = !state.failed;
    }
    if (finished) m_sink.Finish(piece.file, whole);
  }

  struct Waiting {
    Piece piece;
    Bytes bytes;
  };

  const uint64_t m_archive;
  const std::vector<FileToRead>& m_files;
  const Order m_order;
  PieceSink& m_sink;
  const unsigned m_threads;
  uint64_t m_pieceBytes = 0;
  std::unique_ptr<BufferPool> m_pool;

  Tarnwick::Lock::RMutex m_lock;
  std::vector<FileState> m_states TW_GUARDED_BY(m_lock.mutex);
  std::vector<size_t> m_open TW_GUARDED_BY(m_lock.mutex);  // the files pieces are made of
  size_t m_turnAt TW_GUARDED_BY(m_lock.mutex) = 0;         // the one whose turn is next
  size_t m_nextFile TW_GUARDED_BY(m_lock.mutex) = 0;       // the next file to open
  uint64_t m_made TW_GUARDED_BY(m_lock.mutex) = 0;    // pieces made
  Turn m_allTurn TW_GUARDED_BY(m_lock.mutex);         // Order::kAll
  std::map<std::pair<size_t, uint64_t>, Waiting> m_waiting TW_GUARDED_BY(m_lock.mutex);  // by Key
};

}  // namespace

unsigned DefaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

std::vector<ReadResult> ReadFiles(uint64_t archive, const std::vector<FileToRead>& files, Order order,
                                  PieceSink& sink, unsigned threads) {
  if (files.empty()) return {};
  return Reader(archive, files, order, sink, threads).Run();
}

}  // namespace KvlRead
