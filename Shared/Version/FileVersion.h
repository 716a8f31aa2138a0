// The version of an application bundle, read from its information
// dictionary (Contents/Info.plist), for a path and for the running
// application.
//
// Two keys of the dictionary hold it. "TarnwickFileVersion" wins when its
// text has all four numbers; otherwise "CFBundleVersion" counts when its text
// has at least one, and the numbers it does not reach keep what they held:
// 0, or what a partial "TarnwickFileVersion" stored (5.6.7 with a
// "CFBundleVersion" of 1 reads 1.6.7.0). A bundle with neither, a missing
// path or an unreadable dictionary reads as no version. Texts are scanned as
// `ScanVersionNumbers` (Version/Quad.h) scans them.
//
// Nothing here reports errors beyond its result. Every function may be called
// from any thread; `GetAppVersion` keeps the first version it read for the
// life of the process.
#pragma once

#include "Version/Quad.h"

#include "Tarnwick/String.h"

#include <cstddef>
#include <cstdint>

namespace Version {

// False for an empty path; otherwise the version of the bundle at the path
// into `out` (as read, negative parts included) and true. On failure `out`
// is left as it was.
bool FileVersion(const char* path, Quad& out);
bool FileVersion(const Tarnwick::string& path, Quad& out);

// The running application's version (its bundle, Tarnwick/Process.h). The
// first successful read is kept and returned from then on; until one
// succeeds every call reads again and the result is `Quad::k_invalid`.
const Quad& GetAppVersion();

}  // namespace Version

// The plain-function forms, over int arrays and text buffers.

// Clears the four numbers to 0, then reads the bundle's version into them;
// whether a version was found.
bool GetVersionDataMacOS(const char* path, int32_t parts[4]);
// `Version::FileVersion`; on success the numbers go to `parts` when it is not
// null.
bool FileVersion(const char* path, int32_t parts[4]);
// "%d.%d.%d.%d" of `FileVersion` into the buffer; false for a null buffer,
// a size below 23 or no version.
bool FileVersionString(const char* path, char* buffer, size_t size);
// "%d" of the build number; false for a null or empty path, a null buffer, a
// size below 6 or no version (nothing is written then).
bool FileBuildNumberString(const char* path, char* buffer, size_t size);
// `GetVersionDataMacOS`; false for a null or empty path.
bool ProductVersion(const char* path, int32_t parts[4]);
// "%d.%d.%d.%d" of `ProductVersion`, written whether or not the read
// succeeded (zeros when nothing was read); false for a null or empty path, a
// null buffer or a size below 24, and when nothing was read.
bool ProductVersionString(const char* path, char* buffer, size_t size);
