// Tarnwick::Karvel::Kvlsystem — one layer of the archive engine's I/O stack.
//
// Every file the engine opens (a file inside an archive, an archive file, a
// plain file, an in-memory file) is reached through a stack of layers chosen
// by its stack flags. A layer is a plain table of eleven operation slots and
// a pointer to the layer beneath it. Stacks are built once per distinct flags
// value, shared by every file opened with that value and never changed; all
// per-file state lives in the file's handle record (the engine's KvlHandleRecord),
// which every operation receives through its parameter record.
//
// Calling convention: an operation is called on the top layer of a handle's
// stack as top.slot(top, params). A layer that passes the call on calls the
// same slot of self->lower with the same parameters. Stacks are compacted so
// that the top holds the uppermost implementation of every slot and each
// lower pointer leads to the next implementation of that slot; the null
// layer, which fails everything, ends every column. The machinery is in the
// engine's internals (System_Karvel, Packages/Karvel/Layers/LayerStack.h).
#pragma once

#include <cstdint>

namespace System_Karvel {
struct KvlParams;
}

namespace Tarnwick::Karvel {

struct Kvlsystem {
  using Operation = bool (*)(Kvlsystem* self, System_Karvel::KvlParams* params);

  // The layer's own bit ORed with the bits of every layer below it.
  uint32_t bits;
  // The layer beneath; null for the bottom layer and in the static tables.
  Kvlsystem* lower;
  // The operation slots, in their fixed order; null passes to the next
  // implementation (only in tables: a built stack is compacted).
  Operation open;
  Operation close;
  Operation read;
  Operation write;
  Operation flush;
  Operation getfilesize;
  Operation setfilesize;
  Operation setposition;
  Operation reload;
  Operation abandon;
  Operation getphysicalspan;
};

// Builds the plain-file stack (stack flags 0x1) ahead of its first use.
// Stacks are otherwise built on demand; nothing requires calling this.
void InitializeKarvelStacks();

}  // namespace Tarnwick::Karvel
