// Delta files laid out for tests from the format alone: a patch made by the
// tests' patch writer (Support/PatchWriter.h) behind the 28-byte metadata
// record, in a file recipe of the fixture builder whose block entry
// describes the patched file (its size, its MD5, the delta flag).
//
// Plain delta files store record and patch as they are; sectored ones store
// the record raw and the patch in sectors behind it, as the engine's writer
// lays them out.
#pragma once

#include "Karvel/Fixtures/ArchiveFixture.h"
#include "Support/PatchWriter.h"

#include "Tarnwick/Util/Digest.h"

#include <cstring>
#include <string>
#include <string_view>

namespace KarvelTest {

inline KarvelFixtures::Bytes AsBytes(std::string_view s) { return KarvelFixtures::Bytes(s.begin(), s.end()); }
inline std::string AsString(const KarvelFixtures::Bytes& b) { return std::string(b.begin(), b.end()); }

// The patch turning `source` into `dest`: bsdiff data behind the zero-run
// coding, in a chunked patch.
inline std::string MakePatch(std::string_view source, std::string_view dest) {
  return TestSupport::ChunkedPatch(source, dest, "BSD0", TestSupport::ZeroRunCode(TestSupport::BSDiffData(source, dest)));
}

// The metadata record of a patch: size 28, the marker, the patch's length
// and MD5.
inline std::string DeltaRecord(std::string_view patch) {
  std::string record(28, '\0');
  record[0] = 28;
  const uint32_t marker = 0x80000000, size = static_cast<uint32_t>(patch.size());
  std::memcpy(record.data() + 4, &marker, 4);
  std::memcpy(record.data() + 8, &size, 4);
  const Tarnwick::Util::Digest<16> md5 = TestSupport::MD5Of(patch);
  std::memcpy(record.data() + 12, md5.bytes, 16);
  return record;
}

// A delta file `name` whose patch turns `source` into `dest`. `patch`, when
// given, replaces the made one (a damaged or hostile patch); `record` the
// record made for it.
struct DeltaRecipe {
  std::string name;
  std::string source, dest;
  bool sectored = false;
  std::string patch{};   // empty: MakePatch(source, dest)
  std::string record{};  // empty: DeltaRecord(patch)
  uint64_t patchedSize = UINT64_MAX;  // the entry's file size; default dest's size
};

inline KarvelFixtures::FileRecipe DeltaFile(const DeltaRecipe& r) {
  using namespace KarvelFixtures;
  const std::string patch = r.patch.empty() ? MakePatch(r.source, r.dest) : r.patch;
  const std::string record = r.record.empty() ? DeltaRecord(patch) : r.record;
  const uint64_t patchedSize = r.patchedSize == UINT64_MAX ? r.dest.size() : r.patchedSize;
  FileRecipe file;
  file.name = r.name;
  file.md5 = TestSupport::MD5Of(r.dest);
  file.crc = 0;
  file.delta = true;
  if (r.sectored) {
    file.data = AsBytes(patch);
    file.flags = kFlagExists | kFlagCompressed | kFlagSectorChecksums | kFlagDelta;
    file.store.patchStored = [record](Bytes& stored) { stored.insert(stored.begin(), record.begin(), record.end()); };
  } else {
    file.data = AsBytes(record + patch);
    file.flags = kFlagExists | kFlagDelta;
  }
  file.patchBlock = [patchedSize](BlockEntry& entry) { entry.fileSize = patchedSize; };
  return file;
}

}  // namespace KarvelTest
