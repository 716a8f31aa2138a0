// The self-update against the stand-in patch service and a download server,
// both started as processes: a newer build announced by the service is
// fetched by ranges through its manifest, authenticated with the build's
// archive key, extracted into the game's setup folder and started from
// there; an archive that does not authenticate extracts nothing.
//
// The newer build is the archive the build signs with its development key
// (NEWER_SETUP_ARCHIVE): the stand-in desktop client's bundle laid out as
// "Emberfall Beta Setup.app" of build 101, a program that journals the
// arguments it is started with.
#include "BootstrapperLib/Update/UpdateHandler.h"

#include "FakeWindow.h"
#include "InstallerFixture.h"
#include "Journal.h"

#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "BootstrapperLib/Launch/LaunchManager.h"
#include "BootstrapperLib/Locator/Locator.h"
#include "PatchService.h"
#include "Support/Files.h"
#include "Support/Waiting.h"
#include "Version/Versioner.h"

#include "Tarnwick/Streaming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace B = Bootstrapper;
namespace PS = Standin::PatchService;
namespace fs = std::filesystem;
using InstallerFixture::FakeWindow;

constexpr const char* kArchivePath = "/setup/SetupOSX.kvl";
constexpr const char* kManifestPath = "/setup/setup.mfil";
// The trailer behind a signed archive: "NGIS" and a 2048-bit signature.
constexpr size_t kTrailer = 4 + 256;

class SelfUpdate : public InstallerFixture::World {
 protected:
  void SetUp() override {
    World::SetUp();
    ASSERT_TRUE(service.Start(PS::DefaultProgram()));
    ASSERT_TRUE(downloads.Start());
    Version::RetryPolicy policy;
    policy.maxAttempts = 1;
    policy.firstPauseMs = 1;
    Version::Versioner::Get(Version::Versioner::kProductRoI)->SetRetryPolicy(policy);
    app = MakeApp("Emberfall Beta Setup.app");
    signedArchive = TestSupport::ReadFile(NEWER_SETUP_ARCHIVE);
    ASSERT_GT(signedArchive.size(), kTrailer);
  }
  void TearDown() override {
    handler.reset();
    window.reset();
    launch.reset();
    World::TearDown();
  }

  std::string Service() const { return root / "service"; }

  void Make() {
    launch = Launch(app, {"--vantdir=" + Service(), "--patchurl=" + service.Url(PS::kPath)});
    window = std::make_unique<FakeWindow>(launch.get());
    handler = std::make_unique<B::UpdateHandler>(window.get(), launch.get());
  }
  B::Locator& locator() { return launch->locator(); }

  // The patch service announces `build` with the manifest of the download
  // server, which serves `archive` as the game's setup archive.
  void Offer(const std::string& archive, int build) {
    ASSERT_TRUE(service.Script(PS::kPath, PS::RecordsReply({{"VKSB", "Mac", downloads.Url(kManifestPath) + ";;;" +
                                                                                 std::to_string(build)},
                                                            {"VCLT", "blob", "vantor;Instructions;;client"}})));
    const std::string file = root / "offered.kvl";
    TestSupport::WriteFile(file, archive);
    // The manifest names the file by its place below the service folder.
    const std::string id = fs::path(locator().m_setupArchiveCopyPath).lexically_relative(Service());
    const std::string manifest = "version=2\r\nserver=main\r\n\tlocation=" + downloads.Url("") +
                                 "\r\n\tmaxretry=3\r\nserverpath=setup\r\n\tpath=/setup/\r\nfile=" + id +
                                 "\r\n\tname=SetupOSX.kvl\r\n\tsize=" + std::to_string(archive.size()) +
                                 "\r\n\tfileversion=" + std::to_string(build) + "\r\n\tpath=setup\r\n";
    ASSERT_TRUE(downloads.Script({{kManifestPath, {Standin::Httpd::Reply{.body = manifest}}},
                                  {kArchivePath, {Standin::Httpd::Reply{.file = file}}}}));
  }

  // The error the call raises; 0 for none.
  template <typename Call>
  int ErrorOf(Call call) {
    try {
      call();
    } catch (B::BootstrapperException* e) {
      const std::unique_ptr<B::BootstrapperException> owned(e);
      return owned->code();
    }
    return 0;
  }

  // The byte ranges the download server was asked for the archive.
  std::vector<std::pair<int64_t, int64_t>> ArchiveRanges() const {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const Standin::Httpd::Request& request : downloads.JournalOf(kArchivePath)) {
      int64_t first = -1, last = -1;
      request.Range(first, last);
      ranges.emplace_back(first, last);
    }
    return ranges;
  }

  Standin::Httpd::ServerProcess service;
  Standin::Httpd::ServerProcess downloads;
  std::string app;
  std::string signedArchive;
  InstallerFixture::LaunchManagerPtr launch;
  std::unique_ptr<FakeWindow> window;
  std::unique_ptr<B::UpdateHandler> handler;
};

TEST_F(SelfUpdate, ANewerBuildIsFetchedAuthenticatedExtractedAndStarted) {
  Make();
  Offer(signedArchive, 101);
  ASSERT_EQ(ErrorOf([&] { handler->CheckLDAP(false); }), 0);
  EXPECT_EQ(handler->remoteBuild(), 101);
  EXPECT_EQ(handler->manifestURL(), downloads.Url(kManifestPath));
  ASSERT_TRUE(handler->NeedsBootstrapperUpdate()) << "running " << handler->runningBuild();

  ASSERT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), 0);
  // Piece by piece, each range asked for once, the whole file covered.
  const int64_t piece = Tarnwick::Streaming::GetStorageChunkSize();
  const int64_t size = static_cast<int64_t>(signedArchive.size());
  int64_t next = 0;
  for (const auto& [first, last] : ArchiveRanges()) {
    EXPECT_EQ(first, next);
    EXPECT_EQ(first % piece, 0);
    next = last + 1;
  }
  EXPECT_EQ(next, size);
  EXPECT_EQ(TestSupport::ReadFile(locator().m_setupArchiveCopyPath).substr(0, signedArchive.size()), signedArchive);
  EXPECT_FLOAT_EQ(window->get_progress(), GuiController::progressNumber[window->get_zone()]) << "the whole zone";

  ASSERT_EQ(ErrorOf([&] { handler->ExtractNewBootstrapper(); }), 0);
  const std::string copy = locator().m_newSetupApplicationPath;
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(locator().m_gameSetupFolder));
  EXPECT_EQ(B::GetBuildNumber(copy.c_str()), 101);
  EXPECT_EQ(handler->installedBuild(), 101);
  struct stat program {};
  ASSERT_EQ(stat((copy + "/Contents/MacOS/Vantor").c_str(), &program), 0);
  EXPECT_EQ(program.st_mode & 0777, 0755u);
  EXPECT_FALSE(handler->NeedsBootstrapperUpdate());
  EXPECT_TRUE(handler->NeedsRestart());
  EXPECT_TRUE(outlet->EventsOf("BootstrapperError").empty());

  // The restart into the new copy: told where the original runs from.
  const std::string journal = root / "newer.journal";
  setenv("TW_CLIENT_JOURNAL", journal.c_str(), 1);
  launch->SetCommandlineParameter(B::kOptionProcessPath, locator().m_processPath, true);
  ASSERT_TRUE(launch->spawnBootstrapper(copy, false));
  unsetenv("TW_CLIENT_JOURNAL");
  std::vector<Standin::Journal::Entry> started;
  ASSERT_TRUE(TestSupport::Eventually([&] {
    started = Standin::Journal::ReadEntries(journal);
    return !started.empty();
  }));
  EXPECT_EQ(started[0].event, "start");
  const std::vector<std::string>& arguments = started[0].arguments;
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "--processpath=\"" + locator().m_processPath + "\""),
            arguments.end());
  if (started[0].pid > 0) kill(static_cast<pid_t>(started[0].pid), SIGTERM);
}

TEST_F(SelfUpdate, AnArchiveThatDoesNotAuthenticateIsError15AndNothingIsExtracted) {
  struct Case {
    const char* name;
    std::string archive;
  };
  std::string content = signedArchive;
  content[content.size() / 3] = static_cast<char>(~content[content.size() / 3]);
  std::string signature = signedArchive;
  signature.back() = static_cast<char>(~signature.back());
  const std::vector<Case> cases = {
      {"a changed byte of the archive", content},
      {"a changed byte of the signature", signature},
      {"no signature", signedArchive.substr(0, signedArchive.size() - kTrailer)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Service());
    Make();
    Offer(c.archive, 101);
    ASSERT_EQ(ErrorOf([&] { handler->CheckLDAP(false); }), 0);
    ASSERT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), 0);
    EXPECT_EQ(ErrorOf([&] { handler->ExtractNewBootstrapper(); }), B::kErrorFileOpen);
    EXPECT_FALSE(fs::exists(locator().m_newSetupApplicationPath));
    EXPECT_EQ(handler->installedBuild(), 0);
    // Deleted, so the next attempt fetches it again rather than trust it.
    EXPECT_FALSE(fs::exists(locator().m_setupArchiveCopyPath));
    const size_t fetched = ArchiveRanges().size();
    ASSERT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), 0);
    EXPECT_GT(ArchiveRanges().size(), fetched);
    EXPECT_EQ(ErrorOf([&] { handler->ExtractNewBootstrapper(); }), B::kErrorFileOpen);
    EXPECT_TRUE(outlet->EventsOf("BootstrapperError").empty()) << "it opened as an archive";
    handler.reset();
    window.reset();
    launch.reset();
    downloads.Reset();
  }
}

TEST_F(SelfUpdate, FailuresOfTheDownload) {
  // Streaming cannot start: the manifest names a file outside the service
  // folder.
  Make();
  Offer(signedArchive, 101);
  ASSERT_EQ(ErrorOf([&] { handler->CheckLDAP(false); }), 0);
  ASSERT_TRUE(downloads.Script(
      kManifestPath, Standin::Httpd::Reply{.body = "version=2\r\nserver=main\r\n\tlocation=" + downloads.Url("") +
                                                   "\r\nfile=../../SetupOSX.kvl\r\n\tname=SetupOSX.kvl\r\n\tsize=10\r\n"}));
  EXPECT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), B::kErrorDownload);
  EXPECT_FALSE(fs::exists(locator().m_newSetupApplicationPath));
  handler.reset();

  // The archive cannot be fetched.
  handler = std::make_unique<B::UpdateHandler>(window.get(), launch.get());
  Offer(signedArchive, 101);
  ASSERT_EQ(ErrorOf([&] { handler->CheckLDAP(false); }), 0);
  ASSERT_TRUE(downloads.Script(kArchivePath, Standin::Httpd::Reply{.status = 500}));
  EXPECT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), B::kErrorDownload);
  handler.reset();

  // A manifest that does not name the game's setup archive: nothing to
  // download, and a file lying there is not taken for the newer build.
  handler = std::make_unique<B::UpdateHandler>(window.get(), launch.get());
  fs::create_directories(locator().m_gameSetupFolder);
  TestSupport::WriteFile(locator().m_setupArchiveCopyPath, signedArchive);
  Offer(signedArchive, 101);
  ASSERT_TRUE(downloads.Script(kManifestPath,
                               Standin::Httpd::Reply{.body = "version=2\r\nserver=main\r\n\tlocation=" +
                                                             downloads.Url("") + "\r\n"}));
  ASSERT_EQ(ErrorOf([&] { handler->CheckLDAP(false); }), 0);
  EXPECT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), B::kErrorFileOpen);
  EXPECT_EQ(ErrorOf([&] { handler->ExtractNewBootstrapper(); }), B::kErrorFileOpen);
  EXPECT_FALSE(fs::exists(locator().m_newSetupApplicationPath));
}

TEST_F(SelfUpdate, AQuitRequestStopsTheDownloadAndTheExtractionWithoutAnError) {
  Make();
  Offer(signedArchive, 101);
  ASSERT_EQ(ErrorOf([&] { handler->CheckLDAP(false); }), 0);
  window->quit();
  EXPECT_EQ(ErrorOf([&] { handler->DownloadNewBootstrapper(); }), 0);
  EXPECT_TRUE(ArchiveRanges().empty());
  EXPECT_EQ(ErrorOf([&] { handler->ExtractNewBootstrapper(); }), 0);
  EXPECT_FALSE(fs::exists(locator().m_newSetupApplicationPath));
}

}  // namespace
