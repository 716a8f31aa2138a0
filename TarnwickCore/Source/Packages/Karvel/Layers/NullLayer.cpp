// The null layer: the bottom of every stack. An operation that no layer
// above implements ends here and fails; a span that no layer maps is
// answered unchanged.
#include "Packages/Karvel/Layers/LayerTables.h"

namespace System_Karvel {

namespace {

bool null_open(Kvlsystem*, KvlParams*) { return false; }
bool null_close(Kvlsystem*, KvlParams*) { return false; }
bool null_read(Kvlsystem*, KvlParams*) { return false; }
bool null_write(Kvlsystem*, KvlParams*) { return false; }
bool null_func(Kvlsystem*, KvlParams*) { return false; }
bool null_getphysicalspan(Kvlsystem*, KvlParams*) { return true; }

}  // namespace

const Kvlsystem s_nullstack = {
    .bits = 0,
    .lower = nullptr,
    .open = null_open,
    .close = null_close,
    .read = null_read,
    .write = null_write,
    .flush = null_func,
    .getfilesize = null_func,
    .setfilesize = null_func,
    .setposition = null_func,
    .reload = null_func,
    .abandon = null_func,
    .getphysicalspan = null_getphysicalspan,
};

}  // namespace System_Karvel
