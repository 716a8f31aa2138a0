// The fixture checker on arbitrary files: tests hand it damaged archives on
// purpose, so it must report, never crash, read out of bounds or allocate
// without limit. Seeds are archives of every header version and stored form.
#include "Karvel/Fixtures/ArchiveFixture.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const KarvelFixtures::Bytes file(data, data + size);
  const KarvelFixtures::CheckedArchive first = KarvelFixtures::Check(file);
  for (const KarvelFixtures::CheckedFile& f : first.files) first.Find(f.name, f.hash.locale, f.hash.platform);
  KarvelFixtures::Check(file, {.takeLast = true});
  return 0;
}
