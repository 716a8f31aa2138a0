// Tarnwick::Karvel::Enumerator — one open enumeration of the names below a
// sub-path of an archive, one name per `Enumerate` call.
//
// Three kinds. `KVLEnumerator` walks an archive's list-file entries (sorted
// by name without regard to case); `KVLEnumeratorBlockOrder` the same names
// in the order of their block entries, which keeps reads of a streamed
// archive sequential; `OnDiskEnumerator` walks the directory behind a
// directory-backed archive. Archives store no directories: the archive
// enumerators make them up from the file names, each returned once, from
// the top down, before the first name below it.
//
// Lifetime: an enumerator holds one internal reference on its archive
// record, and an archive enumerator one acquisition of the record's
// list-file entries, until it is deleted; the archive may be closed
// meanwhile. One thread uses an enumerator at a time. Once it has ended
// (0, 1 or 6) every later call returns 0 or 1.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/String.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace Tarnwick::Karvel {

class Enumerator {
 public:
  // Takes the archive's record with a reference (none when the handle names
  // no archive) and stores the sub-path in backslash form.
  Enumerator(uint64_t archive, const char* subPath, uint32_t flags);
  virtual ~Enumerator();
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  virtual bool Initialize() = 0;
  // The next name into the buffer: an EnumerateResult.
  virtual int Enumerate(char* buffer, unsigned long size) = 0;
  // Starts again below another sub-path; false when this kind cannot.
  virtual bool Reset(const char* subPath);
  // The sub-path in backslash form, ending in one backslash when not empty.
  void SetSubpath(const char* subPath);

  System_SFile::ARCHIVEREC* record() const { return m_record; }

 protected:
  System_SFile::ARCHIVEREC* m_record;
  uint32_t m_flags;
  Tarnwick::string m_subPath;
};

// An archive's names from its list-file entries.
class KVLEnumerator : public Enumerator {
 public:
  KVLEnumerator(uint64_t archive, const char* subPath, uint32_t flags);
  ~KVLEnumerator() override;

  bool Initialize() override;
  int Enumerate(char* buffer, unsigned long size) override;
  bool Reset(const char* subPath) override;

 protected:
  // The names walked, in order, and the lookup flags that tell a delete
  // marker from a file.
  virtual size_t NameCount() const;
  virtual System_SFile::ListfileEntry NameAt(size_t index) const;
  virtual uint32_t LookupFlags() const { return kFileAnyArchive; }

  // The next directory of the name at the current position to return (its
  // path from the archive's root), or "" when its directories have all been
  // returned. Each call goes on where the previous one for the same name
  // stopped, so a name costs time in proportion to its length however deep
  // it lies.
  Tarnwick::string SynthesizeDirectories(const char* name);
  void RestartDirectories();

  bool m_listLoaded = false;
  size_t m_position = 0;

  // The directories returned so far, as a tree below the enumeration's
  // root, one node per directory keyed by its name without regard to ASCII
  // case (names are compared that way).
  struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const;
  };
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct Directory {
    std::unordered_map<Tarnwick::string, std::unique_ptr<Directory>, FoldedHash, FoldedEqual,
                       Memory::AllocSTL<std::pair<const Tarnwick::string, std::unique_ptr<Directory>>>>
        below;
  };
  Directory m_root;
  // Where the walk of the name at `m_splitPosition` stands: the directory
  // reached and the offset in the name of the next component.
  size_t m_splitPosition = SIZE_MAX;
  Directory* m_splitDirectory = nullptr;
  size_t m_splitOffset = 0;
};

// The same names in block-table order.
class KVLEnumeratorBlockOrder : public KVLEnumerator {
 public:
  using KVLEnumerator::KVLEnumerator;

  bool Initialize() override;

 protected:
  size_t NameCount() const override { return m_byBlock.size(); }
  System_SFile::ListfileEntry NameAt(size_t index) const override { return m_byBlock[index]; }
  // Every name of the list counts as a file: a closed or disabled archive
  // shows no delete markers.
  uint32_t LookupFlags() const override { return 0; }

 private:
  System_SFile::Vector<System_SFile::ListfileEntry> m_byBlock;
};

// The files and directories below a directory-backed archive's directory.
class OnDiskEnumerator : public Enumerator {
 public:
  using Enumerator::Enumerator;

  bool Initialize() override;
  int Enumerate(char* buffer, unsigned long size) override;

 private:
  using PathQueue = std::deque<Tarnwick::string, Memory::AllocSTL<Tarnwick::string>>;

  // Walks one directory level, queueing full paths in universal form. With
  // `grew`, set when the directory queue was not empty before and the walk
  // added directories.
  bool DoGlob(const char* path, bool* grew);
  static bool DoGlobCallback(const File::ProcessDirParms& parms);
  void CancelParse();
  // Copies the part of a full path below the sub-path into the buffer in
  // backslash form; false when it does not fit.
  bool CopyBelow(const Tarnwick::string& path, char* buffer, unsigned long size) const;

  PathQueue m_files;
  PathQueue m_directories;
};

}  // namespace Tarnwick::Karvel
