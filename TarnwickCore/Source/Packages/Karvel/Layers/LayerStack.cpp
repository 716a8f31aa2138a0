// Building stacks from layer tables, and the process-wide cache of built
// stacks (KvlSystemList).
//
// The cache is a singly linked list of nodes, one per flags value, each
// holding the top layer of its stack by value; the layers below are separate
// copies. Nodes are appended under the list's mutex and never removed or
// changed before shutdown, so readers walk the list without the mutex: a
// node is complete before its release store makes it reachable. The list
// lives from the first lookup to process exit and is registered with the
// module registry as "System_Karvel::IOStackManager", which shuts it down
// once the engine no longer needs it.
#include "Packages/Karvel/Layers/LayerStack.h"

#include "Packages/Karvel/Layers/LayerTables.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/Using.h"

#include <atomic>
#include <new>

namespace System_Karvel {

// The empty table: a layer that passes everything down.
const Kvlsystem s_alignstack = {};

namespace {

// The layers the stack flags push, in pushing order after the bottom layer.
struct FlagLayer {
  int flag;
  const Kvlsystem* table;
};
constexpr FlagLayer kUpperLayers[] = {
    {kStackDelta, &s_deltastack},         {kStackChecksum, &s_checksumstack}, {kStackAlign, &s_alignstack},
    {kStackVerify, &s_verifystack},       {kStackVerify, &s_cachestack},      {kStackMetadata, &s_metadatastack},
    {kStackMD5Verify, &s_md5verifystack}, {kStackLock, &s_lockstack},
};

// The one bottom layer of a stack, if the flags name one.
const Kvlsystem* BottomLayer(int flags) {
  if (flags & kStackKarvel) return &s_karvelstack;
  if (flags & kStackMemory) return &s_memorystack;
  if (flags & kStackBase) return &s_basestack;
  return nullptr;
}

constexpr const char kModuleName[] = "System_Karvel::IOStackManager";

class KvlSystemList {
 public:
  KvlSystemList();
  ~KvlSystemList();
  KvlSystemList(const KvlSystemList&) = delete;
  KvlSystemList& operator=(const KvlSystemList&) = delete;

  // The module's shutdown: destroys every stack. No stack may be used after.
  static void ShutdownProc();

  // The stack of the flags, or null once shut down or out of memory.
  static Kvlsystem* Find(int flags);

 private:
  struct Node {
    int flags;      // the key
    Kvlsystem top;  // the stack's top layer; the layers below are copies
    std::atomic<Node*> next{nullptr};

    ~Node() { ClearStack(top); }
  };

  class Implementation {
   public:
    Implementation();
    ~Implementation();

    Kvlsystem* FindStack(int flags);

   private:
    // Builds a node for the flags outside the mutex, then links it in
    // behind the tail under the mutex, unless another thread linked the same
    // flags meanwhile (then the new node is discarded). `after` is the last
    // node already searched.
    Node* InitializeNewStackAtHead(Node* after, int flags);

    std::atomic<Node*> m_head{nullptr};
    Tarnwick::Lock::Mutex m_mutex;
  };

  static std::atomic<Implementation*> s_implementation;
};

std::atomic<KvlSystemList::Implementation*> KvlSystemList::s_implementation{nullptr};

KvlSystemList::KvlSystemList() {
  Tarnwick::Using::Register(kModuleName, &ShutdownProc);
  Tarnwick::Using::StartUsing(kModuleName);
  s_implementation.store(new (std::nothrow) Implementation(), std::memory_order_release);
}

KvlSystemList::~KvlSystemList() { Tarnwick::Using::StopUsing(kModuleName); }

void KvlSystemList::ShutdownProc() { delete s_implementation.exchange(nullptr, std::memory_order_acq_rel); }

Kvlsystem* KvlSystemList::Find(int flags) {
  static KvlSystemList list;  // built once, whichever thread comes first
  Implementation* implementation = s_implementation.load(std::memory_order_acquire);
  return implementation ? implementation->FindStack(flags) : nullptr;
}

KvlSystemList::Implementation::Implementation() {
  Tarnwick::Using::StartUsing("Tarnwick::Memory");
  Tarnwick::Lock::MutexCreate(m_mutex);
}

KvlSystemList::Implementation::~Implementation() {
  for (Node* node = m_head.load(std::memory_order_acquire); node;) {
    Node* next = node->next.load(std::memory_order_relaxed);
    node->~Node();
    Tarnwick::Memory::Free(node);
    node = next;
  }
  Tarnwick::Lock::MutexDestroy(m_mutex);
  Tarnwick::Using::StopUsing("Tarnwick::Memory");
}

Kvlsystem* KvlSystemList::Implementation::FindStack(int flags) {
  Node* last = nullptr;
  for (Node* node = m_head.load(std::memory_order_acquire); node; node = node->next.load(std::memory_order_acquire)) {
    if (node->flags == flags) return &node->top;
    last = node;
  }
  Node* node = InitializeNewStackAtHead(last, flags);
  return node ? &node->top : nullptr;
}

KvlSystemList::Node* KvlSystemList::Implementation::InitializeNewStackAtHead(Node* after, int flags) {
  void* block = Tarnwick::Memory::Allocate(sizeof(Node), Tarnwick::Memory::kZeroFill);
  if (!block) return nullptr;
  Node* fresh = ::new (block) Node{flags, s_nullstack};
  auto discard = [](Node* node) {
    node->~Node();
    Tarnwick::Memory::Free(node);
  };
  if (!InitStack(fresh->top, flags)) {
    discard(fresh);
    return nullptr;
  }

  Tarnwick::Lock::ScopedMutex lock(m_mutex);
  // Nodes are only appended, so everything up to `after` has been searched
  // already; what follows it may have been added by another thread.
  std::atomic<Node*>* link = after ? &after->next : &m_head;
  while (Node* node = link->load(std::memory_order_acquire)) {
    if (node->flags == flags) {
      discard(fresh);
      return node;
    }
    link = &node->next;
  }
  link->store(fresh, std::memory_order_release);
  return fresh;
}

}  // namespace

bool Push(Kvlsystem& stack, const Kvlsystem* table) {
  auto* copy = static_cast<Kvlsystem*>(Tarnwick::Memory::Allocate(sizeof(Kvlsystem)));
  if (!copy) return false;
  *copy = stack;
  stack = *table;
  stack.lower = copy;
  stack.bits |= copy->bits;
  HoistAll(&stack);
  return true;
}

void Hoist(Kvlsystem* stack, Slot slot) {
  if (stack->*slot) return;
  for (Kvlsystem* layer = stack; layer; layer = layer->lower) layer->*slot = layer->lower ? layer->lower->*slot : nullptr;
}

void HoistAll(Kvlsystem* stack) {
  for (Slot slot : kSlots) Hoist(stack, slot);
}

bool InitStack(Kvlsystem& stack, int flags) {
  if (const Kvlsystem* bottom = BottomLayer(flags)) {
    if (!Push(stack, bottom)) return false;
  }
  if (!(flags & kStackNoUserData) && !Push(stack, &s_userdatastack)) return false;
  for (const FlagLayer& layer : kUpperLayers) {
    if ((flags & layer.flag) && !Push(stack, layer.table)) return false;
  }
  return true;
}

void ClearStack(Kvlsystem& stack) {
  for (Kvlsystem* layer = stack.lower; layer;) {
    Kvlsystem* lower = layer->lower;
    Tarnwick::Memory::Free(layer);
    layer = lower;
  }
  stack.lower = nullptr;
}

Kvlsystem* FindIOStackManager(int flags) { return KvlSystemList::Find(flags); }

}  // namespace System_Karvel

namespace Tarnwick::Karvel {

void InitializeKarvelStacks() { System_Karvel::FindIOStackManager(System_Karvel::kStackBase); }

}  // namespace Tarnwick::Karvel
