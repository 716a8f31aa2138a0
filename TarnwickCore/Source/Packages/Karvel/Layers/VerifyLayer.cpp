// The verify layer (see ChecksumLayer.h): every chunk written to a plain
// file is read back at once and compared, by Adler-32 from 0, with the
// bytes that were written.
#include "Packages/Karvel/Layers/ChecksumLayer.h"

#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Memory.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace System_Karvel {

// ---- The checksum table ---------------------------------------------------------------

namespace {

// Passes a write down, then reads the written range back chunk by chunk from the layers below and
// compares checksums, failing the write at the first difference. A VerifyData made at open and
// freed at close holds the file size, the chunk grid (base and chunk size) and a table of
// checksums still awaiting confirmation. Size queries are answered from that state, and a size
// change drops table entries from the new end on. A handle without the state has its calls passed
// straight down.
constexpr uint32_t kGroupChunks = 32;
constexpr uint32_t kReadBackAlignment = 4096;

// Chunks count from the top bit: chunk 0 is 0x80000000 and chunk 33, the second of its group, is
// 0x40000000.
uint32_t Bit(uint32_t chunk) { return 0x80000000u >> (chunk % kGroupChunks); }

}  // namespace

// Grows the table by doubling until the chunk's group exists; chunk 100 lies in group 3, so an
// empty table goes to 4 groups. New groups are zeroed so that none of their chunks counts as
// known. False means the table could not grow and nothing was stored.
bool VerifyData::ChecksumTable::SetChecksum(uint32_t chunk, uint32_t value) {
  const uint32_t group = chunk / kGroupChunks;
  if (group >= groups.Count()) {
    uint32_t count = std::max<uint32_t>(groups.Count(), 1);
    while (count <= group) count *= 2;
    const uint32_t had = groups.Count();
    if (!groups.Resize(count)) return false;
    std::memset(groups.Data() + had, 0, sizeof(Group) * (count - had));
  }
  groups[group].values[chunk % kGroupChunks] = value;
  groups[group].known |= Bit(chunk);
  return true;
}

// Doesn't look at the known bit: a forgotten chunk still gives its old value, and one beyond the
// table gives 0. Use FindKnownChecksum to learn whether a value counts.
uint32_t VerifyData::ChecksumTable::GetChecksum(uint32_t chunk) const {
  const uint32_t group = chunk / kGroupChunks;
  return group < groups.Count() ? groups[group].values[chunk % kGroupChunks] : 0;
}

void VerifyData::ChecksumTable::ForgetChecksum(uint32_t chunk) {
  const uint32_t group = chunk / kGroupChunks;
  if (group < groups.Count()) groups[group].known &= ~Bit(chunk);
}

// The search includes the starting chunk itself, so a caller stepping through the table must add
// one after each hit. On failure the caller's index is unchanged.
bool VerifyData::ChecksumTable::FindKnownChecksum(uint32_t* chunk) const {
  for (uint32_t i = *chunk; i / kGroupChunks < groups.Count(); ++i) {
    if (groups[i / kGroupChunks].known & Bit(i)) {
      *chunk = i;
      return true;
    }
  }
  return false;
}

void VerifyData::ChecksumTable::ForgetAllChecksumsAtOrBeyond(uint32_t chunk) {
  const uint32_t group = chunk / kGroupChunks;
  if (group >= groups.Count()) return;
  // Bits of the chunks before `chunk` in its group stay.
  const uint32_t first = chunk % kGroupChunks;
  // For chunk 35 the group is 1 and `first` is 3, so the mask is 0xE0000000 and chunks 32 to 34
  // stay known. Later groups are cut off by the resize.
  groups[group].known &= first ? ~(0xFFFFFFFFu >> first) : 0;
  groups.Resize(group + 1);
}

// ---- The layer ---------------------------------------------------------------------------

namespace {

// A page-aligned buffer for the read-back of one chunk.
class ReadBackBuffer {
 public:
  explicit ReadBackBuffer(uint32_t size)
      : m_block(static_cast<uint8_t*>(Tarnwick::Memory::Allocate(size + kReadBackAlignment - 1))) {}
  ~ReadBackBuffer() { Tarnwick::Memory::Free(m_block); }
  ReadBackBuffer(const ReadBackBuffer&) = delete;
  ReadBackBuffer& operator=(const ReadBackBuffer&) = delete;

  uint8_t* get() const {
    if (!m_block) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(m_block);
    // An address 16 past a page boundary moves up 4080 bytes. The outer remainder turns a step of
    // 4096 into 0 for an address already aligned, so the step is at most 4095, which is the extra
    // room allocated.
    return m_block + ((kReadBackAlignment - at % kReadBackAlignment) % kReadBackAlignment);
  }

 private:
  uint8_t* m_block;
};

bool verify_open(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  KvlHandleRecord* record = params->handle;
  Tarnwick::File::FileInfo info{};
  auto* state = new (std::nothrow) VerifyData();
  if (!state || !record->stream || !Tarnwick::File::GetFileInfo(record->stream, &info) || info.size < 0) {
    // Without the file's size nothing can be checked: the open fails.
    delete state;
    // The layers below are already open at this point, so they are closed here before the failure
    // is reported.
    KvlParams close{};
    close.operation = &Kvlsystem::close;
    close.handle = record;
    PassDown(self, &close);
    return false;
  }
  state->size = static_cast<uint64_t>(info.size);
  record->verify = state;
  return true;
}

bool verify_close(Kvlsystem* self, KvlParams* params) {
  delete params->handle->verify;
  params->handle->verify = nullptr;
  return PassDown(self, params);
}

bool verify_write(Kvlsystem* self, KvlParams* params) {
  VerifyData* state = params->handle->verify;
  if (!state) return PassDown(self, params);
  // Offset and count are copied before the call goes down, because a layer may change them in
  // place, as the user-data layer does with the offset.
  const int64_t offset = params->offset;
  const int32_t count = params->count;
  const uint64_t chunk = state->chunkSize;
  if (offset < 0 || count < 0 || static_cast<uint64_t>(offset) < state->base ||
      (static_cast<uint64_t>(offset) - state->base) % chunk != 0)
    return false;
  const uint64_t end = static_cast<uint64_t>(offset) + static_cast<uint64_t>(count);
  // Only a write that reaches the end of the file may end inside a chunk.
  if (end >= state->size) state->size = end;
  else if (count % chunk != 0) return false;

  if (!PassDown(self, params)) return false;

  ReadBackBuffer readBack(state->chunkSize);
  uint8_t* back = readBack.get();
  if (!back) return false;
  const auto* data = static_cast<const uint8_t*>(params->buffer);
  const uint32_t firstChunk = static_cast<uint32_t>((static_cast<uint64_t>(offset) - state->base) / chunk);
  // Rounds up so that a short last chunk is checked too: with chunks of 4096, a count of 10000
  // makes 3.
  const uint32_t chunks = static_cast<uint32_t>((static_cast<uint64_t>(count) + chunk - 1) / chunk);
  for (uint32_t i = 0; i < chunks; ++i) {
    const uint32_t index = firstChunk + i;
    const uint64_t done = uint64_t{i} * chunk;
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, count - done));
    const uint32_t value = Tarnwick::Util::Adler32(data + done, length, 0);
    // Recorded before the read-back and forgotten only after a match, so a chunk that fails the
    // check remains known in the table.
    if (!state->table.SetChecksum(index, value)) return false;

    const uint64_t start = state->base + uint64_t{index} * chunk;
    // Equals `length`, since a write may end inside a chunk only at the file's end. With base 0,
    // chunks of 4096 and a size of 10000, chunk 2 starts at 8192 and both are 1808.
    const int32_t want = static_cast<int32_t>(std::min<uint64_t>(chunk, state->size - start));
    KvlParams read = *params;
    read.operation = &Kvlsystem::read;
    read.buffer = back;
    read.offset = static_cast<int64_t>(start);
    read.count = want;
    // This layer has no read of its own, so its position's read slot holds
    // the next read below it (a pass-down would skip that one).
    if (!CallLayer(self, &read) || read.count != want ||
        Tarnwick::Util::Adler32(back, static_cast<uint32_t>(want), 0) != value)
      return false;
    state->table.ForgetChecksum(index);
  }
  return true;
}

bool verify_flush(Kvlsystem* self, KvlParams* params) { return PassDown(self, params); }

bool verify_getfilesize(Kvlsystem* self, KvlParams* params) {
  VerifyData* state = params->handle->verify;
  if (!state) return PassDown(self, params);
  params->offset = static_cast<int64_t>(state->size);
  return true;
}

// An unchanged size returns at once without reaching the layers below. Otherwise the chunk holding
// the new end is forgotten with those after it: for base 0 and chunks of 4096, a size of 10000
// forgets from chunk 2 on.
bool verify_setfilesize(Kvlsystem* self, KvlParams* params) {
  VerifyData* state = params->handle->verify;
  if (!state) return PassDown(self, params);
  if (params->offset < 0) return false;
  const uint64_t size = static_cast<uint64_t>(params->offset);
  if (size == state->size) return true;
  if (size >= state->base)
    state->table.ForgetAllChecksumsAtOrBeyond(static_cast<uint32_t>((size - state->base) / state->chunkSize));
  state->size = size;
  return PassDown(self, params);
}

}  // namespace

// The read slot must stay empty: the read-back in verify_write starts at this layer's own position
// and relies on finding the next lower read there. Ordinary reads are therefore not checked here.
const Kvlsystem s_verifystack = {
    .bits = kLayerVerify,
    .lower = nullptr,
    .open = verify_open,
    .close = verify_close,
    .read = nullptr,
    .write = verify_write,
    .flush = verify_flush,
    .getfilesize = verify_getfilesize,
    .setfilesize = verify_setfilesize,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
