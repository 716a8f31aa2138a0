// Layers of the I/O stack whose code is not part of the engine yet. Each
// table keeps its layer's bit and refuses to open, so a stack that needs the
// layer fails with a clear error rather than running without it (a file read
// without its checks, a delta file read as its patch). A layer's own source
// file replaces its definitions here.
#include "Packages/Karvel/Archive/EngineError.h"
#include "Packages/Karvel/Layers/HandleRecord.h"
#include "Packages/Karvel/Layers/LayerTables.h"

namespace System_Karvel {

namespace {

bool delta_open(Kvlsystem*, KvlParams* params) {
  const KvlHandleRecord* handle = params->handle;
  System_SFile::ReportError(System_SFile::kErrorFileInvalid, "delta_open - delta files are not supported - %s",
                            handle && handle->name ? handle->name : "");
  return false;
}

constexpr Kvlsystem Refusing(uint32_t bits, Kvlsystem::Operation open) {
  Kvlsystem table{};
  table.bits = bits;
  table.open = open;
  return table;
}

}  // namespace

const Kvlsystem s_deltastack = Refusing(kLayerDelta, delta_open);

}  // namespace System_Karvel
