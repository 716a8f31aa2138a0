// The patch-service configuration: the split of answers, and a query
// against the stand-in service with its answers looked up.
#include "PoDConfig/PoDConfig.h"

#include "PatchService.h"

#include "Support/UnusedPort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Version::Component;
using Version::FourCC;

// Covers two plain functions, which split an answer at its semicolons and build the service's
// address, and then the configuration object that puts the split to use. InitConfig runs a query
// through the versioner it was given and keeps each answer as a list of pieces, which the look-ups
// then read. The look-ups always speak of the latest InitConfig, so a failed one leaves them
// empty.
std::vector<std::string> Split(const std::string& line) {
  std::vector<Tarnwick::string> pieces;
  // The size is passed along so that a NUL inside the line reaches the splitter and does not end
  // the text here already.
  PoD::SplitPatchInfo(Tarnwick::string(line.data(), line.size()), pieces);
  std::vector<std::string> plain;
  for (const auto& piece : pieces) plain.emplace_back(piece.data(), piece.size());
  return plain;
}

TEST(PoDConfig, AnswersSplitIntoPieces) {
  // Every semicolon opens another piece, even an empty one: an empty line gives one piece, a lone
  // semicolon two. Blanks at the start of the line are dropped as well. In the last row the NUL
  // ends the line, so the semicolon behind it no longer counts.
  struct Case {
    std::string line;
    std::vector<std::string> pieces;
  } cases[] = {
      {"a;b;c", {"a", "b", "c"}},
      {"one piece", {"one piece"}},
      {"", {""}},
      {";", {"", ""}},
      {" a; b ;;c", {"a", "b ", "", "c"}},  // blanks after ";" go, blanks before stay
      {"   lead", {"lead"}},
      {"trailing;", {"trailing", ""}},
      {"a;\tb", {"a", "\tb"}},              // only the blank is skipped
      {std::string("cut\0here;x", 10), {"cut"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.pieces) << '"' << c.line << '"';
}

TEST(PoDConfig, TheServicesAddress) {
  // The region goes into the host name in lower case, whichever way it was written; the host's
  // suffix is a macro, and port and path are the same for all regions.
  EXPECT_EQ(std::string(PoD::PatchServiceURL("EU").c_str()),
            std::string("http://eu") + TARNWICK_PATCH_HOST_SUFFIX + ":1119/patch");
  EXPECT_EQ(std::string(PoD::PatchServiceURL("sg").c_str()),
            std::string("http://sg") + TARNWICK_PATCH_HOST_SUFFIX + ":1119/patch");
}

class PoDConfigQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start(Standin::PatchService::DefaultProgram()));
    Version::RetryPolicy policy;
    policy.maxAttempts = 2;
    // This policy sets no clock of the test's own, so the one pause between the two attempts is
    // kept to a millisecond.
    policy.firstPauseMs = 1;
    versioner_.SetRetryPolicy(policy);
  }

  const std::vector<Component> components_ = {Component(FourCC("VKSB"), FourCC("Mac"), "", "1"),
                                              Component(FourCC("VCLT"), FourCC("blob"), "", "1")};
  Standin::Httpd::ServerProcess service_;
  Version::Versioner versioner_{Version::Versioner::kProductRoI};
  // The configuration keeps a pointer to the versioner, so it is declared after it and destroyed
  // first.
  PoD::PoDConfig config_{&versioner_, FourCC("VKSB")};
};

TEST_F(PoDConfigQuery, PiecesOfEachAnsweredComponent) {
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath,
                              Standin::PatchService::RecordsReply({{"VKSB", "Mac", "http://host/manifest; 2;;1234"},
                                                                   {"VCLT", "blob", "Vantor"}})));
  std::vector<std::string> logged;
  ASSERT_TRUE(config_.InitConfig(components_, service_.Url(Standin::PatchService::kPath).c_str(),
                                 [&](const char* text) { logged.emplace_back(text); }));
  // Four lines are the log of a success at the first attempt.
  EXPECT_EQ(logged.size(), 4u);
  // The location takes no part in the look-up.
  const auto* pieces = config_.GetVersionInfo(FourCC("VKSB"), FourCC("Mac"), "somewhere else");
  ASSERT_NE(pieces, nullptr);
  // The doubled semicolon keeps its place as an empty piece, so the number after it is still found
  // at index 3.
  ASSERT_EQ(pieces->size(), 4u);
  EXPECT_EQ(std::string((*pieces)[0].c_str()), "http://host/manifest");
  EXPECT_EQ(std::string((*pieces)[1].c_str()), "2");
  EXPECT_EQ(std::string((*pieces)[2].c_str()), "");
  EXPECT_EQ(std::string((*pieces)[3].c_str()), "1234");
  EXPECT_EQ(config_.GetVersionInfo(FourCC("Agnt"), FourCC("cdn"), "1"), nullptr);

  std::vector<Tarnwick::string> copy{"old"};
  EXPECT_FALSE(config_.GetVersionInfo(FourCC("Agnt"), FourCC("cdn"), "1", copy));
  EXPECT_EQ(copy.size(), 1u);  // untouched
  ASSERT_TRUE(config_.GetVersionInfo(FourCC("VCLT"), FourCC("blob"), "1", copy));
  // The earlier content is gone: on success this form of the look-up overwrites the caller's list.
  EXPECT_EQ(copy, std::vector<Tarnwick::string>{"Vantor"});

  // With a null list the call only tells whether there is an answer.
  EXPECT_TRUE(config_.HasPatch(FourCC("VCLT"), FourCC("blob"), nullptr));
  EXPECT_FALSE(config_.HasPatch(FourCC("VCLT"), FourCC("none"), nullptr));
  std::vector<Tarnwick::string> front{"behind"};
  ASSERT_TRUE(config_.HasPatch(FourCC("VKSB"), FourCC("Mac"), &front));
  // Here the pieces go in front of what the caller already had, in their own order, where
  // GetVersionInfo would have replaced it.
  EXPECT_EQ(front, (std::vector<Tarnwick::string>{"http://host/manifest", "2", "", "1234", "behind"}));
  // This stays false even after a successful query, so it cannot be used to tell whether
  // InitConfig worked.
  EXPECT_FALSE(config_.IsVersionInfoValid());
  EXPECT_EQ(config_.GetLastDownloadError(), 0);
}

TEST_F(PoDConfigQuery, AFailedQueryLeavesNoAnswers) {
  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath,
                              Standin::PatchService::RecordsReply({{"VKSB", "Mac", "first"}})));
  ASSERT_TRUE(config_.InitConfig(components_, service_.Url(Standin::PatchService::kPath).c_str(), nullptr));
  // The answer has to be there first; otherwise the null after the failed query would prove
  // nothing.
  ASSERT_NE(config_.GetVersionInfo(FourCC("VKSB"), FourCC("Mac"), ""), nullptr);

  ASSERT_TRUE(service_.Script(Standin::PatchService::kPath, Standin::Httpd::Reply{.status = 403}));
  EXPECT_FALSE(config_.InitConfig(components_, service_.Url(Standin::PatchService::kPath).c_str(), nullptr));
  // The answers of the earlier success are dropped too, so old pieces cannot pass for current
  // ones.
  EXPECT_EQ(config_.GetVersionInfo(FourCC("VKSB"), FourCC("Mac"), ""), nullptr);
  EXPECT_EQ(config_.GetLastDownloadError(), Tarnwick::URL::DownloadCallback::Forbidden);

  const std::string closed = "http://127.0.0.1:" + std::to_string(TestSupport::UnusedPort()) + "/patch";
  EXPECT_FALSE(config_.InitConfig(components_, closed.c_str(), nullptr));
  EXPECT_EQ(config_.GetLastDownloadError(), Tarnwick::URL::DownloadCallback::NoConnection);

  PoD::PoDConfig unbound(nullptr, FourCC("VKSB"));
  EXPECT_FALSE(unbound.InitConfig(components_, closed.c_str(), nullptr));
  // Without a versioner no query is made and the error reads 0, the same value a good query
  // leaves. Only the return value of InitConfig tells the two apart.
  EXPECT_EQ(unbound.GetLastDownloadError(), 0);
}

}  // namespace
