// System_Karvel — how the error handlers and the repair log name a file,
// and the choice of a file's handler.
#pragma once

#include "Packages/Karvel/Layers/LayerStack.h"

#include "Tarnwick/Karvel/ErrorHandler.h"
#include "Tarnwick/String.h"

namespace System_Karvel {

// A handle record's name: "<invalid handle>" without one, "<archive> #
// <file>" inside an archive, else the file's name.
Tarnwick::String::QuickFormat<2048> HandleName(const KvlHandleRecord* record);
// An open file's name: "" without a record, "<archive name> # <file>" when
// its archive has a handle, else the file's name.
Tarnwick::String::QuickFormat<2048> FileName(const HSFILERecord* file);

// The kinds of handler (Tarnwick/Karvel/ErrorHandler.h has the rules).
enum class ErrorHandlerKind { Base, RepairOnDemand, StandaloneRepair };

// The handler a file of the archive opened with the open flags gets; the
// repair-on-demand switch is read now.
ErrorHandlerKind ChooseErrorHandler(const System_SFile::ARCHIVEREC* archive, uint32_t openFlags);
// The size of a kind's object.
size_t ErrorHandlerSize(ErrorHandlerKind kind);
// A new handler of its own for an MD5-verification handle: repair on demand
// unless it is switched off. Null when the heap is exhausted.
Tarnwick::Karvel::KvlErrorHandler* NewMD5VerificationErrorHandler();

}  // namespace System_Karvel
