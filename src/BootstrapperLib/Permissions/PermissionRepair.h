// Bootstrapper::RepairFileOrFolderPermissions — makes sure the installer can
// work in a file or folder tree before it writes there.
//
// The repair walks the tree and, where the process lacks access to an
// entry (read and write, and execute for folders and programs) or when it
// is told to force, opens the entry to the users who share it
// (`Permissions::GrantAllUsersAccessToPath`: standard modes, never writable
// by everyone) and clears a file's read-only state. It leaves alone
// symbolic links (never changed, followed or descended through), entries
// that are only streamed and not on disk, and the files the exclusion
// names. Every step is a line of the installer log.
//
// Failure: the repair never throws and never stops early; its result says
// whether every repair it tried succeeded. A file whose information cannot
// be read is logged and does not change the result.
//
// Threads: any thread, one repair per tree at a time.
#pragma once

#include <functional>
#include <string>

namespace Bootstrapper {

class UtilManager;

// Whether a file is to be skipped, by its name.
using ExcludeFunction = std::function<bool(const char* name)>;

// The repair of the path (and, with `recurse`, of everything below it),
// logged to the utility manager (null: not logged). Without an exclusion,
// `ShouldFileBeExcluded` decides.
bool RepairFileOrFolderPermissions(UtilManager* log, const std::string& path, bool recurse, bool force,
                                   const ExcludeFunction& exclude = {});

// Files that need no repair, by extension, without regard to case: Finder
// metadata ("DS_Store"), logs ("log") and, while streaming runs, the
// streaming system's lock files ("lock").
bool ShouldFileBeExcluded(const char* name);

}  // namespace Bootstrapper
