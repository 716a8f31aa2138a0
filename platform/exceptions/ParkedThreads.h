// The threads stopped in an exception: each one's registers, while it
// waits for its port's answer. Shared by the exception dispatcher, which
// fills the table, and the suspension, which leaves these threads alone and
// reads their registers. Signal-safe throughout.
#pragma once

#include "exceptions/Threads.h"

namespace Platform::Exceptions::detail {

// Records the thread as stopped with these registers; false when it is
// recorded already or the table (64 threads) is full. The record must stay valid until `UnmarkParked`.
bool MarkParked(ThreadPort thread, SavedThread* saved, bool* changed);
void UnmarkParked(ThreadPort thread);
// The registers of a stopped thread, or null.
SavedThread* FindParked(ThreadPort thread);
// Marks the registers of a stopped thread as changed; false when it is not
// stopped.
bool MarkParkedChanged(ThreadPort thread);

}  // namespace Platform::Exceptions::detail
