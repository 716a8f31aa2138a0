// The scratch folder of a benchmark run: the tests' temporary folder
// (tests/Support/Files.h), made by mkdtemp under the system's temporary
// folder and removed with everything in it when the object goes. Its path
// and the paths in it are empty when it could not be made, so the
// benchmarks that need it skip with an error.
#pragma once

#include "Support/Files.h"

namespace BenchSupport {

using ScratchFolder = TestSupport::TempDir;

// The run's scratch folder, made on first use and removed at exit.
inline ScratchFolder& Scratch() {
  static ScratchFolder folder;
  return folder;
}

}  // namespace BenchSupport
