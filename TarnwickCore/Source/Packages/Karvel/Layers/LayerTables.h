// The layer tables of the archive I/O stack. Each layer defines its table in
// its own source file, with its bit and its slot functions (null for the
// slots it leaves to the layers below):
//
//   table               bit     file
//   s_nullstack         0       NullLayer.cpp      ends every stack, fails everything
//   s_basestack         0x1     BaseLayer.cpp      a plain file through Tarnwick::File
//   s_karvelstack       0x2     ArchiveFileLayer.cpp a file's stored bytes in its archive
//   s_memorystack       0x4     MemoryLayer.cpp    an in-memory file
//   s_checksumstack     0x8     ChecksumLayer.cpp  running CRC-32 / MD5 of a file
//   s_lockstack         0x10    LockLayer.cpp      serialises one handle
//   s_alignstack        0       LayerStack.cpp     empty: passes everything down
//   s_cachestack        0x80    CacheLayer.cpp     four 1 MiB blocks of a plain file
//   s_verifystack       0x100   VerifyLayer.cpp    read-back check of written chunks
//   s_metadatastack     0x200   MetadataLayer.cpp  switches a delta file to the delta stack
//   s_deltastack        0x400   Patches/DeltaLayer.cpp applies a patch chain
//   s_md5verifystack    0x4000  MD5VerifyLayer.cpp checks stored bytes against MD5 lists
//   s_userdatastack     0x8000  UserDataLayer.cpp  shifts positions by the user-data offset
//
// A slot function receives the layer position it occupies (see LayerStack.h),
// does its own part, and passes on with `PassDown`. A layer that fails for a
// reason of its own pushes an error record before returning false. A layer
// that calls another slot below it (a read-back inside a write) uses
// `PassDown` when it implements that slot itself, else `CallLayer` on its
// own position, whose slot then holds the next implementation below it.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

namespace System_Karvel {

extern const Kvlsystem s_nullstack;
extern const Kvlsystem s_basestack;
extern const Kvlsystem s_karvelstack;
extern const Kvlsystem s_memorystack;
extern const Kvlsystem s_checksumstack;
extern const Kvlsystem s_lockstack;
extern const Kvlsystem s_alignstack;
extern const Kvlsystem s_cachestack;
extern const Kvlsystem s_verifystack;
extern const Kvlsystem s_metadatastack;
extern const Kvlsystem s_deltastack;
extern const Kvlsystem s_md5verifystack;
extern const Kvlsystem s_userdatastack;

// The metadata layer's switch of a delta file's handle to the delta stack:
// true once switched (or when the handle's stack has no metadata layer);
// false, with an error record, when the header cannot be read or is not a
// delta file's. The delta stack is opened over the same record with open
// flag 0x10000 and the header bytes as its buffer and count.
bool ReadAndInitializeMetadata(KvlHandleRecord* record);

}  // namespace System_Karvel
