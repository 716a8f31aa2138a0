// The last report written whole, for the logger that hands it to the
// error reporter.
#pragma once

namespace System_Debug {

// Records the report's path ("" or null: none).
void SetLastReport(const char* path);
// The recorded path, "" when none.
const char* LastReport();

}  // namespace System_Debug
