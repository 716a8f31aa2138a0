// Test support for the archive I/O stack: stacks put together by hand from
// layer tables, and a probe layer that records every request passing through
// it to the layer below and can make the layer below fail.
#pragma once

#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerStack.h"
#include "Packages/Karvel/Layers/LayerTables.h"
#include "Packages/Karvel/Layers/MemoryLayer.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace KarvelTest {

using System_Karvel::KvlParams;
using Tarnwick::Karvel::KvlHandleRecord;
using Tarnwick::Karvel::Kvlsystem;

// What passed the probe, and what it makes fail.
struct Probe {
  struct Call {
    System_Karvel::Slot operation;
    int64_t offset;
    int32_t count;
  };
  std::vector<Call> calls;
  int closes = 0;
  bool failWrites = false;
  bool failReads = false;

  static Probe*& Current() {
    static Probe* probe = nullptr;
    return probe;
  }

  Probe() { Current() = this; }
  ~Probe() { Current() = nullptr; }

  std::vector<Call> Of(System_Karvel::Slot operation) const {
    std::vector<Call> out;
    for (const Call& call : calls)
      if (call.operation == operation) out.push_back(call);
    return out;
  }
};

inline bool ProbePass(Kvlsystem* self, KvlParams* params) {
  Probe* probe = Probe::Current();
  if (probe) {
    probe->calls.push_back({params->operation, params->offset, params->count});
    if (params->operation == &Kvlsystem::close) ++probe->closes;
    if (probe->failWrites && params->operation == &Kvlsystem::write) return false;
    if (probe->failReads && params->operation == &Kvlsystem::read) return false;
  }
  return System_Karvel::PassDown(self, params);
}

inline const Kvlsystem kProbeLayer = {
    .bits = 0,
    .lower = nullptr,
    .open = ProbePass,
    .close = ProbePass,
    .read = ProbePass,
    .write = ProbePass,
    .flush = ProbePass,
    .getfilesize = ProbePass,
    .setfilesize = ProbePass,
    .setposition = ProbePass,
    .reload = ProbePass,
    .abandon = ProbePass,
    .getphysicalspan = ProbePass,
};

// A stack pushed by hand, freed with the object.
class TestStack {
 public:
  TestStack() : m_top(System_Karvel::s_nullstack) {}
  explicit TestStack(std::initializer_list<const Kvlsystem*> tables) : TestStack() {
    for (const Kvlsystem* table : tables) EXPECT_TRUE(System_Karvel::Push(m_top, table));
  }
  ~TestStack() { System_Karvel::ClearStack(m_top); }
  TestStack(const TestStack&) = delete;
  TestStack& operator=(const TestStack&) = delete;

  Kvlsystem* top() { return &m_top; }

 private:
  Kvlsystem m_top;
};

// The number of layers from the top to the bottom of a stack.
inline int Depth(const Kvlsystem* top) {
  int depth = 0;
  for (; top; top = top->lower) ++depth;
  return depth;
}

// One request on a record's stack.
inline bool Call(KvlHandleRecord* record, System_Karvel::Slot operation, void* buffer = nullptr, int64_t offset = 0,
                 int32_t* count = nullptr) {
  KvlParams params;
  params.operation = operation;
  params.buffer = buffer;
  params.offset = offset;
  params.count = count ? *count : 0;
  const bool ok = System_Karvel::CallStack(record, &params);
  if (count) *count = params.count;
  return ok;
}

// A plain record on `top`, opened with `params` filled as given (buffer).
inline KvlHandleRecord* OpenRecord(Kvlsystem* top, void* buffer = nullptr, uint32_t openFlags = 0) {
  auto* record = new KvlHandleRecord();
  record->stack = top;
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.name = "";
  params.buffer = buffer;
  params.openFlags = openFlags;
  if (!System_Karvel::CallStack(record, &params)) {
    delete record;
    return nullptr;
  }
  return record;
}

// A record on `top` opened with a name, open flags (the base layer's file
// mode) and, when given, a path that the base layer opens in the name's
// place; null when the open fails.
inline KvlHandleRecord* OpenNamed(Kvlsystem* top, const char* name, uint32_t openFlags, const char* path = nullptr) {
  auto* record = new KvlHandleRecord();
  record->stack = top;
  KvlParams params;
  params.operation = &Kvlsystem::open;
  params.name = name;
  params.path = path;
  params.openFlags = openFlags;
  if (!System_Karvel::CallStack(record, &params)) {
    delete record;
    return nullptr;
  }
  return record;
}

inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// A memory-layer buffer holding the bytes.
inline void Fill(System_Karvel::MemoryBuffer& buffer, const std::vector<uint8_t>& bytes) {
  ASSERT_TRUE(buffer.Resize(static_cast<uint32_t>(bytes.size())));
  if (!bytes.empty()) std::memcpy(buffer.Data(), bytes.data(), bytes.size());
}

// The last message on the calling thread's error stack.
inline const char* LastErrorText() {
  const Tarnwick::Debug::ErrorStackRecord* stack = Tarnwick::File::GetLastErrorStack();
  return stack && stack->text ? stack->text : "";
}
inline int32_t LastErrorCode() {
  const Tarnwick::Debug::ErrorStackRecord* stack = Tarnwick::File::GetLastErrorStack();
  return stack ? stack->code : 0;
}

}  // namespace KarvelTest
