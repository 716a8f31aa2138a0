// Lays out the archives that `scripts/run` shows the kvl tool on, written
// through the engine's public interface:
//   demo.kvl     a small setup-like archive: plain, zlib- and bzip2-sectored,
//                sector-checksummed and single-unit files in folders, with a
//                list file and attributes
//   hostile.kvl  an archive whose names try to leave the folder they are
//                extracted to, beside one harmless file
// Usage: kvl_demo_archives <folder>
#include "Tarnwick/Karvel/Compression.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace Tarnwick::Karvel;

std::string Repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::to_string(i + 1) + ". " + line + "\n";
  return out;
}

struct DemoFile {
  std::string name;
  std::string data;
  uint32_t flags;  // kStore... flags
  uint8_t coding = kTypeZlib;
};

// Writes the archive `name` in `folder` with the files in their order; a
// file that exists already is replaced by a new archive.
bool Write(const std::string& folder, const char* name, const std::vector<DemoFile>& files) {
  const std::string path = folder + "/" + name;
  std::remove(path.c_str());
  ScopedArchive archive;
  bool ok = SFileCreateArchive(path.c_str(), 1, 0, archive.out(), nullptr);
  for (size_t i = 0; ok && i < files.size(); ++i) {
    const DemoFile& f = files[i];
    const CompressionAlgorithm coding{f.coding, 0};
    SFileSetArchiveCompressionAlgorithms(archive.get(), 1, &coding);
    ScopedFile file;
    const auto size = static_cast<uint32_t>(f.data.size());
    ok = SFileCreateFile(archive.get(), f.name.c_str(), size, f.flags, file.out()) &&
         SFileWriteFile(file.get(), f.data.data(), size) && file.Close();
  }
  ok = archive.Close() && ok;  // the close commits
  if (!ok) std::fprintf(stderr, "kvl_demo_archives: cannot write %s (error %d)\n", path.c_str(), SFileGetLastError());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvl_demo_archives <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];

  std::string table(40000, '\0');
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<char>((i * i) >> 5);
  const std::vector<DemoFile> demo = {
      {"readme.txt", "Emberfall setup demonstration archive.\nEvery file here is read back by kvl.\n", 0},
      {"docs\\guide.txt", Repeat("Choose a folder, then press Install.", 400), kStoreCompressed | kStoreSectorChecksums},
      {"docs\\license.txt", Repeat("Permission is granted to run this demonstration.", 50),
       kStoreCompressed | kStoreSingleUnit},
      {"data\\table.bin", table, kStoreCompressed | kStoreSectorChecksums, kTypeBzip2},
      {"Agent.app\\Contents\\Info.plist",
       "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleName</key>"
       "<string>Agent</string></dict></plist>\n",
       kStoreCompressed},
  };
  const std::vector<DemoFile> hostile = {
      {"harmless.txt", "This file may be extracted.\n", 0},
      {"..\\escaped.txt", "This file must never leave its folder.\n", 0},
      {"/tmp/kvl-absolute.txt", "Nor this one.\n", 0},
      {"nested\\\\empty-part.txt", "Nor this one.\n", 0},
  };
  return Write(folder, "demo.kvl", demo) && Write(folder, "hostile.kvl", hostile) ? 0 : 1;
}
