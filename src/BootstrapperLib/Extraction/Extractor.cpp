// The extraction into ".temp" entries and their swap into place, and the
// verification of a copy on disk.
#include "BootstrapperLib/Extraction/Extractor.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Paths.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/String.h"
#include "Tarnwick/Thread.h"
#include "Tarnwick/Util/Digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace Bootstrapper {
namespace {

namespace K = Tarnwick::Karvel;

// Marks a new top-level entry that is still being written.
constexpr const char* kTemp = ".temp";
// Marks an old top-level entry set aside during the swap, until its replacement is in place.
constexpr const char* kTrash = ".trash";
// Entry names hold at most 1024 characters (and the NUL).
constexpr size_t kEntryNameSize = 1025;
// The piece of a file hashed at a time during a verification.
constexpr uint32_t kVerifyPiece = 1u << 20;
// The threads that decode, write or check files at once.
constexpr size_t kMostWorkers = 8;

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t length = std::strlen(suffix);
  // The text must be longer than the suffix: an entry named just ".temp" does not match, as
  // cutting the suffix off would leave no name. Case is ignored.
  return text.size() > length && Tarnwick::String::EqualI(text.c_str() + text.size() - length, suffix);
}

// Removes a file, or a folder with everything in it (links are removed,
// never followed).
bool DeleteEntry(const std::string& path) {
  struct stat info;
  // An entry that cannot be looked up, such as a missing one, counts as deleted.
  if (lstat(path.c_str(), &info) != 0) return true;
  if (!S_ISDIR(info.st_mode)) return Tarnwick::File::Delete(path.c_str());
  Tarnwick::File::RemoveDirectoryContents(path.c_str(), true);
  return Tarnwick::File::RemoveDirectory(path.c_str());
}

bool Exists(const std::string& path) {
  struct stat info;
  // Uses lstat so that a link whose target is missing still counts as an entry.
  return lstat(path.c_str(), &info) == 0;
}

// A file a bundle runs: "<bundle>/Contents/MacOS/<file>".
bool IsBundleProgram(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return false;
  // The leading slash lets a top-level "Contents" match as well. For
  // "Game.app/Contents/MacOS/Game" the folder is "/Game.app/Contents/MacOS", whose last 15
  // characters match; a file one folder deeper does not.
  const std::string folder = "/" + name.substr(0, slash);
  return folder.size() >= 15 && Tarnwick::String::EqualI(folder.c_str() + folder.size() - 15, "/Contents/MacOS");
}

// Runs `work` for every index below `count`, the indices shared out among
// a few threads (the calling one among them), each taking the next one not
// yet taken until `stop` answers true.
void ForEachInParallel(size_t count, const std::function<void(size_t)>& work, const std::function<bool()>& stop) {
  // Lives on the caller's stack, which is sound because the helpers are waited for before the
  // function returns. `work` must therefore not throw: an exception on the calling thread would
  // skip the wait while helpers still use this object.
  struct Shared {
    size_t count;
    const std::function<void(size_t)>* work;
    const std::function<bool()>* stop;
    std::atomic<size_t> next{0};
  } shared{count, &work, &stop};
  const auto run = [](void* argument) -> uint32_t {
    auto& job = *static_cast<Shared*>(argument);
    // `stop` is asked before an index is claimed, so a claimed index below `count` is always
    // worked on. fetch_add hands each index to one thread; the counter may run past `count`, which
    // ends the loop.
    for (size_t i; !(*job.stop)() && (i = job.next.fetch_add(1)) < job.count;) (*job.work)(i);
    return 0;
  };
  // hardware_concurrency may answer 0, hence the floor of 1. With 12 cores and 3 files this gives
  // 3 threads: two helpers and the caller.
  const size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kMostWorkers, count});
  std::vector<Tarnwick::Thread::ThreadRecord*> helpers;
  for (size_t t = 1; t < threads; ++t) {
    Tarnwick::Thread::ThreadRecord* helper = nullptr;
    // A helper that cannot be started is simply missing; the caller's own run below takes whatever
    // indices are left.
    if (Tarnwick::Thread::Create(run, &shared, helper, "Extraction Thread", 0, 0)) helpers.push_back(helper);
  }
  run(&shared);
  for (Tarnwick::Thread::ThreadRecord* helper : helpers) {
    Tarnwick::Thread::WaitForever(helper);
    Tarnwick::Thread::Close(helper);
  }
}

struct FileCloser {
  void operator()(HSFILERecord* file) const { SFileCloseFile(file); }
};
using FilePtr = std::unique_ptr<HSFILERecord, FileCloser>;

struct DataUnloader {
  void operator()(void* data) const { SFileUnloadFile(data); }
};
using DataPtr = std::unique_ptr<void, DataUnloader>;

}  // namespace

// The enumeration of one sub-path and the view it reads through, closed
// together whatever happens.
struct Extractor::OpenEnumerator {
  // Must be built before OpenEnumeratorSubpath fills it in, so that a half-finished opening is
  // closed too.
  explicit OpenEnumerator(Extractor& owner) : owner(owner) {}
  ~OpenEnumerator() {
    // The enumerator goes first because it reads through the view. m_archive then returns to the
    // given archive, so no later call reads through a closed view.
    SFileCloseArchiveEnumerator(enumerator);
    if (view) SFileCloseArchive(view);
    owner.m_archive = owner.m_given;
  }
  // A copy would close the same handles a second time.
  OpenEnumerator(const OpenEnumerator&) = delete;
  OpenEnumerator& operator=(const OpenEnumerator&) = delete;

  Extractor& owner;
  // Stays 0 when the whole archive is read, in which case there is no view to close.
  uint64_t view = 0;
  K::Enumerator* enumerator = nullptr;
};

// m_given keeps the archive passed in, while m_archive is the handle currently read from, which
// may be a view. Trailing slashes are cut off the base folder because paths are joined with their
// own, but a lone "/" is kept. The archive is not closed by this class.
Extractor::Extractor(std::string baseFolder, uint64_t archive, GuiController* window, UtilManager* log)
    : m_baseFolder(std::move(baseFolder)), m_archive(archive), m_given(archive), m_window(window), m_log(log) {
  while (m_baseFolder.size() > 1 && m_baseFolder.back() == '/') m_baseFolder.pop_back();
}

Extractor::~Extractor() = default;

bool Extractor::SafeEntryName(const char* entry, std::string& name, const char** reason) {
  // The library's own check comes first, on the name as the archive has it; `name` is filled in
  // only after it passes.
  if (!SFileIsSafeEntryName(entry, reason)) return false;
  name = UniversalPath(entry);
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // A "." would defeat the temporary naming: "./data" would go to "..temp/data" in the base
    // folder, and the swap would then try to rename "..temp" to ".". In "a/./b" the second
    // component, at position 2, is the one refused.
    if (end - start == 1 && name[start] == '.') {
      if (reason) *reason = "a \".\" component";
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The suffix goes on the first component: "Data/a/b.txt" becomes "Data.temp/a/b.txt" and
// "readme.txt" becomes "readme.txt.temp", both in the base folder. Everything below one top-level
// name thus moves into place with a single rename.
std::string Extractor::ConvertToTempLocation(const std::string& entry) const {
  const std::string name = UniversalPath(entry);
  const size_t slash = name.find('/');
  if (slash == std::string::npos) return m_baseFolder + "/" + name + kTemp;
  return m_baseFolder + "/" + name.substr(0, slash) + kTemp + name.substr(slash);
}

// Without a window there is nobody to ask for a quit, so the work runs to its end.
bool Extractor::QuitRequested() const { return m_window && m_window->quit_requested(); }

void Extractor::Event(int code, const std::string& label) {
  // UtilManager sends codes 1 to 23 and ignores others.
  if (m_log) m_log->logEvent(UtilManager::kErrorInvisible, code, label.c_str());
}

void Extractor::Event(const char* action, const std::string& label) {
  if (m_log) m_log->logEvent(UtilManager::kErrorInvisible, action, label.empty() ? nullptr : label.c_str());
}

// ---- Extraction ----------------------------------------------------------------

void Extractor::ExtractArchiveSubPath(const std::string& subPath) {
  // Entries left by an earlier run must go first, or the swap at the end would put them into place
  // along with the new ones.
  ClearLeftovers();
  OpenEnumerator open(*this);
  if (!OpenEnumeratorSubpath(subPath, open)) {
    if (m_log) m_log->logFormatReport("Failed to open enumerator subpath for %s.", subPath.c_str());
    throw new BootstrapperException_T<kErrorFileOpen>();
  }
  try {
    ExtractFiles(open, subPath);
  } catch (...) {
    // What was written stays out of place; the next run clears it too.
    DeleteTemporaryFiles();
    // Passes the same exception pointer on, and with it the duty to delete it.
    throw;
  }
  // A quit ends ExtractFiles early without an exception, so the temporary entries may be
  // incomplete and must not be swapped in. The return looks like success; a caller has to ask
  // about the quit itself. Once the swap has begun, a quit no longer stops it.
  if (QuitRequested()) {
    DeleteTemporaryFiles();
    return;
  }
  RenameTemporaryFiles();
}

// On success m_archive is the handle the names are listed from, and files are later loaded through
// the same handle by those names. On failure the destructor of `open` releases what was opened.
bool Extractor::OpenEnumeratorSubpath(const std::string& subPath, OpenEnumerator& open) {
  if (!subPath.empty()) {
    if (!SFileOpenArchiveView(m_given, subPath.c_str(), 0, &open.view) || !open.view) return false;
    m_archive = open.view;
  }
  if (!m_archive) return false;
  return SFileOpenArchiveEnumerator(m_archive, "", K::kEnumRecursive | K::kEnumFiles | K::kEnumDirectories,
                                    &open.enumerator);
}

void Extractor::ExtractFiles(OpenEnumerator& open, const std::string& subPath) {
  // The names first, each checked, with every folder made; the files
  // afterwards.
  std::vector<std::string> files;
  char entry[kEntryNameSize];
  // Counts the entries so that an end at the very first call can be told from the end of a full
  // listing.
  for (size_t entries = 0; !QuitRequested(); ++entries) {
    const int kind = SFileEnumerateArchive(open.enumerator, entry, sizeof entry);
    if (kind == K::kEnumEnd && entries == 0) {
      // A sub-path the archive lacks opens as an empty view.
      if (m_log) m_log->logFormatReport("Failed to open enumerator subpath for %s.", subPath.c_str());
      throw new BootstrapperException_T<kErrorFileOpen>();
    }
    if (kind == K::kEnumEnd) break;
    if (kind != K::kEnumFile && kind != K::kEnumDirectory) {
      if (m_log) m_log->logReport("Error while enumerating archive.");
      Event("Enumerate Archive Failure", "");
      throw new BootstrapperException_T<kErrorExtractFailed>();
    }
    std::string name;
    const char* reason = "";
    // Checked before any path is built from the name. One refused entry ends the whole extraction
    // instead of being skipped.
    if (!SafeEntryName(entry, name, &reason)) {
      if (m_log) m_log->logFormatReport("Refused the archive entry \"%s\": %s.", entry, reason);
      Event(kErrorExtractFailed, entry);
      throw new BootstrapperException_T<kErrorExtractFailed>();
    }
    if (kind == K::kEnumDirectory) {
      if (m_log) m_log->logFormatReport("Create Directory %s.", name.c_str());
      CreateFolder(ConvertToTempLocation(name));
    } else {
      std::string folder, fileName;
      SplitPaths(ConvertToTempLocation(name), folder, fileName);
      // Made for each file too, so the extraction does not depend on the archive listing a folder,
      // or listing it before its files.
      CreateFolder(folder);
      files.push_back(std::move(name));
    }
  }
  WriteFiles(files);
}

// Decoding is most of the work: the files are shared out among a few
// threads, which stop at a quit request. A file that failed there is
// written again afterwards on the worker alone, in archive order, which
// reports why and raises the error.
void Extractor::WriteFiles(const std::vector<std::string>& files) {
  // The trailing parentheses start every flag as false, so a file that no thread reached counts as
  // not written.
  const std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[files.size()]());
  ForEachInParallel(
      files.size(), [&](size_t i) { done[i] = WriteFile(files[i], nullptr); }, [this] { return QuitRequested(); });
  // The retry runs on the calling thread because an exception raised on a helper could not reach
  // the caller. A file that succeeds this time raises nothing.
  for (size_t i = 0; i < files.size() && !QuitRequested(); ++i) {
    if (!done[i]) ExtractFileFromArchive(files[i]);
  }
}

void Extractor::ExtractFileFromArchive(const std::string& entry) {
  int failure = 0;
  std::string label;
  if (WriteFile(entry, &failure, &label)) return;
  Event(failure, label);
  // Only the create error carries its label, the path, into the title; the others send it with the
  // event alone.
  switch (failure) {
    case kErrorDiskFull:
      throw new BootstrapperException_T<kErrorDiskFull>();
    case kErrorFileCreate:
      throw new BootstrapperExceptionStr_T<kErrorFileCreate>(label);
    case kErrorFileWrite:
      throw new BootstrapperException_T<kErrorFileWrite>();
    default:
      throw new BootstrapperException_T<kErrorFileOpen>();
  }
}

// Gives up at the first problem. The threaded pass hands in null for `failure`, so reasons are
// reported by the retry alone. The label is the entry for an open failure, the size for a full
// disk and the path for the rest.
bool Extractor::WriteFile(const std::string& entry, int* failure, std::string* label) {
  if (m_log) m_log->logFormatReport("Extract File %s.", entry.c_str());
  const auto fail = [&](int code, std::string text) {
    if (failure) *failure = code;
    if (label) *label = std::move(text);
    return false;
  };
  const std::string location = ConvertToTempLocation(entry);
  void* loaded = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(m_archive, entry.c_str(), &loaded, &size, 0, 0)) return fail(kErrorFileOpen, entry);
  // Owns the loaded data from here on, so each early return below unloads it.
  const DataPtr data(loaded);

  // A failed query says nothing about the space: only a known shortage
  // stops the extraction.
  std::string folder, fileName;
  SplitPaths(location, folder, fileName);
  int64_t freeBytes = 0;
  // The sign is tested before the cast, as a negative value would turn into a huge one. With
  // 1,000,000 bytes free, a file of 1,500,000 fails with the label "1500000"; an exact fit passes.
  if (Tarnwick::File::GetFreeSpace(folder.c_str(), freeBytes) && freeBytes >= 0 &&
      static_cast<uint64_t>(freeBytes) < size)
    return fail(kErrorDiskFull, std::to_string(size));

  HSFILERecord* created = nullptr;
  if (!SFileCreateFile(0, location.c_str(), size, K::kCreateReplace | K::kCreateOnDisk, &created) || !created)
    return fail(kErrorFileCreate, location);
  FilePtr file(created);
  // An empty file needs no write; creating it was enough.
  if (size > 0 && !SFileWriteFile(file.get(), data.get(), size)) return fail(kErrorFileWrite, location);
  file.reset();
  // Tests the entry, not the location: for a top-level "Contents" the location holds
  // "Contents.temp" and would not match.
  if (IsBundleProgram(entry)) chmod(location.c_str(), 0755);
  return true;
}

void Extractor::CreateFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A failed creation is fine if the folder is there anyway.
  if (Tarnwick::File::CreateDirectory(path.c_str(), true) || Tarnwick::File::IsDirectory(path.c_str())) return;
  Event(kErrorDirCreate, path);
  throw new BootstrapperExceptionStr_T<kErrorDirCreate>(path);
}

// ---- The swap ------------------------------------------------------------------

std::vector<std::string> Extractor::TopLevelEntries() const {
  // Listed first and changed afterwards: a folder renamed during its own
  // listing may be listed twice or not at all.
  std::vector<std::string> names;
  Tarnwick::File::ProcessDirFast(
      m_baseFolder.c_str(), &names,
      [](const Tarnwick::File::ProcessDirParms& parms) {
        static_cast<std::vector<std::string>*>(parms.context)->emplace_back(parms.name);
        return true;
      },
      true);
  return names;
}

// Swaps in three passes. With "Game.app" and "Game.app.temp" present, the old one becomes
// "Game.app.trash", the new one becomes "Game.app", and the trash is deleted. Old entries are not
// deleted until every new one is placed, so a swap cut short leaves ".trash" entries for
// ClearLeftovers to bring back.
void Extractor::RenameTemporaryFiles() {
  const std::vector<std::string> names = TopLevelEntries();
  for (const std::string& name : names) {
    if (EndsWith(name, kTemp) || EndsWith(name, kTrash)) continue;
    const std::string path = m_baseFolder + "/" + name;
    // An entry with no replacement waiting is left untouched.
    if (!Exists(path + kTemp)) continue;
    if (!Tarnwick::File::Move(path.c_str(), (path + kTrash).c_str())) {
      Event("Rename Conflicting Files Failure", m_baseFolder);
      throw new BootstrapperExceptionStr_T<kErrorIO>("Failed to rename conflicting files or folders..");
    }
  }
  // The first listing still serves, because the pass above renamed no ".temp" entry.
  for (const std::string& name : names) {
    if (!EndsWith(name, kTemp)) continue;
    const std::string path = m_baseFolder + "/" + name;
    const std::string placed = path.substr(0, path.size() - std::strlen(kTemp));
    if (!Tarnwick::File::Move(path.c_str(), placed.c_str())) {
      Event("Rename Temp Files Failure", m_baseFolder);
      throw new BootstrapperExceptionStr_T<kErrorIO>("Failed to rename temporary files or folders..");
    }
  }
  // Listed afresh, as the ".trash" names did not exist at the first listing. A failed deletion is
  // not an error here; ClearLeftovers deals with the entry at the next extraction.
  for (const std::string& name : TopLevelEntries()) {
    if (EndsWith(name, kTrash)) DeleteEntry(m_baseFolder + "/" + name);
  }
}

// The ".temp" entries go first, as they may be incomplete. A ".trash" entry whose original name is
// taken again has been replaced, so it is deleted.
void Extractor::ClearLeftovers() {
  DeleteTemporaryFiles();
  for (const std::string& name : TopLevelEntries()) {
    if (!EndsWith(name, kTrash)) continue;
    const std::string path = m_baseFolder + "/" + name;
    const std::string original = path.substr(0, path.size() - std::strlen(kTrash));
    // A swap cut short after it set the original aside: the original comes
    // back, as its replacement was never put in place.
    if (!Exists(original) && Tarnwick::File::Move(path.c_str(), original.c_str())) continue;
    DeleteEntry(path);
  }
}

void Extractor::DeleteTemporaryFiles() {
  for (const std::string& name : TopLevelEntries()) {
    if (EndsWith(name, kTemp)) DeleteEntry(m_baseFolder + "/" + name);
  }
}

// ---- Verification ----------------------------------------------------------------

bool Extractor::VerifyArchiveSubPath(const std::string& subPath) {
  OpenEnumerator open(*this);
  if (!OpenEnumeratorSubpath(subPath, open)) return false;
  return VerifyFiles(open);
}

bool Extractor::VerifyFiles(OpenEnumerator& open) {
  struct Entry {
    std::string name;
    bool folder;
  };
  // The names are collected on this thread before any checking starts, so the enumerator is not
  // shared between threads.
  std::vector<Entry> entries;
  char entry[kEntryNameSize];
  for (;;) {
    // An interrupted check has not shown the copy to be good.
    if (QuitRequested()) return false;
    const int kind = SFileEnumerateArchive(open.enumerator, entry, sizeof entry);
    if (kind == K::kEnumEnd) break;
    if (kind != K::kEnumFile && kind != K::kEnumDirectory) {
      if (m_log) m_log->logReport("Error while enumerating archive.");
      return false;
    }
    std::string name;
    if (!SafeEntryName(entry, name)) {
      Event("Verify File failure", entry);
      return false;
    }
    entries.push_back({std::move(name), kind == K::kEnumDirectory});
  }
  // Without this, a sub-path the archive lacks would list nothing and pass as verified.
  if (entries.empty()) return false;
  // The files are read and hashed by a few threads; the first entry that
  // differs, in archive order, is the one reported, so once one differs
  // nothing after it needs looking at.
  const std::unique_ptr<std::atomic<bool>[]> good(new std::atomic<bool>[entries.size()]());
  // The lowest index known to differ; the number of entries stands for none so far.
  std::atomic<size_t> firstBad{entries.size()};
  ForEachInParallel(
      entries.size(),
      [&](size_t i) {
        // If entry 7 has failed, entry 9 gives up, but entry 3 goes on, since it could still be
        // the earlier failure.
        const auto beyondFailure = [&firstBad, i] { return firstBad.load() < i; };
        if (beyondFailure()) return;
        good[i] = entries[i].folder ? Tarnwick::File::IsDirectory((m_baseFolder + "/" + entries[i].name).c_str())
                                    : VerifyFileFromArchive(entries[i].name, beyondFailure);
        if (good[i]) return;
        // Lowers firstBad and never raises it. A failed exchange reloads `bad`, so the loop ends
        // once this index is stored or a lower one is already there.
        for (size_t bad = firstBad.load(); i < bad && !firstBad.compare_exchange_weak(bad, i);) {
        }
      },
      [this] { return QuitRequested(); });
  // Must come before the report: after a quit, entries nobody looked at are still marked false and
  // would be reported as differing.
  if (QuitRequested()) return false;
  // Entries before firstBad were all checked to the end, so the first false flag is a real
  // difference and not a check given up.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (good[i]) continue;
    Event(entries[i].folder ? "No Directory Found" : "Verify File failure", entries[i].name);
    return false;
  }
  return true;
}

// Compares the file on disk with the size and MD5 recorded in the archive, without reading the
// archived contents. A check given up through `abandon` also returns false; VerifyFiles abandons
// only entries after a known failure, so the reported one does not change.
bool Extractor::VerifyFileFromArchive(const std::string& entry, const std::function<bool()>& abandon) {
  HSFILERecord* opened = nullptr;
  if (SFileOpenFileEx(m_archive, entry.c_str(), 0, &opened) == 0 || !opened) return false;
  const FilePtr archived(opened);
  const int64_t archivedSize = SFileGetFileSize(archived.get());
  Tarnwick::Util::Digest<16> recorded;
  if (archivedSize < 0 || archivedSize > 0xFFFFFFFFll || !SFileGetFileMD5(archived.get(), &recorded)) return false;

  // A file of another size differs without its digest.
  const std::string path = m_baseFolder + "/" + entry;
  struct stat info;
  // stat follows links, so a link to a regular file of the right size is accepted here and judged
  // by its contents.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != archivedSize) return false;
  // Cleared so that the test below sees the result of the second opening; the first handle already
  // belongs to `archived`.
  opened = nullptr;
  if (SFileOpenFileEx(0, path.c_str(), K::kFileByPath, &opened) == 0 || !opened) return false;
  const FilePtr file(opened);
  Tarnwick::Util::MD5 md5;
  md5.Prepare();
  const std::unique_ptr<uint8_t[]> piece(new uint8_t[kVerifyPiece]);
  int64_t size = 0;
  for (;;) {
    // Asked once per piece, so a large file is given up soon after an earlier entry fails.
    if (abandon && abandon()) return false;
    uint32_t read = 0;
    if (!SFileReadFile(file.get(), piece.get(), kVerifyPiece, &read)) return false;
    md5.Process(piece.get(), read);
    size += read;
    // A piece that is not full marks the end: 2,500,000 bytes come as two pieces of 1,048,576 and
    // one of 402,848.
    if (read < kVerifyPiece) break;
  }
  Tarnwick::Util::Digest<16> digest;
  md5.Finish(digest);
  // The bytes read are counted again because the file may have changed since stat.
  return size == archivedSize && digest == recorded;
}

// ---- Loading ---------------------------------------------------------------------

namespace KarvelHelper {

// Meant for text: the copy ends at the first NUL, so anything after it is lost. On failure `text`
// keeps its old value.
bool LoadFile(uint64_t archive, const char* name, std::string& text) {
  void* loaded = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name, &loaded, &size, 1, 0)) return false;
  const DataPtr data(loaded);
  text.assign(static_cast<const char*>(data.get()));
  return true;
}

}  // namespace KarvelHelper

}  // namespace Bootstrapper
