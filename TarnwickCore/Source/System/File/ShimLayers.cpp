// The ready-made shim layers of the file-system stack: the null layer at the
// bottom of every live stack, the read-only layer and the latency layer.
// Each slot function does its one small thing and, where it passes a call
// on, hands the same block to the layer below. Nothing in the program pushes
// the read-only or the latency layer.
#include "System/File/FileStack.h"

#include "System/Time/TimerClock.h"

#include <climits>

namespace System_File::Stacked {
namespace {

// ---- Null layer: refuses everything, silently, except shutdown ------------

bool null_decline(const FileSystemPtr&, FileParms*) { return false; }
bool null_shutdown(const FileSystemPtr&, FileParms*) { return true; }

constexpr FileSystem::Functions MakeNullTable() {
  FileSystem::Functions table{};
  for (auto& slot : table.slots) slot = &null_decline;
  table.slots[SlotOf(kOpShutdown)] = &null_shutdown;
  return table;
}

// ---- Read-only layer: refuses the two writes, passes everything else ------

bool ro_write(const FileSystemPtr&, FileParms*) { return false; }
bool ro_writep(const FileSystemPtr&, FileParms*) { return false; }

constexpr FileSystem::Functions MakeReadOnlyTable() {
  FileSystem::Functions table{};
  table.slots[SlotOf(kOpWrite)] = &ro_write;
  table.slots[SlotOf(kOpWriteP)] = &ro_writep;
  return table;
}

// ---- Latency layer: reads cost time at a set bandwidth --------------------

// Runs the read below, then charges what it moved against the time it took.
bool latency_read(const FileSystemPtr& self, FileParms* parms) {
  System_Time::TimerClock& clock = System_Time::GetTimerClock();
  const int64_t start = clock.Now();
  const bool result = Execute(self->lower, parms);
  const int64_t bytes = parms->count;
  DoReadLatency(bytes, clock.Now() - start);
  return result;
}

bool latency_readp(const FileSystemPtr& self, FileParms* parms) { return latency_read(self, parms); }

// Ends the shutdown here: the layers below are not told.
bool latency_shutdown(const FileSystemPtr&, FileParms*) { return true; }

constexpr FileSystem::Functions MakeLatencyTable() {
  FileSystem::Functions table{};
  for (auto& slot : table.slots) slot = &PassDown;
  table.slots[SlotOf(kOpCheckSparseFileSupport)] = nullptr;
  table.slots[SlotOf(kOpSetSparseFile)] = nullptr;
  table.slots[SlotOf(kOpSetSparseRange)] = nullptr;
  table.slots[SlotOf(kOpRead)] = &latency_read;
  table.slots[SlotOf(kOpReadP)] = &latency_readp;
  table.slots[SlotOf(kOpShutdown)] = &latency_shutdown;
  return table;
}

constexpr int64_t kMaxCreditNs = -1'000'000'000;  // never more than a second ahead
constexpr int64_t kSleepThresholdNs = 10'000'000;  // debts up to 10 ms are carried, not slept

}  // namespace

const FileSystem::Functions s_nullstack = MakeNullTable();
const FileSystem::Functions s_readonly_stack = MakeReadOnlyTable();
const FileSystem::Functions s_latencystack = MakeLatencyTable();

std::atomic<int64_t> s_bytesPerSecond{56888};
std::atomic<int32_t> s_ReadAccessTimeMs{0};
std::atomic<int64_t> s_ReadTimeAccumulatorNs{0};

void DoReadLatency(int64_t bytes, int64_t elapsedNs) {
  System_Time::TimerClock& clock = System_Time::GetTimerClock();
  if (const int32_t accessMs = s_ReadAccessTimeMs.load(std::memory_order_relaxed); accessMs > 0) {
    clock.Sleep(static_cast<uint32_t>(accessMs));
  }
  // The time the read should have taken, in single precision as the layer
  // has always computed it; a bandwidth of 0 or less charges nothing.
  int64_t cost = 0;
  if (const int64_t perSecond = s_bytesPerSecond.load(std::memory_order_relaxed); perSecond > 0) {
    const float ns = static_cast<float>(bytes) / static_cast<float>(perSecond) * 1'000'000'000.0f;
    cost = ns >= 9.2e18f ? INT64_MAX / 2 : ns <= -9.2e18f ? INT64_MIN / 2 : static_cast<int64_t>(ns);
  }
  int64_t debt = s_ReadTimeAccumulatorNs.load(std::memory_order_relaxed) - elapsedNs + cost;
  if (debt < kMaxCreditNs) debt = kMaxCreditNs;
  if (debt <= kSleepThresholdNs) {
    s_ReadTimeAccumulatorNs.store(debt, std::memory_order_relaxed);
    return;
  }
  const int64_t ms = debt / 1'000'000;
  s_ReadTimeAccumulatorNs.store(debt - ms * 1'000'000, std::memory_order_relaxed);
  clock.Sleep(ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms));
}

}  // namespace System_File::Stacked
