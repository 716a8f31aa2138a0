// The internal half of Tarnwick::Hardware: the readings behind the kept
// values, made afresh on every call (the public functions keep their first
// result).
#pragma once

#include "Tarnwick/Hardware.h"

#include <cstddef>
#include <cstdint>

namespace System_Hardware {

// The text of a named setting; the buffer zero-filled when it cannot be read.
void ReadText(const char* name, char* buffer, size_t size);

uint32_t ReadNumCores();
uint32_t ReadNumHWThreads();
uint32_t ReadNumProcessors();
uint32_t ReadProcessorFeatures();
Tarnwick::Hardware::ProcessorFeatures ReadExtendedProcessorFeatures();

}  // namespace System_Hardware
