// The start of streaming: the manifest, the storage system, the request
// queue, the server ranking, the streaming layer, and the archive engine's
// raw reads switched off. In a library of its own (`tarnwick_streaming`),
// over the core library and the archive engine, since it is the one part of
// streaming that reaches the engine.
//
// The manifest is read with the working directory at the base folder (or
// the manifest's own folder), so that its relative paths resolve there; the
// previous directory comes back on every way out.
#include "Packages/Streaming/API/StreamingStart.h"

#include "Packages/Streaming/Manifest/ManifestInfo.h"

#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Streaming.h"

namespace Tarnwick::Streaming {
namespace {

// Restores the working directory of its construction when it goes.
class WorkingDirectory {
 public:
  WorkingDirectory() { m_saved = File::GetWorkingDirectory(m_path, sizeof m_path); }
  ~WorkingDirectory() {
    if (m_saved && !File::SetWorkingDirectory(m_path)) {
      File::AddToLastErrorStack(0, "InitializeStreaming - Failed to restore working directory",
                                Debug::kCategoryFileLayer);
    }
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  char m_path[File::kPathBufferSize];
  bool m_saved;
};

// Changes to the base folder, or else the manifest's folder; whether the
// directory is where the manifest's relative paths belong. The absolute
// base folder goes to `base` when it was taken.
bool ChangeDirectory(const char* manifestPath, const char* baseDir, char* base, size_t size) {
  base[0] = '\0';
  if (baseDir && *baseDir && File::MakeAbsolutePath(baseDir, base, static_cast<int32_t>(size), false) &&
      File::IsDirectory(base) && File::SetWorkingDirectory(base)) {
    return true;
  }
  base[0] = '\0';
  if (!manifestPath || String::EqualI(manifestPath, "http://", 7)) return true;
  char absolute[File::kPathBufferSize];
  char folder[File::kPathBufferSize];
  if (!File::MakeAbsolutePath(manifestPath, absolute, sizeof absolute, false)) return false;
  String::SplitPath(absolute, folder, sizeof folder, nullptr, 0);
  return folder[0] && File::SetWorkingDirectory(folder);
}

}  // namespace

bool InitializeStreaming(const char* manifestPath, const char* baseDir, IQueue* queue, const char* cachedPath) {
  Lock::ScopedMutex hold(StartStopMutex());
  if (s_streamingReady.load()) return true;
  WorkingDirectory restore;
  char base[File::kPathBufferSize];
  if (!ChangeDirectory(manifestPath, baseDir, base, sizeof base)) {
    File::AddToLastErrorStack(0, "InitializeStreaming - Failed to change working directory", Debug::kCategoryFileLayer);
    return false;
  }
  ManifestInfo* manifest = ManifestInfo::Get();
  if (!manifest->Initialize(manifestPath, base[0] ? base : baseDir, cachedPath)) {
    File::AddToLastErrorStack(0, "InitializeStreaming - Could not load manifest", Debug::kCategoryStreaming);
    ManifestInfo::Shutdown();
    return false;
  }
  Storage::Initialize();
  if (queue) {
    g_DefaultQueue.store(queue);
  } else {
    InitBasicQueue();  // a queue without its thread fails what it is given
  }
  manifest->ServerList()->Sort();
  System_File::Stacked::PushStreaming();
  SFileEnableRawRead(false);
  s_streamingReady.store(true, std::memory_order_release);
  return true;
}

}  // namespace Tarnwick::Streaming
