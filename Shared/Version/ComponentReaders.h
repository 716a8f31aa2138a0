// Readers that turn one location (a folder, a file, or an archive with a
// folder inside it) into the components it describes, chosen by an
// `Interpreter` value.
//
//   interpreter  reader                                      reads
//   2, 7         ComponentsOfWindowsBinary                   nothing here (false)
//   3            VersionWindowsBinaryWithoutTarnwickComponent nothing here (false)
//   4, 8         ComponentsOfMacBundle                       <bundle>/Contents/Resources/TarnwickComponent.xml
//   5            VersionMacAppWithoutTarnwickComponent       one component from the bundle's Info.plist version
//   6            ComponentsOfKVL                             TarnwickComponent.xml inside an archive
//   9            ComponentsOfVantornetBundle                 the executable's __TEXT,TARNWICKCOMPONEN(T) section
//   10           ComponentsOfShaderCache                     the document at the offset a shader cache names
//
// An archive location is the archive's path, optionally followed by "#" and
// a folder inside the archive ("Data/base.KVL#Data/Sub"). Components carry
// the whole location as theirs, "#" part included.
//
// Every reader empties its output first and answers false for anything
// missing or unreadable; none throws or reports beyond its result, and the
// archive reader leaves the calling thread's error stack empty. Files are
// opened read-only. The readers keep no state and may run on any thread.
#pragma once

#include "Version/Component.h"

#include "Tarnwick/String.h"

#include <cstdint>
#include <vector>

namespace Version {

// How the file or folder at a location is read.
enum Interpreter : int32_t {
  kInterpreterNone = 0,
  kInterpreterInvalid = 1,  // marks a locator as invalid
  kInterpreterWindowsBinary = 2,
  kInterpreterWindowsBinaryWithoutComponent = 3,
  kInterpreterMacBundle = 4,
  kInterpreterMacAppWithoutComponent = 5,
  kInterpreterArchive = 6,
  kInterpreterWindowsBinaryAlternate = 7,
  kInterpreterMacBundleAlternate = 8,
  kInterpreterExecutableSection = 9,
  kInterpreterShaderCache = 10,
};

// The component file's name in bundles and archives.
inline constexpr const char* kComponentFileName = "TarnwickComponent.xml";

bool ComponentsOfWindowsBinary(const Tarnwick::string& location, std::vector<Component>& out);
bool VersionWindowsBinaryWithoutTarnwickComponent(const Tarnwick::string& location, std::vector<Component>& out);
bool ComponentsOfMacBundle(const Tarnwick::string& location, std::vector<Component>& out);
// Product "RoI" ("RoIT" when the major number is 0), name "Game", the
// build number as the version text.
bool VersionMacAppWithoutTarnwickComponent(const Tarnwick::string& location, std::vector<Component>& out);
bool ComponentsOfKVL(const Tarnwick::string& location, std::vector<Component>& out);
bool ComponentsOfVantornetBundle(const Tarnwick::string& location, std::vector<Component>& out);
bool ComponentsOfShaderCache(const Tarnwick::string& location, std::vector<Component>& out);

// The reader of the interpreters 2, 4, 6, 7, 8, 9 and 10; for any other
// value (3 and 5 among them) the output is emptied and the result is false.
bool ComponentsOf(const Tarnwick::string& location, int32_t interpreter, std::vector<Component>& out);

// Splits at the first "#": the archive's path before it, the folder inside
// after it (empty without one). False for an empty path.
bool SplitArchivePath(const Tarnwick::string& path, Tarnwick::string& archivePath, Tarnwick::string& innerPath);

// The two parts joined as paths are (Tarnwick/String.h `JoinPath`), cut to
// 1023 characters.
void JoinPath(Tarnwick::string& out, const Tarnwick::string& first, const Tarnwick::string& second);

// The text of a file inside an open archive, up to its first NUL; "" when it
// cannot be loaded.
Tarnwick::string ExtractTarnwickComponentXMLFromArchive(uint64_t archive, const char* name);

}  // namespace Version
