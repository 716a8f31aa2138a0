// The file-system stack: counted layers, `Execute`, the process-wide holder
// with its lazy first build, and the operations that change a stack.
//
// The holder's top pointer is read by every file operation on every thread,
// so it is only ever read and replaced atomically. A layer that stops being
// the process-wide top is not released at once but kept on the holder's
// retired list until `Reset`: a thread that loaded the old top an instant
// before the replacement still walks live layers. That is what lets calls on
// the process-wide stack go without reference counts. Only a handful of
// layers are ever retired (the lazy layer, and one per streaming start and
// stop), and `Reset` frees them when nothing runs any more.
#include "System/File/FileStack.h"

#include "System/File/PosixLayer.h"

#include <cstdlib>
#include <new>

namespace System_File::Stacked {

// Reaches a pointer's raw layer for the atomic replacement of a top.
struct StackAccess {
  static std::atomic<FileSystem*>& Raw(FileSystemPtr& pointer) { return pointer.m_layer; }
};

namespace {

// A pointer to a layer that holds no reference: for handing a layer that is
// kept alive otherwise to its slot function. A copy made of it counts.
struct BorrowedPointer {
  explicit BorrowedPointer(FileSystem* layer) { StackAccess::Raw(pointer).store(layer, std::memory_order_release); }
  ~BorrowedPointer() { StackAccess::Raw(pointer).store(nullptr, std::memory_order_release); }
  BorrowedPointer(const BorrowedPointer&) = delete;
  BorrowedPointer& operator=(const BorrowedPointer&) = delete;

  FileSystemPtr pointer;
};

}  // namespace

namespace {

struct RetiredLayer {
  FileSystem* layer;
  RetiredLayer* next;
};

// The holder of the process-wide stack.
struct Manager {
  FileSystemPtr stack;
  std::atomic<RetiredLayer*> retired{nullptr};

  ~Manager() {
    for (RetiredLayer* node = retired.exchange(nullptr); node;) {
      RetiredLayer* next = node->next;
      node->layer->Release();
      std::free(node);
      node = next;
    }
  }
};

std::atomic<Manager*> s_manager{nullptr};

// Stands for the stack when not even its holder could be allocated: every
// operation then fails.
FileSystemPtr s_noStack;

// Keeps the holder's reference to a layer that is no longer its top.
void Retire(Manager* manager, FileSystem* layer) {
  if (!layer) return;
  auto* node = static_cast<RetiredLayer*>(std::malloc(sizeof(RetiredLayer)));
  if (!node) {
    // Nowhere to keep it: let it go now, as a plain stack would.
    layer->Release();
    return;
  }
  node->layer = layer;
  node->next = manager->retired.load(std::memory_order_relaxed);
  while (!manager->retired.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                 std::memory_order_relaxed)) {
  }
}

// Makes `desired` the holder's top when the top is still `expected`; the
// holder takes a reference to `desired` and retires `expected`.
bool ReplaceTop(Manager* manager, FileSystem* expected, FileSystem* desired) {
  if (desired) desired->AddRef();
  if (!StackAccess::Raw(manager->stack).compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                                                std::memory_order_acquire)) {
    if (desired) desired->Release();
    return false;
  }
  Retire(manager, expected);
  return true;
}

// Makes `layer` the stack's top, holding a reference to it.
void SetTop(FileSystemPtr& stack, FileSystem* layer) {
  Manager* manager = s_manager.load(std::memory_order_acquire);
  if (manager && &manager->stack == &stack) {
    ReplaceTop(manager, stack.get(), layer);
  } else {
    stack.Swap(layer);
  }
}

bool ContainsLazyLayer(const FileSystem* layer) {
  for (; layer; layer = layer->lower.get()) {
    if (layer->source == &s_fileinit) return true;
  }
  return false;
}

Manager* Holder() {
  if (Manager* manager = s_manager.load(std::memory_order_acquire)) return manager;
  auto* made = new (std::nothrow) Manager;
  if (!made) return nullptr;
  made->stack.Swap(FileSystem::CreateFromTemplate(&s_fileinit));
  Manager* expected = nullptr;
  if (s_manager.compare_exchange_strong(expected, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return made;
  }
  delete made;  // another thread was first
  return expected;
}

// Every slot of the lazy layer: builds base over null, makes it the
// process-wide stack and runs the block there. When two threads arrive
// together, the first replacement wins and the other thread's stack is
// dropped unused.
bool FileInit(const FileSystemPtr&, FileParms* parms) {
  Manager* manager = Holder();
  if (!manager) return false;
  FileSystem* top = manager->stack.get();
  if (ContainsLazyLayer(top)) {
    FileSystemPtr live(FileSystem::CreateFromTemplate(&s_nullstack));
    if (live) Push(live, &s_basestack);
    if (!live || live->source != &s_basestack) return false;  // heap exhausted: stay lazy
    while (ContainsLazyLayer(top) && !ReplaceTop(manager, top, live.get())) {
      top = manager->stack.get();
    }
  }
  return Execute(manager->stack, parms);
}

constexpr FileSystem::Functions MakeLazyTable() {
  FileSystem::Functions table{};
  for (auto& slot : table.slots) slot = &FileInit;
  return table;
}

FileSystemPtr CopyLayers(const FileSystem* layer) {
  if (!layer) return FileSystemPtr();
  if (!layer->lower) return FileSystemPtr(FileSystem::CreateFromTemplate(layer->source));
  FileSystemPtr below = CopyLayers(layer->lower.get());
  if (below) Push(below, layer->source);
  return below;
}

}  // namespace

const FileSystem::Functions s_fileinit = MakeLazyTable();

bool Execute(const FileSystemPtr& stack, FileParms* parms) {
  const uint32_t slot = parms->op >> 2;
  if (slot >= static_cast<uint32_t>(FileSystem::kSlotCount)) return false;
  Manager* manager = s_manager.load(std::memory_order_acquire);
  if (manager && &manager->stack == &stack) {
    // Every layer reachable from the process-wide top stays alive until
    // Reset (replaced tops are retired, and a layer's `lower` never
    // changes), so this walk needs no counts: the hot path of every file
    // operation costs no atomic operation.
    for (FileSystem* layer = stack.get(); layer; layer = layer->lower.get()) {
      if (FileSystem::Function function = layer->table.slots[slot]) {
        BorrowedPointer self(layer);
        return function(self.pointer, parms);
      }
    }
    return false;
  }
  FileSystemPtr current(stack);
  while (FileSystem* layer = current.get()) {
    if (FileSystem::Function function = layer->table.slots[slot]) return function(current, parms);
    current.Swap(layer->lower.get());
  }
  return false;
}

bool PassDown(const FileSystemPtr& self, FileParms* parms) { return Execute(self->lower, parms); }

FileSystemPtr* GetStack() {
  Manager* manager = Holder();
  return manager ? &manager->stack : &s_noStack;
}

void Push(FileSystemPtr& stack, const FileSystem::Functions* table) {
  FileSystem* layer = FileSystem::CreateFromTemplate(table);
  if (!layer) return;
  FileSystemPtr hold(layer);
  layer->lower.Swap(stack.get());
  SetTop(stack, layer);
}

void Push(const FileSystem::Functions* table) { Push(*GetStack(), table); }

bool Pop(FileSystemPtr& stack, const FileSystem::Functions* table) {
  FileSystem* top = stack.get();
  if (!top || top->source != table) return false;
  SetTop(stack, top->lower.get());
  return true;
}

bool Pop(const FileSystem::Functions* table) { return Pop(*GetStack(), table); }

FileSystemPtr Find(const FileSystemPtr& stack, const FileSystem::Functions* table) {
  FileSystemPtr top(stack);
  for (FileSystem* layer = top.get(); layer; layer = layer->lower.get()) {
    if (layer->source == table) return FileSystemPtr(layer);
  }
  return FileSystemPtr();
}

FileSystemPtr Find(const FileSystem::Functions* table) { return Find(*GetStack(), table); }

void Hoist(FileSystemPtr& stack, int slot) {
  FileSystem* layer = stack.get();
  if (!layer || slot < 0 || slot >= FileSystem::kSlotCount || layer->table.slots[slot]) return;
  for (; layer->lower; layer = layer->lower.get()) layer->table.slots[slot] = layer->lower->table.slots[slot];
  layer->table.slots[slot] = nullptr;
}

void HoistAll(FileSystemPtr& stack) {
  for (int slot = 0; slot < FileSystem::kSlotCount; ++slot) Hoist(stack, slot);
}

void SwitchOne(FileSystemPtr& stack, const FileSystem::Functions* oldTable, const FileSystem::Functions* newTable,
               int slot) {
  if (slot < 0 || slot >= FileSystem::kSlotCount) return;
  const FileSystem::Function from = oldTable->slots[slot];
  // An empty slot of the old table names no function to replace.
  if (!from) return;
  for (FileSystem* layer = stack.get(); layer; layer = layer->lower.get()) {
    if (layer->table.slots[slot] == from) layer->table.slots[slot] = newTable->slots[slot];
  }
}

void SwitchAll(FileSystemPtr& stack, const FileSystem::Functions* oldTable, const FileSystem::Functions* newTable) {
  for (int slot = 0; slot < FileSystem::kSlotCount; ++slot) SwitchOne(stack, oldTable, newTable, slot);
}

void Switch(FileSystemPtr& stack, const FileSystem::Functions* oldTable, const FileSystem::Functions* newTable) {
  SwitchAll(stack, oldTable, newTable);
  for (FileSystem* layer = stack.get(); layer; layer = layer->lower.get()) {
    if (layer->source == oldTable) layer->source = newTable;
  }
}

void Switch(const FileSystem::Functions* oldTable, const FileSystem::Functions* newTable) {
  Switch(*GetStack(), oldTable, newTable);
}

FileSystemPtr& CopyStack(const FileSystemPtr& source, FileSystemPtr& destination) {
  FileSystemPtr held(source);
  FileSystemPtr copy = CopyLayers(held.get());
  SetTop(destination, copy.get());
  return destination;
}

void SetStack(FileSystemPtr& stack) {
  Manager* manager = Holder();
  if (!manager) return;
  FileSystemPtr incoming(stack);
  if (!incoming) incoming.Swap(FileSystem::CreateFromTemplate(&s_fileinit));
  FileSystemPtr previous(manager->stack);
  SetTop(manager->stack, incoming.get());
  stack.Swap(previous);
}

void Reset() { delete s_manager.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace System_File::Stacked

namespace Tarnwick::File {

using System_File::Stacked::StackAccess;

FileSystemPtr::FileSystemPtr(FileSystem* layer) : m_layer(layer) {
  if (layer) layer->AddRef();
}

FileSystemPtr::FileSystemPtr(const FileSystemPtr& other) : m_layer(other.get()) {
  if (FileSystem* layer = get()) layer->AddRef();
}

FileSystemPtr& FileSystemPtr::operator=(const FileSystemPtr& other) {
  Swap(other.get());
  return *this;
}

void FileSystemPtr::ReleaseLayer() { get()->Release(); }

void FileSystemPtr::Swap(FileSystem* layer) {
  FileSystem* old = get();
  if (layer == old) return;
  if (layer) layer->AddRef();
  m_layer.store(layer, std::memory_order_release);
  if (old) old->Release();
}

void FileSystemPtr::Swap(FileSystemPtr& other) {
  FileSystem* mine = get();
  m_layer.store(other.get(), std::memory_order_release);
  other.m_layer.store(mine, std::memory_order_release);
}

FileSystem* FileSystem::CreateFromTemplate(const Functions* table) {
  if (!table) return nullptr;
  void* block = std::malloc(sizeof(FileSystem));
  if (!block) return nullptr;
  auto* layer = static_cast<FileSystem*>(block);
  ::new (&layer->lower) FileSystemPtr();
  layer->table = *table;
  layer->source = table;
  ::new (&layer->refCount) std::atomic<int32_t>(0);
  return layer;
}

int32_t FileSystem::AddRef() { return Lock::Atomic::Increment(&refCount); }

int32_t FileSystem::Release() {
  const int32_t left = Lock::Atomic::Decrement(&refCount);
  if (left == 0) {
    lower.~FileSystemPtr();
    std::free(this);
  }
  return left;
}

template <>
FileSystemPtr GetFilesystem<false>() {
  return FileSystemPtr(*System_File::Stacked::GetStack());
}

template <>
FileSystemPtr GetFilesystem<true>() {
  FileSystemPtr top = GetFilesystem<false>();
  for (FileSystem* layer = top.get(); layer; layer = layer->lower.get()) {
    if (layer->source == &System_File::Stacked::s_streamstack && layer->lower) return layer->lower;
  }
  return top;
}

}  // namespace Tarnwick::File

namespace System_File {

void Shutdown() {
  {
    Stacked::FileParms parms;
    parms.op = Stacked::kOpShutdown;
    Stacked::Execute(Tarnwick::File::GetFilesystem<false>(), &parms);
  }
  Stacked::Reset();
}

}  // namespace System_File
