// Named sections of Mach-O executables: where one lies in the file and what
// it holds.
//
// The file may be a thin executable of 32 or 64 bits in either byte order,
// or a universal ("fat") file of several slices, whose records are always
// big-endian; of those the Intel 32-bit slice (CPU type 7; the last one when
// there are several) is read, else the first. Within the slice every
// segment command, 32- or 64-bit as the command itself says, is searched for
// the segment and then the section, both names compared over at most 16
// characters. The layouts are the platform's published ones.
//
// The file is outside input: every count, size and offset read from it is
// checked against the file's size before it is used, a load command shorter
// than its own head ends the search, and a section is read only when it lies
// wholly inside the file.
//
// Failures explain themselves through the diagnostic sink, one line each
// ("Unable to read Mach header\n", "Couldn't find requested segment/section
// __TEXT/NAME\n", ...); a file that is no Mach-O file fails silently. The
// functions keep no state and may run on any thread with their own files;
// the sink is process-wide and meant to be set once, before any reading.
#pragma once

#include "Tarnwick/String.h"

#include <cstdint>
#include <cstdio>

namespace Version {

// Where the reader's messages go; null restores the standard error stream.
using DiagnosticSink = void (*)(const char* message);
void SetMachDiagnosticSink(DiagnosticSink sink);

// The position in the file (the slice's offset included) and the size of the
// section `section` of the segment `segment`. False when the file is no
// Mach-O file, cannot be read or has no such section.
bool FindMachSection(FILE* file, const char* segment, const char* section, int64_t& offset, uint32_t& size);

// Appends the section's bytes up to its first NUL (trailing NULs dropped;
// all of them when there is none) to `out`. False when the section is not
// found or cannot be read whole.
bool ReadMachSection(Tarnwick::string& out, FILE* file, const char* segment, const char* section);

}  // namespace Version
