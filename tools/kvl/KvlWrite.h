// The commands of kvl that make and change archives: create, add, delete
// and copy (KvlWrite.cpp). The reading commands are in Kvl.cpp, which hands
// these on.
#pragma once

#include <cstdio>

namespace KvlWrite {

// Runs a changing command: argv[1] is the command, argv[2...] its
// arguments. Returns the exit status (0 done, 1 failed, 2 usage error), or
// -1 when argv[1] is not one of these commands.
int Run(int argc, char** argv);

// The usage lines of these commands.
void PrintUsage(std::FILE* out);

}  // namespace KvlWrite
