// The list file: arenas of name text, the line splitter, the name parser,
// and the list-file entries that pair each listed name with its block index.
#include "Packages/Karvel/Tables/ListFile.h"

#include "Packages/Karvel/Archive/Diagnostics.h"
#include "Packages/Karvel/Cipher/Cipher.h"
#include "Packages/Karvel/Files/FileAccess.h"
#include "Packages/Karvel/Tables/ArchiveTables.h"
#include "Packages/Karvel/Tables/ExtendedTables.h"

#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Memory.h"
#include "Tarnwick/String.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace System_SFile {

// ---- Arenas -------------------------------------------------------------------

void Listfile::Arena::FreeText::operator()(char* text) const { Tarnwick::Memory::Free(text); }

std::unique_ptr<Listfile::Arena> Listfile::Arena::Create(uint32_t size) {
  std::unique_ptr<Arena> arena(new (std::nothrow) Arena());
  if (!arena) return nullptr;
  arena->text.reset(static_cast<char*>(Tarnwick::Memory::Allocate(size ? size : 1, Tarnwick::Memory::kZeroFill)));
  if (!arena->text) return nullptr;
  arena->size = size;
  arena->freeBytes = size;
  return arena;
}

char* Listfile::Arena::Add(const char* name, uint32_t length) {
  if (freeBytes <= length + 1ull) return nullptr;
  char* copy = text.get() + (size - freeBytes);
  std::memcpy(copy, name, length);
  freeBytes -= length + 1;  // the zero fill behind it is the terminator
  return copy;
}

void Listfile::DropArenas() {
  while (arenas) arenas = std::move(arenas->next);
}

Listfile::~Listfile() { DropArenas(); }

Owned<Listfile> NewListfile() {
  return Owned<Listfile>(Tarnwick::Memory::NewZerofill<Listfile>(),
                         ForeignDeleter<Listfile>{&Tarnwick::Memory::DeleteZerofill<Listfile>});
}

// ---- Filling ------------------------------------------------------------------

bool Listfile::Init(const char* text, int64_t size) {
  names.clear();
  DropArenas();
  if (size < 0 || static_cast<uint64_t>(size) > UINT32_MAX) return false;
  arenas = Arena::Create(static_cast<uint32_t>(size));
  if (!arenas) return false;
  if (size > 0) std::memcpy(arenas->text.get(), text, static_cast<size_t>(size));
  arenas->freeBytes = 0;
  ParseListfileLines(names, arenas->text.get(), size);
  return true;
}

namespace {

// The longest list file worth reading: one name of at most a path's length
// and its line end for every block entry and internal file. A recorded size
// beyond that names no more files, only more memory to give it.
int64_t LargestListfile(uint64_t archive) {
  constexpr int64_t kLongestLine = 1024 + 2;
  ArchivePtr record(archive);
  return record ? (int64_t{LoadedBlockCount(record.get())} + 4) * kLongestLine : 0;
}

}  // namespace

bool Listfile::Init(uint64_t archive) {
  HSFILERecord* file = nullptr;
  const int opened = SFileOpenFileEx(archive, kListfileName, Tarnwick::Util::Digest<16>::k_invalid,
                                     Tarnwick::Karvel::kFileAnyArchive, &file, nullptr, -1);
  bool read = false;
  if (opened == Tarnwick::Karvel::kOpenedInArchive && file->GetFileSize() <= LargestListfile(archive)) {
    LoadedBytes bytes;
    if (LoadOpenFile(file, 0, bytes)) {
      // The loaded block becomes an arena of its own, ahead of the chain, so
      // names already listed keep pointing into theirs.
      std::unique_ptr<Arena> arena(new (std::nothrow) Arena());
      if (arena) {
        arena->size = bytes.size;
        arena->text.reset(static_cast<char*>(bytes.Release()));
        arena->next = std::move(arenas);
        arenas = std::move(arena);
        ParseListfileLines(names, arenas->text.get(), arenas->size);
        read = true;
      }
    }
  }
  SFileCloseFile(file);
  return read;
}

void ParseListfileLines(Vector<const char*>& names, char* text, int64_t size) {
  if (size <= 0) return;
  char* lineStart = text;
  int64_t index = 0;
  while (index < size) {
    const char c = text[index];
    if (c != '\r' && c != '\n') {
      ++index;
      continue;
    }
    text[index] = '\0';
    int64_t next = index + 1;
    if (next < size && text[next] == '\n') text[next++] = '\0';
    names.push_back(lineStart);
    lineStart = text + next;
    // The first byte of a line always belongs to it, even a CR or LF.
    index = next + 1;
  }
}

// ---- The parser -----------------------------------------------------------------

bool ListFileParser::EndOfFile() {
  if (m_listfile && m_cursor < m_listfile->names.size()) {
    m_current = m_listfile->names[m_cursor++];
    m_isSpecial = false;
    for (int i = 0; i < 3; ++i) {
      if (std::strcmp(m_current, k_specialFiles[i]) == 0) {
        m_isSpecial = true;
        m_pending[i] = false;
      }
    }
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (!m_pending[i]) continue;
    m_pending[i] = false;
    m_current = k_specialFiles[i];
    m_isSpecial = true;
    return false;
  }
  return true;
}

// ---- List-file entries ------------------------------------------------------------

bool operator<(const ListfileEntry& a, const ListfileEntry& b) {
  if (a.name != b.name) {
    if (!a.name) return true;
    if (!b.name) return false;
    if (const int order = strcasecmp(a.name, b.name); order != 0) return order < 0;
  }
  return a.blockIndex < b.blockIndex;
}

namespace {

// A hash entry in use, as the classic pairing sorts and marks it.
struct CollectedEntry {
  uint32_t nameCheckB;
  uint32_t nameCheckA;
  uint32_t language;  // locale and platform
  uint32_t hashIndex;
  uint32_t blockIndex;
  bool counted;
};

bool ByChecks(const CollectedEntry& a, const CollectedEntry& b) {
  if (a.nameCheckB != b.nameCheckB) return a.nameCheckB < b.nameCheckB;
  if (a.nameCheckA != b.nameCheckA) return a.nameCheckA < b.nameCheckA;
  if (a.language != b.language) return a.language < b.language;
  return a.hashIndex < b.hashIndex;
}

// Marks the collected entries of a name as counted, one per language and
// platform: a second entry of the name for the same ones can never be found
// by it, so it stays unnamed and `duplicated` is set. The block index of the
// first entry, or kNoBlockIndex when there is none.
uint32_t CountName(Vector<CollectedEntry>& collected, const char* name, size_t& remaining, bool& duplicated) {
  const CollectedEntry key{System_KVLEncrypt::Hash(name, System_KVLEncrypt::HashType::NameCheckB),
                           System_KVLEncrypt::Hash(name, System_KVLEncrypt::HashType::NameCheckA), 0, 0, 0, false};
  auto it = std::lower_bound(collected.begin(), collected.end(), key, ByChecks);
  duplicated = false;
  if (it == collected.end() || it->nameCheckB != key.nameCheckB || it->nameCheckA != key.nameCheckA) {
    return kNoBlockIndex;
  }
  const uint32_t blockIndex = it->blockIndex;
  for (auto first = it; it != collected.end() && it->nameCheckB == key.nameCheckB &&
                        it->nameCheckA == key.nameCheckA;
       ++it) {
    if (it != first && it[-1].language == it->language) {
      duplicated = true;
      continue;
    }
    if (!it->counted) {
      it->counted = true;
      --remaining;
    }
  }
  return blockIndex;
}

}  // namespace

void ARCHIVEREC::AcquireListfileUncompressedBlockHash() {
  listfileEntries.clear();
  Vector<CollectedEntry> collected;
  for (uint32_t i = 0; i < hashEntries.size(); ++i) {
    const HashEntry& entry = hashEntries[i];
    if (entry.blockIndex < kHashEntryDeleted) {
      collected.push_back({entry.nameCheckB, entry.nameCheckA, uint32_t{entry.locale} << 8 | entry.platform, i,
                           entry.blockIndex, false});
    }
  }
  size_t remaining = collected.size();
  std::sort(collected.begin(), collected.end(), ByChecks);

  bool duplicated = false;
  for (const char* internal : {kListfileName, kAttributesName, kSignatureName, kPatchMetadataName}) {
    if (CountName(collected, internal, remaining, duplicated) != kNoBlockIndex)
      listfileEntries.push_back({internal, kNoBlockIndex});
    if (duplicated) Diagnose("Archive \"%s\" has more than one entry for \"%s\"!\n", this->name, internal);
  }
  if (listfile) {
    for (const char* name : listfile->names) {
      const uint32_t blockIndex = CountName(collected, name, remaining, duplicated);
      if (blockIndex != kNoBlockIndex) {
        listfileEntries.push_back({name, blockIndex});
      } else {
        Diagnose("Listfile references unknown file \"%s\"!\n", name);
      }
      if (duplicated) Diagnose("Archive \"%s\" has more than one entry for \"%s\"!\n", this->name, name);
    }
  }
  std::sort(listfileEntries.begin(), listfileEntries.end());
  listfileEntriesComplete = remaining == 0;
  if (!listfileEntriesComplete) Diagnose("Archive \"%s\" has an incomplete listfile!\n", this->name);
}

void ARCHIVEREC::AcquireListfileCompressedBlockHash() {
  listfileEntries.clear();
  ListFileParser parser(listfile.get());
  while (!parser.EndOfFile()) {
    if (parser.IsSpecialFile()) continue;
    const char* name = parser.GetNextFile();
    listfileEntries.push_back({name, ExtendedTableLookup(this, name)});
  }
  listfileEntriesComplete = true;
}

}  // namespace System_SFile
