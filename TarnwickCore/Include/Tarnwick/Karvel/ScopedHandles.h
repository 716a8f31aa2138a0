// Tarnwick::Karvel::ScopedArchive and ScopedFile — an archive handle and an
// open file of the engine that close themselves at the end of their scope.
//
// The flat interface hands out archives as 64-bit handles, closed with
// `SFileCloseArchive`, and open files as heap `HSFILERecord`s, closed with
// `SFileCloseFile`. A scoped handle owns one of them: it closes it when it
// goes out of scope, when it is given another, or on `Close`, which also
// says whether the close succeeded (for an archive in a writing phase the
// close is the commit). Moving passes the ownership on; `Release` gives it
// up without closing.
//
// `out()` hands the open functions the place for their result, closing what
// the handle held before:
//   ScopedFile file;
//   if (SFileOpenFileEx(archive, "readme.txt", 0, file.out()) == kOpenedInArchive) ...
//
// A scoped handle is used by one thread at a time.
#pragma once

#include "Tarnwick/Karvel/SFile.h"

#include <cstdint>
#include <utility>

namespace Tarnwick::Karvel {

class ScopedArchive {
 public:
  ScopedArchive() = default;
  explicit ScopedArchive(uint64_t archive) : m_archive(archive) {}
  ~ScopedArchive() { Close(); }
  ScopedArchive(ScopedArchive&& other) noexcept : m_archive(other.Release()) {}
  ScopedArchive& operator=(ScopedArchive&& other) noexcept {
    if (this != &other) {
      Close();
      m_archive = other.Release();
    }
    return *this;
  }
  ScopedArchive(const ScopedArchive&) = delete;
  ScopedArchive& operator=(const ScopedArchive&) = delete;

  uint64_t get() const { return m_archive; }
  explicit operator bool() const { return m_archive != 0; }
  // Closes the archive held, then the place for an open's handle.
  uint64_t* out() {
    Close();
    return &m_archive;
  }
  // Closes the archive (a changed one commits); true when nothing was held
  // or the close succeeded.
  bool Close() { return m_archive == 0 || SFileCloseArchive(std::exchange(m_archive, 0)); }
  // Gives the handle up without closing it.
  uint64_t Release() { return std::exchange(m_archive, 0); }

 private:
  uint64_t m_archive = 0;
};

class ScopedFile {
 public:
  ScopedFile() = default;
  explicit ScopedFile(HSFILERecord* file) : m_file(file) {}
  ~ScopedFile() { Close(); }
  ScopedFile(ScopedFile&& other) noexcept : m_file(other.Release()) {}
  ScopedFile& operator=(ScopedFile&& other) noexcept {
    if (this != &other) {
      Close();
      m_file = other.Release();
    }
    return *this;
  }
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;

  HSFILERecord* get() const { return m_file; }
  HSFILERecord* operator->() const { return m_file; }
  explicit operator bool() const { return m_file != nullptr; }
  // Closes the file held, then the place for an open's file.
  HSFILERecord** out() {
    Close();
    return &m_file;
  }
  // Closes the file; true.
  bool Close() { return !m_file || SFileCloseFile(std::exchange(m_file, nullptr)); }
  // Gives the file up without closing it.
  HSFILERecord* Release() { return std::exchange(m_file, nullptr); }

 private:
  HSFILERecord* m_file = nullptr;
};

}  // namespace Tarnwick::Karvel
