// The component readers: where each finds its component document and how it
// reads it, all of them read-only.
#include "Version/ComponentReaders.h"

#include "Version/ComponentDocument.h"
#include "Version/FileVersion.h"
#include "Version/MachSection.h"

#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace Version {

namespace {

// Component documents are small; a shader cache that names a larger one is
// not believed.
constexpr int64_t kMaxShaderCacheDocument = int64_t{16} << 20;

// Clears the calling thread's error stack when it goes out of scope: the
// archive reader's misses (no archive, no file in it) are not errors of
// anyone's.
struct ErrorStackClearer {
  ErrorStackClearer() = default;
  ErrorStackClearer(const ErrorStackClearer&) = delete;
  ErrorStackClearer& operator=(const ErrorStackClearer&) = delete;
  ~ErrorStackClearer() { Tarnwick::File::SetLastErrorStack(nullptr); }
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

struct RecordCloser {
  void operator()(Tarnwick::File::StreamRecord* record) const { Tarnwick::File::Close(record); }
};

}  // namespace

void JoinPath(Tarnwick::string& out, const Tarnwick::string& first, const Tarnwick::string& second) {
  char joined[Tarnwick::File::kPathBufferSize];
  Tarnwick::String::JoinPath(joined, sizeof joined, first.c_str(), second.c_str());
  out = joined;
}

bool SplitArchivePath(const Tarnwick::string& path, Tarnwick::string& archivePath, Tarnwick::string& innerPath) {
  if (path.empty()) return false;
  const size_t hash = path.find('#');
  if (hash == Tarnwick::string::npos) {
    archivePath = path;
    innerPath.clear();
  } else {
    archivePath = path.substr(0, hash);
    innerPath = path.substr(hash + 1);
  }
  return true;
}

Tarnwick::string ExtractTarnwickComponentXMLFromArchive(uint64_t archive, const char* name) {
  void* data = nullptr;
  uint32_t size = 0;
  if (!SFileLoadFile(archive, name, &data, &size, 1, 0) || !data) return {};
  // One zero byte follows the data, so the text ends at the first NUL.
  Tarnwick::string text(static_cast<const char*>(data));
  SFileUnloadFile(data);
  return text;
}

bool ComponentsOfWindowsBinary(const Tarnwick::string& /*location*/, std::vector<Component>& out) {
  out.clear();
  return false;
}

bool VersionWindowsBinaryWithoutTarnwickComponent(const Tarnwick::string& /*location*/, std::vector<Component>& out) {
  out.clear();
  return false;
}

bool ComponentsOfMacBundle(const Tarnwick::string& location, std::vector<Component>& out) {
  out.clear();
  char path[Tarnwick::File::kPathBufferSize + 1];
  Tarnwick::String::JoinPath(path, sizeof path, location.c_str(), "Contents");
  Tarnwick::String::JoinPath(path, sizeof path, path, "Resources");
  Tarnwick::String::JoinPath(path, sizeof path, path, kComponentFileName);
  Tarnwick::File::FileInfo info{};
  if (!Tarnwick::File::GetFileInfo(path, &info) || info.exists != Tarnwick::File::kIsFile ||
      info.size >= (int64_t{1} << 32))
    return false;
  void* data = nullptr;
  uint32_t size = 0;
  if (!Tarnwick::File::LoadFile(path, data, &size)) return false;
  const Tarnwick::string text(static_cast<const char*>(data), size);
  Tarnwick::File::UnloadFile(data);
  return ParseVersionXml(out, location, text);
}

bool VersionMacAppWithoutTarnwickComponent(const Tarnwick::string& location, std::vector<Component>& out) {
  out.clear();
  int32_t parts[4];
  if (!GetVersionDataMacOS(location.c_str(), parts)) return false;
  // Two editions of another game of the maker: the test edition's major
  // number is 0.
  out.emplace_back(FourCC(parts[0] != 0 ? "RoI" : "RoIT"), FourCC("Game"), location,
                   Tarnwick::string(Tarnwick::String::QuickFormat<16>("%d", parts[3])));
  return true;
}

bool ComponentsOfKVL(const Tarnwick::string& location, std::vector<Component>& out) {
  out.clear();
  const ErrorStackClearer clearer;
  Tarnwick::string archivePath, folder;
  if (!SplitArchivePath(location, archivePath, folder)) return false;
  Tarnwick::string inner;
  JoinPath(inner, folder, kComponentFileName);
  uint64_t archive = 0;
  if (!SFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) return false;
  const Tarnwick::string text = ExtractTarnwickComponentXMLFromArchive(archive, inner.c_str());
  SFileCloseArchive(archive);
  return ParseVersionXml(out, location, text);
}

bool ComponentsOfVantornetBundle(const Tarnwick::string& location, std::vector<Component>& out) {
  out.clear();
  const std::unique_ptr<FILE, FileCloser> file(std::fopen(location.c_str(), "rbe"));
  if (!file) return false;
  Tarnwick::string text;
  // Section names hold 16 characters: the section is "TARNWICKCOMPONEN".
  if (!ReadMachSection(text, file.get(), "__TEXT", "TARNWICKCOMPONENT")) return false;
  return ParseVersionXml(out, location, text);
}

bool ComponentsOfShaderCache(const Tarnwick::string& location, std::vector<Component>& out) {
  out.clear();
  Tarnwick::File::StreamRecord* opened = nullptr;
  if (!Tarnwick::File::Open(location.c_str(), Tarnwick::File::kOpenReadShared | Tarnwick::File::kOpenMustExist,
                            opened))
    return false;
  const std::unique_ptr<Tarnwick::File::StreamRecord, RecordCloser> record(opened);
  uint8_t head[4];
  Tarnwick::File::FileInfo info{};
  if (!Tarnwick::File::Read(record.get(), head, 4) || !Tarnwick::File::GetFileInfo(record.get(), &info)) return false;
  // The cache's first word, in the machine's (little-endian) order, is where
  // its component document begins; the document runs to the end of the file.
  const int64_t start =
      int64_t{head[0]} | (int64_t{head[1]} << 8) | (int64_t{head[2]} << 16) | (int64_t{head[3]} << 24);
  if (start > info.size || !Tarnwick::File::SetPos(record.get(), start, Tarnwick::File::kFromStart)) return false;
  const int64_t length = info.size - start;
  if (length > kMaxShaderCacheDocument) return false;
  Tarnwick::string text(static_cast<size_t>(length), '\0');
  if (length > 0 && !Tarnwick::File::Read(record.get(), text.data(), static_cast<int32_t>(length))) return false;
  return ParseVersionXml(out, location, text);
}

bool ComponentsOf(const Tarnwick::string& location, int32_t interpreter, std::vector<Component>& out) {
  switch (interpreter) {
    case kInterpreterWindowsBinary:
    case kInterpreterWindowsBinaryAlternate: return ComponentsOfWindowsBinary(location, out);
    case kInterpreterMacBundle:
    case kInterpreterMacBundleAlternate: return ComponentsOfMacBundle(location, out);
    case kInterpreterArchive: return ComponentsOfKVL(location, out);
    case kInterpreterExecutableSection: return ComponentsOfVantornetBundle(location, out);
    case kInterpreterShaderCache: return ComponentsOfShaderCache(location, out);
    default: out.clear(); return false;
  }
}

}  // namespace Version
