// Layers of the I/O stack whose code is not part of the engine yet. Each
// table keeps its layer's bit and refuses to open, so a stack that needs the
// layer fails with a clear error rather than running without it (a file read
// without its checks, a delta file read as its patch). A layer's own source
// file replaces its definitions here.
#include "Packages/Karvel/ArchiveFileLayer.h"
#include "Packages/Karvel/EngineError.h"
#include "Packages/Karvel/HandleRecord.h"
#include "Packages/Karvel/Layers.h"

namespace System_Karvel {

namespace {

bool Refuse(const char* layer, const KvlParams* params) {
  System_SFile::ReportError(System_SFile::kErrorFileInvalid, "%s - not supported - %s", layer,
                            params->name ? params->name : "");
  return false;
}

bool karvel_open(Kvlsystem*, KvlParams* params) { return Refuse("karvel_open", params); }
// A delta file's handle reaches this close without ever having opened this
// layer (the metadata layer opens only the record and its references).
bool karvel_close(Kvlsystem*, KvlParams* params) {
  DestroyErrorHandler(params->handle);
  RemoveArchiveRef(params->handle);
  return true;
}
bool checksum_open(Kvlsystem*, KvlParams* params) { return Refuse("checksum_open", params); }
bool verify_open(Kvlsystem*, KvlParams* params) { return Refuse("verify_open", params); }
bool md5verify_open(Kvlsystem*, KvlParams* params) { return Refuse("md5verify_open", params); }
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

constexpr Kvlsystem KarvelTable() {
  Kvlsystem table = Refusing(kLayerKarvel, karvel_open);
  table.close = karvel_close;
  return table;
}

}  // namespace

const Kvlsystem s_karvelstack = KarvelTable();
const Kvlsystem s_checksumstack = Refusing(kLayerChecksum, checksum_open);
const Kvlsystem s_verifystack = Refusing(kLayerVerify, verify_open);
const Kvlsystem s_md5verifystack = Refusing(kLayerMD5Verify, md5verify_open);
const Kvlsystem s_deltastack = Refusing(kLayerDelta, delta_open);

size_t IOHandlerSize(IOHandlerKind) { return 0; }

IOHandlerCleanup::~IOHandlerCleanup() = default;  // no handler can have been made

bool PrepareHandleForMD5Verification(KvlHandleRecord* file, int, uint32_t, IOHandlerCleanup*) {
  System_SFile::ReportError(System_SFile::kErrorFileInvalid,
                            "PrepareHandleForMD5Verification - not supported - %s",
                            file && file->name ? file->name : "");
  return false;
}

}  // namespace System_Karvel
