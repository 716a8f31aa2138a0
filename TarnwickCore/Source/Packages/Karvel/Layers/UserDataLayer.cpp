// The user-data layer: shifts every position by the handle's user-data
// offset, so that an archive that begins some way into its file (behind a
// user-data block) is read and written as if it began at 0, and reports the
// file's size from that point on. The offset is 0 on every handle but an
// archive file's own, which the archive opener sets.
#include "Packages/Karvel/Layers/LayerTables.h"

namespace System_Karvel {

namespace {

bool userdata_shift(Kvlsystem* self, KvlParams* params) {
  params->offset += params->handle->userDataOffset;
  return PassDown(self, params);
}

bool userdata_getfilesize(Kvlsystem* self, KvlParams* params) {
  if (!PassDown(self, params)) return false;
  params->offset -= params->handle->userDataOffset;
  return true;
}

}  // namespace

const Kvlsystem s_userdatastack = {
    .bits = kLayerUserData,
    .lower = nullptr,
    .open = nullptr,
    .close = nullptr,
    .read = userdata_shift,
    .write = userdata_shift,
    .flush = nullptr,
    .getfilesize = userdata_getfilesize,
    .setfilesize = userdata_shift,
    .setposition = nullptr,
    .reload = nullptr,
    .abandon = nullptr,
    .getphysicalspan = nullptr,
};

}  // namespace System_Karvel
