// The installer's patch-service query against the stand-in service as a
// process: the three components it asks about, the pieces it reads for the
// setup program and the desktop client, and the classes of its failures.
#include "BootstrapperLib/Versions/Versioner.h"

#include "BootstrapperLib/Diary/UtilManager.h"
#include "BootstrapperLib/Errors/BootstrapperException.h"
#include "PatchService.h"
#include "Personality/Personality.h"
#include "Support/Files.h"
#include "Support/UnusedPort.h"
#include "Version/Versioner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace B = Bootstrapper;
namespace PS = Standin::PatchService;

class VersionQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Start(PS::DefaultProgram()));
    // One attempt keeps the failing cases short: the stalled reply costs a single wait of about
    // 2000 ms. The success test also depends on it, as it looks for "(1 attempts)" in the log.
    Version::RetryPolicy policy;
    policy.maxAttempts = 1;
    policy.attemptTimeoutMs = 2000;
    policy.firstPauseMs = 1;
    Version::Versioner::Get(Version::Versioner::kProductRoI)->SetRetryPolicy(policy);
    log.setupLogFile(folder.path());
    // As the locator sets it: this personality is always the beta ("VKSB").
    B::Personality::SetProductType("Emberfall Beta Setup");
  }

  bool Answer(const std::vector<PS::Record>& records) { return service.Script(PS::kPath, PS::RecordsReply(records)); }
  std::string Url() const { return service.Url(PS::kPath); }

  // The error GetRemoteVersion raises; 0 for none.
  int Remote(const std::string& url, std::string& manifest, int32_t& build, B::ClientInfo* info = nullptr) {
    B::Versioner versioner(url);
    try {
      versioner.GetRemoteVersion(manifest, build, &log);
    } catch (B::BootstrapperException* e) {
      // The exception is thrown as a pointer, so the catcher has to free it; the owner does so
      // after the code is read. A failed query returns here and leaves info as the caller set it.
      const std::unique_ptr<B::BootstrapperException> owned(e);
      return owned->code();
    }
    if (info) versioner.GetClientInfo(*info);
    return 0;
  }

  Standin::Httpd::ServerProcess service;
  // Members are destroyed in reverse order, so the log goes before the folder that holds its file.
  TestSupport::TempDir folder;
  B::UtilManager log;
};

TEST_F(VersionQuery, OneQueryAsksForTheAgentTheSetupProgramAndTheClient) {
  // Values are split at semicolons. For the setup program piece 0 is the manifest and piece 3 the
  // build, 1234; for the client piece 0 is the product, and pieces 1 and 3 join to
  // "Instructions/client.json".
  ASSERT_TRUE(Answer({{"VKSB", "Mac", "http://cdn/setup.mfil;a;b;1234"},
                      {"VCLT", "blob", "vantor-product;Instructions;x;client.json"}}));
  std::string manifest = "given";
  int32_t build = 7;
  B::ClientInfo info;
  ASSERT_EQ(Remote(Url(), manifest, build, &info), 0);
  EXPECT_EQ(manifest, "http://cdn/setup.mfil");
  EXPECT_EQ(build, 1234);
  EXPECT_EQ(info.product, "vantor-product");
  EXPECT_EQ(info.instructionsPath, "Instructions/client.json");
  EXPECT_TRUE(info.valid);

  const auto queries = service.JournalOf(PS::kPath);
  ASSERT_EQ(queries.size(), 1u);
  std::string program;
  std::vector<PS::Asked> asked;
  ASSERT_TRUE(PS::ParseRequest(queries[0].body, program, asked)) << queries[0].body;
  EXPECT_EQ(program, "RoI");
  // The comparison covers order as well as content, so the agent has to come first.
  EXPECT_EQ(asked, (std::vector<PS::Asked>{{"Agnt", "cdn"}, {"VKSB", "Mac"}, {"VCLT", "blob"}}));
  EXPECT_NE(TestSupport::ReadFile(log.logPath()).find("Post to Patch Service succeeded (1 attempts)."),
            std::string::npos)
      << "the query's lines go to the installer log";
}

TEST_F(VersionQuery, WhatEachAnswerLeavesOfTheGivenValues) {
  struct Case {
    const char* name;
    std::vector<PS::Record> records;
    std::string manifest;
    int32_t build;
    B::ClientInfo info;
  };
  // Valid starts as true, so the case with only two client pieces shows that an incomplete answer
  // sets it to false.
  const B::ClientInfo untouched{"earlier", "earlier/path", true};
  // A build of 77 in the results means piece 3 was absent and the given value stayed. "12ab" gives
  // 12, as reading stops at the first letter.
  const std::vector<Case> cases = {
      {"three pieces", {{"VKSB", "Mac", "http://m;a;b"}}, "http://m", 77, untouched},
      {"a build with letters", {{"VKSB", "Mac", "http://m;a;b;12ab"}}, "http://m", 12, untouched},
      {"no setup component", {{"VCLT", "blob", "p;dir;x;file"}}, "", 77, {"p", "dir/file", true}},
      {"client pieces 0 and 1", {{"VKSB", "Mac", "u"}, {"VCLT", "blob", "p;dir"}}, "u", 77, {"p", "dir", false}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Answer(c.records)) << c.name;
    std::string manifest;  // the handler clears it before asking
    int32_t build = 77;
    B::ClientInfo info = untouched;
    ASSERT_EQ(Remote(Url(), manifest, build, &info), 0) << c.name;
    EXPECT_EQ(manifest, c.manifest) << c.name;
    EXPECT_EQ(build, c.build) << c.name;
    EXPECT_EQ(info.product, c.info.product) << c.name;
    EXPECT_EQ(info.instructionsPath, c.info.instructionsPath) << c.name;
    EXPECT_EQ(info.valid, c.info.valid) << c.name;
  }
}

TEST_F(VersionQuery, TheServersFailuresAreError3AndTheConnectionsError2) {
  struct Case {
    const char* name;
    Standin::Httpd::Reply reply;
    int error;
  };
  Standin::Httpd::Reply notXml;
  notXml.body = "this is no reply";
  Standin::Httpd::Reply stalled;
  stalled.stall = true;
  // The status decides the class: 404, 403 and 400 count as the server's error, like a body that
  // can't be parsed, while 500 is grouped with the timeout as a connection error.
  const std::vector<Case> cases = {
      {"404", {.status = 404}, B::kErrorServer},
      {"403", {.status = 403}, B::kErrorServer},
      {"400", {.status = 400}, B::kErrorServer},
      {"not a reply", notXml, B::kErrorServer},
      {"500", {.status = 500}, B::kErrorConnection},
      {"no answer in time", stalled, B::kErrorConnection},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(service.Script(PS::kPath, c.reply)) << c.name;
    std::string manifest;
    int32_t build = 0;
    EXPECT_EQ(Remote(Url(), manifest, build), c.error) << c.name;
  }
  std::string manifest;
  int32_t build = 0;
  const std::string closed = "http://127.0.0.1:" + std::to_string(TestSupport::UnusedPort()) + "/patch";
  EXPECT_EQ(Remote(closed, manifest, build), B::kErrorConnection) << "nothing listens";
}

TEST(VersionQueryPieces, APieceIsReadOnlyWhenItIsThere) {
  const std::vector<Tarnwick::string> pieces = {"zero", "one"};
  std::string text = "kept";
  EXPECT_FALSE(B::GetString(text, nullptr, 0));
  // Index 2 equals the size of the list, the first position out of range. Like the null list, it
  // returns false and leaves the text alone.
  EXPECT_FALSE(B::GetString(text, &pieces, 2));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(B::GetString(text, &pieces, 1));
  EXPECT_EQ(text, "one");
}

}  // namespace
