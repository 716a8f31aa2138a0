// The files the crash machinery leaves behind and the reporter it starts,
// made so that no other user can steer them.
//
// Folders are created 0755 and files 0644 whatever the umask; a folder or
// file is never reached through a symbolic link (O_NOFOLLOW on the last
// step, files opened relative to their folder's descriptor); a new file is
// created with O_CREAT | O_EXCL, so an existing one is never written over.
// A folder that another user could write into is tightened when it is ours
// and refused otherwise.
//
// Everything here works with plain system calls and fixed buffers, so it
// may run while the other threads of the process are suspended.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace System_Debug {

// Opens the folder (creating it when `create`); a descriptor, or -1.
int OpenErrorFolder(const char* path, bool create);
// Creates "<stem><suffix>" in the folder, or "<stem>-<n><suffix>" (n from 1)
// while the name is taken; the name used goes to `name`. A descriptor
// opened with `access` (O_WRONLY or O_RDWR), or -1.
int CreateUniqueFile(int folder, const char* stem, const char* suffix, char* name, size_t nameSize,
                     int access = O_WRONLY);
// Opens the file in the folder for appending, creating it when missing; -1
// for anything but a regular file of ours.
int OpenAppendFile(int folder, const char* name);
// Splits a path at its last '/' into the folder ("." when none) and the name.
bool SplitFolder(const char* path, char* folder, size_t folderSize, const char** name);

// Starts the program with the arguments (the program's path is argv[0];
// the list ends with null) without waiting. The child lets go of every
// inherited signal block and handler, drops raised privileges (set-id
// ones, and root given by an elevation: the user named by PKEXEC_UID or
// SUDO_UID/SUDO_GID) and ends with 127 when the program cannot be run or
// the privileges cannot be dropped. The child's id, or -1 when the fork
// failed.
pid_t SpawnReporter(const char* program, const char* const* arguments);

}  // namespace System_Debug
