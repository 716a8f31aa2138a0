// Lays out the archives that `scripts/run` shows the kvl tool on, with the
// test fixtures' archive builder (the engine writes no archives yet):
//   demo.kvl     a small setup-like archive: plain, zlib- and bzip2-sectored,
//                single-unit and encrypted files in folders, with a list file
//                and attributes
//   hostile.kvl  an archive whose names try to leave the folder they are
//                extracted to, beside one harmless file
// Usage: kvl_demo_archives <folder>
#include "Karvel/Fixtures/ArchiveFixture.h"

#include <cstdio>
#include <string>

namespace {

using namespace KarvelFixtures;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Repeat(const std::string& line, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += std::to_string(i + 1) + ". " + line + "\n";
  return out;
}

FileRecipe File(std::string name, Bytes data, uint32_t flags) {
  return {.name = std::move(name), .data = std::move(data), .flags = flags};
}

bool Write(const std::string& folder, const char* name, const ArchiveRecipe& recipe) {
  const std::string path = folder + "/" + name;
  if (WriteFileBytes(path, Build(recipe).bytes)) return true;
  std::fprintf(stderr, "kvl_demo_archives: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvl_demo_archives <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];

  ArchiveRecipe demo;
  demo.version = 1;
  Bytes table(40000);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>((i * i) >> 5);
  StoreOptions bzip2;
  bzip2.compression = {{Tarnwick::Karvel::kTypeBzip2, 0}};
  demo.files = {
      File("readme.txt", Text("Emberfall setup demonstration archive.\nEvery file here is read back by kvl.\n"),
           kFlagExists),
      File("docs\\guide.txt", Text(Repeat("Choose a folder, then press Install.", 400)),
           kFlagExists | kFlagCompressed | kFlagSectorChecksums),
      File("docs\\license.txt", Text(Repeat("Permission is granted to run this demonstration.", 50)),
           kFlagExists | kFlagCompressed | kFlagSingleUnit),
      File("data\\table.bin", table, kFlagExists | kFlagCompressed | kFlagSectorChecksums),
      File("data\\secret.bin", Text(Repeat("sealed", 300)),
           kFlagExists | kFlagCompressed | kFlagEncrypted | kFlagAdjustedKey),
      File("Agent.app\\Contents\\Info.plist",
           Text("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleName</key>"
                "<string>Agent</string></dict></plist>\n"),
           kFlagExists | kFlagCompressed),
  };
  demo.files[3].store = bzip2;

  ArchiveRecipe hostile;
  hostile.files = {
      File("harmless.txt", Text("This file may be extracted.\n"), kFlagExists),
      File("..\\escaped.txt", Text("This file must never leave its folder.\n"), kFlagExists),
      File("/tmp/kvl-absolute.txt", Text("Nor this one.\n"), kFlagExists),
      File("nested\\\\empty-part.txt", Text("Nor this one.\n"), kFlagExists),
  };

  return Write(folder, "demo.kvl", demo) && Write(folder, "hostile.kvl", hostile) ? 0 : 1;
}
