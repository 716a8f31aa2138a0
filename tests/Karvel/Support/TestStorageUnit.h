// A storage unit of the test's own for repair on demand, standing behind the
// calls the streaming layer answers: a streamed archive file made of
//   the file the engine reads, damaged as a test likes;
//   its pristine copy, what the server would send again;
//   a presence map of its chunks (all present at the start).
// Making a range remote (`Tarnwick::Streaming::MakeRemote`, which calls the
// unit's backing store) clears the chunks it touches; a read of the file
// through the file-system stack then first refills every absent chunk it
// touches from the copy, as the streaming layer fetches missing chunks on
// the reading thread. The refill is a layer pushed on the process-wide
// file-system stack while the unit lives, serving this file's record alone.
//
// Declare it after the streaming storage (TestSupport::RunningStorage), and
// close the archive and the file it is attached to before it goes (their
// stream points at its data); one unit at a time.
#pragma once

#include "Support/StreamingStorage.h"

#include "System/File/FileStack.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Storage.h"
#include "Tarnwick/Streaming.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace KarvelTest {

class TestStorageUnit {
 public:
  // The unit over the file at `path`, whose pristine bytes are `pristine`.
  TestStorageUnit(std::string path, std::string pristine, uint32_t unitId = 21, int64_t chunk = 4096)
      : m_path(std::move(path)), m_pristine(std::move(pristine)), m_chunk(chunk), m_store(new Store(this)),
        m_data(unitId, m_store) {
    m_present.assign(static_cast<size_t>((m_pristine.size() + chunk - 1) / chunk), true);
    s_active = this;
    // Any operation builds the live stack first, so the layer goes on it.
    Tarnwick::File::Exists(m_path.c_str());
    System_File::Stacked::Push(&s_table);
  }
  ~TestStorageUnit() {
    System_File::Stacked::Pop(&s_table);
    s_active = nullptr;
  }
  TestStorageUnit(const TestStorageUnit&) = delete;
  TestStorageUnit& operator=(const TestStorageUnit&) = delete;

  // Makes the open stream of the file a streamed one of this unit.
  void Attach(Tarnwick::File::StreamRecord* stream) {
    m_stream = stream;
    stream->streamData = &m_data.info;
  }
  // The unit without a backing store: nothing can be made remote.
  void DropBackingStore() {
    m_data.info.unitHandle.unit->backingStore = nullptr;
    delete m_store;
    m_store = nullptr;
  }
  // MakeRemote fails from now on (the store refuses to forget).
  void RefuseInvalidation() { m_refuse = true; }

  // The ranges made remote, in order, and the chunks refilled so far.
  std::vector<std::pair<int64_t, int64_t>> invalidated;
  int refilled = 0;

 private:
  struct Store : Tarnwick::Storage::BackingStore {
    explicit Store(TestStorageUnit* owner) : unit(owner) {}
    bool IsAvailable(int64_t offset, int64_t size) override { return unit->Present(offset, size); }
    bool Invalidate(int64_t offset, int64_t size) override { return unit->Invalidate(offset, size); }
    TestStorageUnit* unit;
  };

  std::pair<size_t, size_t> Chunks(int64_t offset, int64_t size) const {
    const int64_t first = std::max<int64_t>(offset, 0) / m_chunk;
    const int64_t last = std::max<int64_t>(offset + size - 1, 0) / m_chunk;
    return {static_cast<size_t>(first), std::min(static_cast<size_t>(last) + 1, m_present.size())};
  }
  bool Present(int64_t offset, int64_t size) const {
    if (size <= 0) return true;
    const auto [first, end] = Chunks(offset, size);
    for (size_t i = first; i < end; ++i)
      if (!m_present[i]) return false;
    return true;
  }
  bool Invalidate(int64_t offset, int64_t size) {
    invalidated.push_back({offset, size});
    if (m_refuse) return false;
    if (size <= 0) return true;
    const auto [first, end] = Chunks(offset, size);
    for (size_t i = first; i < end; ++i) m_present[i] = false;
    return true;
  }
  // Writes the pristine bytes of the absent chunks a read touches into the
  // file, as the streaming layer fetches them.
  void Refill(int64_t offset, int64_t size) {
    if (size <= 0) return;
    const auto [first, end] = Chunks(offset, size);
    for (size_t i = first; i < end; ++i) {
      if (m_present[i]) continue;
      const int64_t at = static_cast<int64_t>(i) * m_chunk;
      const int64_t length = std::min<int64_t>(m_chunk, static_cast<int64_t>(m_pristine.size()) - at);
      const int fd = open(m_path.c_str(), O_WRONLY);
      if (fd >= 0) {
        const bool written = pwrite(fd, m_pristine.data() + at, static_cast<size_t>(length), at) == length;
        close(fd);
        if (written) {
          m_present[i] = true;
          ++refilled;
        }
      }
    }
  }

  static bool RefillingRead(const Tarnwick::File::FileSystemPtr& self, System_File::Stacked::FileParms* parms) {
    TestStorageUnit* unit = s_active;
    if (unit && unit->m_stream && parms->stream == unit->m_stream) {
      const int64_t offset = parms->op == System_File::Stacked::kOpReadP && parms->offset >= 0
                                 ? parms->offset
                                 : lseek(parms->stream->fd, 0, SEEK_CUR);
      unit->Refill(offset, parms->count);
    }
    return System_File::Stacked::PassDown(self, parms);
  }
  static constexpr Tarnwick::File::FileSystem::Functions MakeTable() {
    Tarnwick::File::FileSystem::Functions table{};
    table.slots[System_File::Stacked::SlotOf(System_File::Stacked::kOpRead)] = &RefillingRead;
    table.slots[System_File::Stacked::SlotOf(System_File::Stacked::kOpReadP)] = &RefillingRead;
    return table;
  }

  std::string m_path;
  std::string m_pristine;
  int64_t m_chunk;
  std::vector<bool> m_present;
  bool m_refuse = false;
  Store* m_store;  // owned by the unit
  TestSupport::StreamedFileData m_data;
  Tarnwick::File::StreamRecord* m_stream = nullptr;

  static inline TestStorageUnit* s_active = nullptr;
  static inline const Tarnwick::File::FileSystem::Functions s_table = MakeTable();
};

}  // namespace KarvelTest
