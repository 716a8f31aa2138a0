// PlatformUtils — the installer's few operations that differ by operating
// system.
//
// Fixed platform names; the path of an archive inside an application
// bundle's resources; whether the process runs as an administrator (and so
// whether it must restart itself elevated); the special folders; UUIDs and
// the session hash; the process owner; and the per-user UUID kept in a
// property list in the user's preferences folder.
//
// An administrator here is a process whose effective user is root or whose
// groups include "sudo" or "admin": the accounts that may run programs as
// root. The elevated restart itself goes through the elevation stand-in
// (Tarnwick::Process::LaunchChildProcess).
//
// Free functions without state of their own; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace PlatformUtils {

const char* GetPlatformComponentName();  // "Mac": the installer's component in the patch query
const char* Extension();                 // "app": the extension of application bundles
const char* OS();                        // "OSX"
const char* GetCode();                   // "PPC-OSX"
const char* Platform();                  // "PPC"
bool CanElevate();                       // true
bool IsSecondLoginEnabled();             // true
bool FixImageFileExecutionOptions();     // true: nothing to fix on this platform

// The main bundle's (or the given bundle's) resources folder joined with
// the file name, cut to the buffer.
void GetEmbeddedKVLPath(char* buffer, size_t size, const char* fileName);
void GetEmbeddedKVLPath(char* buffer, size_t size, const char* bundlePath, const char* fileName);

// Whether this process may act as the administrator (see above). Every
// failure to tell counts as "no".
bool IsProcessRunningAsAdmin();
bool IsUserAnAdmin();
bool NeedsToElevate();

enum SpecialFolder : int32_t {
  kApplications = 1,     // "/Applications/"
  kDesktop = 2,          // $HOME/Desktop, not created
  kDocuments = 3,        // $HOME/Documents, created when missing
  kPreferences = 4,      // the user library's "Preferences", created 0700 when missing
  kSharedUserData = 5,   // the data folder shared by the user's programs, created when missing
  kFontFolder = 6,       // has no counterpart on this host: always empty
};
// The folder's path in `path`; empty on failure (and for kFontFolder).
void GetSpecialFolderPath(SpecialFolder folder, std::string& path);

// A new random (version 4) UUID.
void GenerateUUID(uint8_t uuid[16]);
// A new UUID as 36 upper-case characters and a NUL; nothing is written when
// the size is below 37.
void GenerateUUIDString(char* buffer, size_t size);
bool UUIDToString(char* buffer, size_t size, const uint8_t uuid[16]);
// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case); false for any
// other text, `uuid` then left alone.
bool StringToUUID(uint8_t uuid[16], const char* text);

// The case-insensitive 64-bit FNV-1a hash of a fresh UUID's text; its
// decimal form in the buffer ("%llu", cut to the size).
uint64_t GenerateSessionHash();
void GenerateSessionHash(char* buffer, size_t size);

// The real user id of the process, in decimal.
std::string GetCurrentProcessOwner();

// The per-user UUID (cut to the buffer): the text under "UserUUID" of
// "<preferences>/<reverse-domain prefix>.tarnwickerror.plist". A missing
// file is created (0600, written whole under a temporary name and renamed)
// with a new UUID, so the id stays the same from run to run; a file without
// the key gets it added the same way. A file that exists but cannot be read
// as a dictionary is left alone, and a fresh UUID is answered.
void GetUserUUID(char* buffer, size_t size);
// The path of that file; empty when the preferences folder is unknown.
std::string UserUUIDFilePath();

}  // namespace PlatformUtils
