// Manifest texts of any bytes: reading and finalising them must end without
// fault, and every file they name must lie in the base folder. Nothing
// leaves the process: included manifests are read only from disk
// (downloads are switched off) and host names of servers are not looked up.
#include "Packages/Streaming/Manifest/ManifestInfo.h"
#include "Packages/URL/MultiServer.h"

#include "Tarnwick/File.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tarnwick::Streaming::ManifestInfo* manifest = [] {
    System_URL::SetResolver([](const char*, std::vector<Tarnwick::string>&) { return false; });
    auto* made = new Tarnwick::Streaming::ManifestInfo;
    made->DisableReadIndirectFile();
    return made;
  }();
  manifest->Clear();
  manifest->ReadDirectFileFromBuffer(reinterpret_cast<const char*>(data), size);
  manifest->FinalizeManifestItems();
  const Tarnwick::string base = manifest->BaseFolder() + "/";
  for (const Tarnwick::string& path : manifest->GetFileListWithPath()) {
    if (path.compare(0, base.size(), base) != 0) std::abort();
  }
  manifest->GetMd5ListString();
  Tarnwick::File::SetLastErrorStack(nullptr);
  return 0;
}
