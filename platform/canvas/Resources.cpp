// Resources from the bundle's folder, images kept once read.
#include "canvas/Resources.h"

#include "Tarnwick/Lock.h"
#include "Tarnwick/Util/Hash.h"
#include "bundle/Bundle.h"
#include "canvas/Image.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace platform {
namespace {

// Finds the resource folder and reads images and screen descriptions from it, sharing one locked
// state across threads. The folder is worked out on first use and kept until SetResourceFolder
// replaces it, which also empties the image cache. LoadImage goes through that cache, while
// LoadJsonResource reads its file anew each time.
struct ResourceState {
  Tarnwick::Lock::RMutex lock;
  std::string folder TW_GUARDED_BY(lock.mutex);
  bool folderSet TW_GUARDED_BY(lock.mutex) = false;
  std::map<std::string, std::shared_ptr<Image>> images TW_GUARDED_BY(lock.mutex);
};

ResourceState& State() {
  static ResourceState* state = new ResourceState();  // outlives every static user
  return *state;
}

// A slash could lead out of the folder, and a NUL would end the path early where it is passed on
// as a C string.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// 32-bit FNV-1a, as the core library computes it, here for the constants.
constexpr uint32_t Fnv(std::string_view text) {
  // The start value must equal the one ConvertAssetName passes to FNV1a, or the cases would not
  // match.
  uint32_t hash = 0x811C9DC5u;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash;
}

}  // namespace

std::string ResourceFolder() {
  ResourceState& state = State();
  Tarnwick::Lock::ScopedMutex lock(state.lock.mutex);
  if (!state.folderSet) {
    const std::string bundle = Platform::Bundle::MainBundlePath();
    state.folder = bundle.empty() ? std::string() : bundle + "/Contents/Resources";
    state.folderSet = true;
  }
  return state.folder;
}

void SetResourceFolder(const std::string& folder) {
  ResourceState& state = State();
  Tarnwick::Lock::ScopedMutex lock(state.lock.mutex);
  state.folder = folder;
  // An empty folder leaves this false, so the next ResourceFolder call looks up the bundle again.
  state.folderSet = !folder.empty();
  state.images.clear();
}

std::shared_ptr<Image> LoadImage(const std::string& name) {
  if (!PlainName(name)) return nullptr;
  const std::string folder = ResourceFolder();
  ResourceState& state = State();
  Tarnwick::Lock::ScopedMutex lock(state.lock.mutex);
  auto found = state.images.find(name);
  if (found != state.images.end()) return found->second;
  std::shared_ptr<Image> image = folder.empty() ? nullptr : Image::ReadPng(folder + "/" + name + ".png", name);
  // A null result is kept too: a missing file is not tried again until SetResourceFolder clears
  // the cache.
  state.images.emplace(name, image);
  return image;
}

std::string ConvertAssetName(const std::string& screen) {
  // Compared by their hashes, as the actions are.
  switch (Tarnwick::Util::FNV1a(screen.c_str(), 0x811C9DC5u)) {
    case Fnv("install"):
      return "screen.install";
    case Fnv("splash"):
      return "screen.splash";
    case Fnv("interstitial"):
      return "screen.interstitial";
    case Fnv("options"):
      return "screen.options";
    case Fnv("bootstrap"):
      return "screen.bootstrap";
    default:
      return "screen.error";
  }
}

bool LoadJsonResource(const std::string& screen, std::string& text) {
  text.clear();
  const std::string folder = ResourceFolder();
  if (folder.empty()) return false;
  // The screen name needs no PlainName check, since ConvertAssetName returns one of six fixed
  // names.
  std::ifstream in(folder + "/" + ConvertAssetName(screen) + ".json", std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file passes this test and gives true with an empty text.
  if (in.bad()) return false;
  text = bytes.str();
  return true;
}

}  // namespace platform
