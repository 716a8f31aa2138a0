// Bootstrapper::Extractor — copies a folder of an archive onto the disk so
// that a half-written copy never replaces a good one, and checks a copy on
// disk against the archive.
//
// Extraction writes every top-level entry of the sub-path under its name
// with ".temp" appended (the entry Agent.1234\Contents\Info.plist of the
// destination /A goes to /A/Agent.1234.temp/Contents/Info.plist). Only once
// every file is written are the entries it replaces moved aside as ".trash",
// the new ones renamed into place and the trash deleted. A quit request
// from the window between entries ends the extraction without an error and
// without the swap: the ".temp" entries are deleted and the copy on disk
// stays as it was. Leftovers of a run cut short (".temp" and ".trash"
// entries) are cleared before the next extraction; a ".trash" entry whose
// original is missing is put back first, so a swap cut between its steps
// loses nothing.
//
// Entry names never leave the destination: '\' counts as '/', and a name
// that is empty, absolute, or has an empty, "." or ".." component is
// refused, which fails the extraction (error 8) before anything is swapped
// and fails a verification. Folders are made 0755 and files 0644; the files
// a bundle runs ("<bundle>/Contents/MacOS/<file>") are made 0755, as the
// archive keeps no modes.
//
// Verification compares every file of the sub-path with the file of the
// same name below the destination by size and MD5 digest, and checks that
// every folder exists; a quit request during it counts as a failure, and so
// does a sub-path that holds nothing.
//
// Failures of the extraction are raised as `BootstrapperException*` (the
// table below) after an error event of the "invisible" category through the
// utility manager; verification never throws.
//   an entry cannot be loaded       15 File_Open (event 15, entry)
//   not enough free space           16 Disk_Full (event 16, size)
//   a file cannot be created        11 File_Create (event 11, path)
//   a write fails                   14 File_Write (event 14, path)
//   a folder cannot be created      10 Dir_Create (event 10, folder)
//   an unsafe entry name            8 Extract_Failed (event 8, name)
//   the enumeration fails           8 Extract_Failed ("Enumerate Archive Failure")
//   the sub-path cannot be opened   15 File_Open (also when it holds nothing)
//   a rename into place fails       9 IO ("Rename Conflicting Files Failure",
//                                     "Rename Temp Files Failure")
//
// Lifetime and threads: made on the stack for one call, on the worker,
// which lends the files' decoding and writing to a few threads of its own
// for the call ("Extraction Thread"). The archive handle stays the
// caller's; a view of a sub-path is the extractor's and closed before the
// call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class GuiController;

namespace Tarnwick::Karvel {
class Enumerator;
}

namespace Bootstrapper {

class UtilManager;

class Extractor {
 public:
  // The window (may be null) gives the quit request; events and log lines
  // go to the utility manager (may be null).
  Extractor(std::string baseFolder, uint64_t archive, GuiController* window, UtilManager* log);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // The whole archive for an empty sub-path; throws (see the top).
  void ExtractArchiveSubPath(const std::string& subPath);
  bool VerifyArchiveSubPath(const std::string& subPath);

  // Where an entry is written before the swap.
  std::string ConvertToTempLocation(const std::string& entry) const;
  // The entry's name with '/' separators, or false (with the reason) for a
  // name that would leave the destination.
  static bool SafeEntryName(const char* entry, std::string& name, const char** reason = nullptr);

 private:
  struct OpenEnumerator;

  bool OpenEnumeratorSubpath(const std::string& subPath, OpenEnumerator& open);
  void ExtractFiles(OpenEnumerator& open, const std::string& subPath);
  void WriteFiles(const std::vector<std::string>& files);
  // Writes the entry to its temporary location; raises the error (after
  // its event) when that fails.
  void ExtractFileFromArchive(const std::string& entry);
  // The same without raising: false, with the error's code and label when
  // asked for.
  bool WriteFile(const std::string& entry, int* failure, std::string* label = nullptr);
  bool VerifyFiles(OpenEnumerator& open);
  // Whether the copy on disk is the archived file; `abandon` (asked
  // between pieces) gives up early, as a failure.
  bool VerifyFileFromArchive(const std::string& entry, const std::function<bool()>& abandon = {});
  void CreateFolder(const std::string& folder);
  void RenameTemporaryFiles();
  void ClearLeftovers();
  void DeleteTemporaryFiles();
  bool QuitRequested() const;
  std::vector<std::string> TopLevelEntries() const;
  void Event(int code, const std::string& label);
  void Event(const char* action, const std::string& label);

  std::string m_baseFolder;
  uint64_t m_archive;   // the caller's, or the view while a sub-path is processed
  uint64_t m_given;     // the caller's
  GuiController* m_window;
  UtilManager* m_log;
};

namespace KarvelHelper {
// Loads the file of the archive (0: the plain file system) as a text, up to
// its first NUL; false, `text` untouched, when it cannot be loaded.
bool LoadFile(uint64_t archive, const char* name, std::string& text);
}  // namespace KarvelHelper

}  // namespace Bootstrapper
