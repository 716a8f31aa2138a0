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

#include <deque>
#include <string_view>
#include <unordered_set>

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

  // The next directory of the name to return, or "" when its directories
  // have all been returned.
  Tarnwick::string SynthesizeDirectories(const char* name);
  void RestartDirectories();

  bool m_listLoaded = false;
  size_t m_position = 0;
  struct TextHash {
    size_t operator()(const Tarnwick::string& text) const { return std::hash<std::string_view>()(text); }
  };
  // The directories returned so far and the root, case-folded.
  std::unordered_set<Tarnwick::string, TextHash, std::equal_to<Tarnwick::string>, Memory::AllocSTL<Tarnwick::string>>
      m_directories;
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
