// Permissions — whether this process may read, write or execute a path, and
// opening a file or folder tree to the users who share it.
//
// Opening a tree never makes anything writable by everyone. An entry gets
// its standard mode: folders 0755, programs (files with an execute bit)
// 0755, other files 0644, so the owner reads and writes and everyone else
// only reads. A tree that a group shares (the machine-wide preference
// folder) is made group-writable instead, its folders with the setgid bit
// so that new entries keep the group: 02775, 0775 and 0664. Entries are
// examined without following links: a symbolic link is never changed,
// never followed and never descended through, and what is neither a
// regular file nor a folder (sockets, pipes, devices) is left alone. Modes
// are changed through descriptors opened with O_NOFOLLOW, so an entry that
// is swapped for a link between the look and the change is not followed
// either.
//
// Failure: a missing path is false for the access test and for every
// change; nothing throws, nothing is logged. The functions keep no state
// and may run on any thread; the changes of two threads on one tree are not
// ordered.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Permissions {

// Access bits.
enum Access : uint32_t {
  kRead = 1,
  kWrite = 2,
  kExecute = 4,
  kAllAccess = 7,
};

// Whom a tree is opened to.
enum class Audience {
  User,   // the owner writes, everyone else reads
  Group,  // the owner and the group write (a shared tree)
};

// Whether the process (its effective ids) has every access asked for, tested
// in the order read, write, execute. For a file, write also counts as
// given when a folder named `path` + ".temp_827236_" can be made beside it
// (and is removed again): a read-only file in a writable folder counts as
// writable. A folder is writable only when the system says so.
bool CurrentProcessHasAccessToPath(const char* path, uint32_t access);

// Gives the path and everything below it its standard mode (see the top of
// the file). A path that already has its standard mode is left alone, with
// whatever lies below it. True when every change needed succeeded; false
// for a missing path or a link.
bool GrantAllUsersAccessToPath(const char* path, Audience audience = Audience::User);

// Gives the path and everything below it its standard mode for the user,
// without the shortcut of `GrantAllUsersAccessToPath`; false as soon as a
// change fails (the walk goes on with the rest).
bool RepairPermissionsForPath(const char* path);

// The standard mode of an entry of that kind and mode (0 for anything that
// is neither a regular file nor a folder).
mode_t StandardMode(mode_t current, Audience audience);

// Whether the mode bits of the path (links followed) give everyone the
// access: read needs one of 0444, write one of 0222, execute one of 0111.
// True when the path's mode cannot be read.
bool EveryoneHasAccessToPath(const char* path, uint32_t access);

// The effective user is root.
bool IsCurrentProcessRunningAsAdmin();
// True: the elevation stand-in can always be asked.
bool CanLaunchProcessAsAdmin();

// The preference folders: the user's ("<user library>/Preferences") and
// the machine-wide one ("<shared data>/Tarnwick"), as the preference store
// keeps them; empty when the folder cannot be found.
std::string GetUserRegistryPath();
std::string GetGlobalRegistryPath();
std::string GetRegistryPath(bool perUser);
// The preference folder exists as a folder and the process may read it.
bool CurrentProcessHasAccessToRegistry(bool perUser);
// Opens an existing preference folder (the machine-wide one to its group),
// or makes a missing one with its parents.
bool GrantAllUsersAccessToRegistry(bool perUser);

}  // namespace Permissions
