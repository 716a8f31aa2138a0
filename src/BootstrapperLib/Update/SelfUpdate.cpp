// The self-update of the setup program: the newer setup archive downloaded
// through the streaming system into the game's setup folder, authenticated,
// and extracted there.
//
// The downloaded archive is outside input until its strong signature checks
// out under the archive public key of the build's setting: before that it
// is only opened and read, never extracted, so no program of it can be
// started. One that does not authenticate is deleted, its partial file's
// bit field with it, so the next attempt fetches it whole instead of
// trusting the bytes on disk.
#include "BootstrapperLib/Update/UpdateHandler.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Extraction/Extractor.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "BootstrapperLib/Window/GuiController.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Karvel/FileHandle.h"
#include "Tarnwick/Karvel/SFile.h"
#include "Tarnwick/Karvel/ScopedHandles.h"
#include "Tarnwick/Karvel/Signature.h"
#include "Tarnwick/Streaming.h"

#include <algorithm>

namespace Bootstrapper {
namespace {

namespace K = Tarnwick::Karvel;
namespace Streaming = Tarnwick::Streaming;

// The download is a plain file that the streaming layer serves from the
// manifest: its path taken as it is, no archive searched.
constexpr uint32_t kDownloadOpenFlags = K::kFileDiskPath | K::kFileDiskOnly;

}  // namespace

UpdateHandler::~UpdateHandler() {
  CloseDownloadFile();
  Streaming::ShutdownStreaming();
}

void UpdateHandler::CloseDownloadFile() {
  if (m_downloadFile) SFileCloseFile(m_downloadFile);
  m_downloadFile = nullptr;
}

void UpdateHandler::DownloadNewBootstrapper() {
  if (!Streaming::InitializeStreaming(m_manifestURL.c_str(), m_locator->m_serviceFolder.c_str(), nullptr, nullptr)) {
    m_log->logFormatReport("Failed to initialize streaming from %s.", m_manifestURL.c_str());
    throw new BootstrapperException_T<kErrorDownload>();
  }

  CloseDownloadFile();
  const std::string& path = m_locator->m_setupArchiveCopyPath;
  HSFILERecord* file = nullptr;
  // Only a file of the manifest is a download: a file on disk that it does
  // not name would be taken as the newer build without anything fetched.
  if (SFileOpenFileEx(0, path.c_str(), kDownloadOpenFlags, &file) != K::kOpenedOnDisk || !file ||
      !Streaming::IsStreamedFile(file->GetFileHandle())) {
    if (file) SFileCloseFile(file);
    m_log->logFormatReport("Failed to open file or preallocate space for %s.", path.c_str());
    throw new BootstrapperException_T<kErrorFileOpen>();
  }
  m_downloadFile = file;

  Tarnwick::File::StreamRecord* stream = file->GetFileHandle();
  const int64_t size = file->GetFileSize();
  const int64_t piece = std::max<int64_t>(Streaming::GetStorageChunkSize(), 1);
  for (int64_t done = 0; done < size;) {
    if (m_window && m_window->quit_requested()) return;
    const int64_t length = std::min(piece, size - done);
    if (Streaming::IsLocal(stream, done, length) != 1 &&
        !Streaming::MakeLocalBlocking(stream, done, length, nullptr, nullptr)) {
      m_log->logReport("Failed to download replacement Setup executable.");
      throw new BootstrapperException_T<kErrorDownload>();
    }
    done += length;
    if (m_window) m_window->set_progress(m_window->get_zone(), static_cast<float>(done) / static_cast<float>(size));
  }
}

void UpdateHandler::ExtractNewBootstrapper() {
  if (m_window && m_window->quit_requested()) return;
  if (m_window) m_window->set_progress(GuiController::kZoneExtractSetup, 0.0f);

  const char* name = m_downloadFile ? m_downloadFile->GetFileName() : m_locator->m_setupArchiveCopyPath.c_str();
  K::ScopedArchive archive;
  if (!m_downloadFile || !SFileOpenArchive(m_downloadFile, name, 0, 0, archive.out())) {
    m_log->logFormatReport("Failed to open file as archive (%s).", name);
    m_log->logEvent(UtilManager::kErrorInvisible, "Open Archive Failure", name);
    throw new BootstrapperException_T<kErrorFileOpen>();
  }

  // The strong check alone, with the key of the build's setting: the weak
  // one authenticates nothing.
  K::AuthResult result = K::kAuthNothingVerified;
  if (!SFileAuthenticateArchiveEx(archive.get(), &result, nullptr, 0, nullptr, 0, nullptr) ||
      result != K::kAuthStrongSignature) {
    m_log->logFormatReport("The downloaded setup archive %s does not authenticate; it is deleted.", name);
    const std::string path = m_locator->m_setupArchiveCopyPath;
    archive.Close();
    CloseDownloadFile();
    // Streaming stops first: its storage thread may still be writing the
    // file's pieces and bit field, which would bring the file back.
    Streaming::ShutdownStreaming();
    Tarnwick::File::Delete(path.c_str());
    throw new BootstrapperException_T<kErrorFileOpen>();
  }

  Extractor(m_locator->m_gameSetupFolder, archive.get(), m_window, m_log).ExtractArchiveSubPath("");
  // The copy in the game's setup folder is the newer build now.
  m_locator->UpdateSetupPaths();
  RefreshVersions();
  if (m_window) m_window->set_progress(GuiController::kZoneExtractSetup, 1.0f);
}

}  // namespace Bootstrapper
