// "(attributes)": per-file CRCs, file times, MD5s and delta flags in arrays
// parallel to the block table, read into the block entries when the tables
// are loaded.
//
// Layout, little-endian, with m the block count: version (u32, not checked),
// flags (u32: 1 CRCs, 2 times, 4 MD5s, 8 delta bits; other bits allowed),
// then the arrays the flags name in that order: 4m, 8m and 16m bytes, and
// the delta bits of entries 0 to m - 2, most significant bit first, in
// (m + 6) / 8 bytes. The whole file is checked against the flags before any
// value is stored, so a malformed file leaves every entry's attributes zero.
#include "Packages/Karvel/Files/FileAccess.h"

#include "Packages/Karvel/Tables/ListFile.h"

#include <cstring>

namespace System_SFile {

namespace {

uint32_t U32At(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t U64At(const uint8_t* p) { return U32At(p) | static_cast<uint64_t>(U32At(p + 4)) << 32; }

constexpr uint32_t kAttrCrc = 1, kAttrTime = 2, kAttrMD5 = 4, kAttrDelta = 8;
constexpr uint32_t kAttrKnown = kAttrCrc | kAttrTime | kAttrMD5 | kAttrDelta;

}  // namespace

bool ARCHIVEREC::ReadAdditionalAttributes(bool localRequired) {
  HSFILERecord* file = nullptr;
  const int opened = SFileOpenFileEx(handle, kAttributesName, Tarnwick::Util::Digest<16>::k_invalid,
                                     Tarnwick::Karvel::kFileAnyArchive, &file, nullptr, -1);
  if (opened != Tarnwick::Karvel::kOpenedInArchive) {
    SFileCloseFile(file);
    if (opened != Tarnwick::Karvel::kOpenFailed) return true;  // not a file of this archive
    const int found = GetFileBlockEntry(handle, kAttributesName, Tarnwick::Util::Digest<16>::k_invalid,
                                        Tarnwick::Karvel::kFileAnyArchive, nullptr, nullptr, nullptr, nullptr, -1);
    return found == Tarnwick::Karvel::kFileNotFound || found == Tarnwick::Karvel::kFileDeleted;
  }

  const uint64_t m = LoadedBlockCount(this);
  const int64_t size = file->GetFileSize();
  LoadedBytes bytes;
  const bool readable = size >= 8 && static_cast<uint64_t>(size) <= 512 * m + 8 &&
                        (!localRequired || SFileFileIsLocal(file, false) == 1) && LoadOpenFile(file, 0, bytes);
  SFileCloseFile(file);
  if (!readable) return false;

  const auto* data = static_cast<const uint8_t*>(bytes.data);
  const uint32_t flags = U32At(data + 4);
  const uint64_t body = bytes.size - 8;
  attributeFlags = flags & kAttrKnown;

  uint64_t expected = ((flags & kAttrCrc) ? 4 * m : 0) + ((flags & kAttrTime) ? 8 * m : 0) +
                      ((flags & kAttrMD5) ? 16 * m : 0);
  if (flags & kAttrDelta) {
    // The delta part is either the bit array or, accepted by the size check
    // alone, four bytes per entry; both are read as bits.
    const uint64_t bits = (m + 6) / 8;
    expected += body == expected + bits ? bits : 4 * m;
  }
  if (expected > body || ((flags & ~kAttrKnown) == 0 && expected != body)) return false;

  const uint8_t* at = data + 8;
  const auto count = static_cast<uint32_t>(m);
  if (flags & kAttrCrc) {
    for (uint32_t i = 0; i < count; ++i, at += 4) SetCrc(i, U32At(at));
  }
  if (flags & kAttrTime) {
    for (uint32_t i = 0; i < count; ++i, at += 8) SetTimestamp(i, U64At(at));
  }
  if (flags & kAttrMD5) {
    for (uint32_t i = 0; i < count; ++i, at += 16) {
      Tarnwick::Util::Digest<16> md5;
      std::memcpy(md5.bytes, at, 16);
      SetMD5(i, md5);
    }
  }
  if ((flags & kAttrDelta) && count > 1) {
    for (uint32_t i = 0; i + 1 < count; ++i) SetIsDelta(i, (at[i / 8] & (0x80u >> (i % 8))) != 0);
  }
  for (uint32_t i = 0; i < count; ++i) SetMD5Check(i, false);
  return true;
}

}  // namespace System_SFile
