// System_SFile — an archive's list of names: the "(listfile)" internal file
// as the engine holds it, the line splitter, the parser that walks its names,
// and the pairing of names with block indices that enumeration uses.
//
// The hash tables keep only hashes, so an archive that wants its names known
// carries them in "(listfile)": names separated by line ends, every CR and
// every LF ending a name, a CR or LF followed directly by an LF counting as
// one line end. Text after the last line end is not a name.
//
// Memory. A `Listfile` owns a chain of arenas, each a zero-filled block of
// text; its names point into them and end at a NUL that is either a line end
// replaced by the splitter or the arena's zero fill. Names stay valid until
// the list file is destroyed or re-initialised from text. The record's
// list-file entries point at these names (and at the static names of the
// internal files), so they never outlive the record's `Listfile`.
#pragma once

#include "Packages/Karvel/Archive/ArchiveRecord.h"

#include <cstdint>
#include <memory>

namespace System_SFile {

// The internal files of an archive, in the order the list-file entries are
// built with.
inline constexpr const char* kListfileName = "(listfile)";
inline constexpr const char* kAttributesName = "(attributes)";
inline constexpr const char* kSignatureName = "(signature)";
inline constexpr const char* kPatchMetadataName = "(patch_metadata)";

struct Listfile {
  // One block of name text: zero-filled at creation, names copied to the
  // start of its free part.
  struct Arena {
    // Text from Tarnwick::Memory::Allocate.
    struct FreeText {
      void operator()(char* text) const;
    };
    std::unique_ptr<char[], FreeText> text;
    uint32_t size = 0;
    uint32_t freeBytes = 0;
    std::unique_ptr<Arena> next;

    // A zero-filled arena of `size` bytes, all free; null when the heap
    // cannot hold it.
    static std::unique_ptr<Arena> Create(uint32_t size);
    // Copies a name of `length` bytes into the free part when more than
    // length + 1 bytes are free (the copy keeps a zero byte behind it);
    // returns the copy, or null when it does not fit.
    char* Add(const char* name, uint32_t length);
  };

  Vector<const char*> names;
  std::unique_ptr<Arena> arenas;  // the first arena of the chain

  Listfile() = default;
  ~Listfile();
  Listfile(const Listfile&) = delete;
  Listfile& operator=(const Listfile&) = delete;

  // Replaces the contents with a copy of `size` bytes of text split into
  // names; false (and the list empty) when the copy cannot be had.
  bool Init(const char* text, int64_t size);
  // Adds the names of the archive's own "(listfile)" (a file found on disk
  // or in another archive does not count). True when it was read. A list
  // recorded longer than a full-length name per block entry is not read.
  bool Init(uint64_t archive);
  // Copies a name created in the archive into the first arena with room
  // for it (a new arena when none has) and appends the copy to `names`;
  // returns the copy, null when it cannot be had.
  const char* Add(const char* name);

  // Frees the arena chain, one arena after the other.
  void DropArenas();
};

// A new empty list file owned the way the record holds it.
Owned<Listfile> NewListfile();

// The line splitter: replaces each line end in `text` by NUL bytes and
// appends a pointer to every name it ends to `names`. Nothing when `size` is
// not above 0.
void ParseListfileLines(Vector<const char*>& names, char* text, int64_t size);

// Walks a list file's names, then the internal files it did not name, in
// the order "(signature)", "(listfile)", "(attributes)".
class ListFileParser {
 public:
  static constexpr const char* k_specialFiles[3] = {kSignatureName, kListfileName, kAttributesName};

  explicit ListFileParser(const Listfile* listfile) : m_listfile(listfile) {}

  // Advances to the next name; true when there is none.
  bool EndOfFile();
  // The current name (valid after `EndOfFile` returned false).
  const char* GetNextFile() const { return m_current; }
  // Whether the current name is one of the internal files above.
  bool IsSpecialFile() const { return m_isSpecial; }
  // Back to the first name; internal files already yielded stay yielded.
  void Reset() { m_cursor = 0; }

 private:
  const Listfile* m_listfile;
  size_t m_cursor = 0;
  const char* m_current = nullptr;
  bool m_isSpecial = false;
  bool m_pending[3] = {true, true, true};
};

// The order of list-file entries: by name without regard to ASCII case (a
// null name first), equal names by block index.
bool operator<(const ListfileEntry& a, const ListfileEntry& b);

}  // namespace System_SFile
