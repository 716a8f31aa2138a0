// The request document and the reader of replies, in process.
#include "Version/PatchQuery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Version::Component;
using Version::FourCC;
using Version::VersionHttpReport;

// Checks both ends of a query without any network: the request document built from components, and
// the reader that matches the records of a reply to them. The reader learns at construction which
// components were asked for. It is then fed either single attributes and texts or a whole reply,
// and GetReply hands over what was answered. Whether a reply could be parsed and whether it
// answered anything are two separate results, and the tests check both.
std::string S(const Tarnwick::string& text) { return std::string(text.data(), text.size()); }

Component Asked(const char* product, const char* name) { return Component(FourCC(product), FourCC(name), "", "1"); }

std::vector<std::string> Answers(const VersionHttpReport& report) {
  Version::Reply reply;
  report.GetReply(reply);
  std::vector<std::string> answers;
  for (const auto& [component, text] : reply) {
    answers.push_back(S(component.product.AsString()) + "/" + S(component.name.AsString()) + "=" + S(text));
  }
  return answers;
}

TEST(PatchRequest, OneLineOfRecordsInTheirOrder) {
  // The records must follow this vector and not the key order, in which EF would come before VCLT.
  // The location /x has no place in the document.
  const std::vector<Component> components = {Asked("VCLT", "blob"),
                                             Component(FourCC("EF"), FourCC("Mac"), "/x", "7.1")};
  EXPECT_EQ(S(Version::FormRequestXml("RoI", components)),
            "<version program=\"RoI\"><record program=\"VCLT\" component=\"blob\" version=\"1\" />"
            "<record program=\"EF\" component=\"Mac\" version=\"7.1\" /></version>");
  EXPECT_EQ(S(Version::FormRequestXml("None", {})), "<version program=\"None\"></version>");
  // Each piece is cut to 1023 characters.
  const Component huge(FourCC("EF"), FourCC("Mac"), "", Tarnwick::string(3000, '9'));
  const std::string document = S(Version::FormRequestXml("RoI", {huge}));
  // Only the record is long enough to be cut. The tags around it are pieces of their own and stay
  // whole, which gives 23 + 1023 + 10 = 1056 characters.
  EXPECT_EQ(document.size(), std::string("<version program=\"RoI\">").size() + 1023 + std::string("</version>").size());
}

TEST(PatchReply, AttributesOfARecord) {
  VersionHttpReport report({Asked("VKSB", "Mac")});
  // The reader keeps state between calls: a program has to be known before a component can be
  // matched, and the matched component is the one the next text answers.
  EXPECT_FALSE(report.HandleAttributePair("component", "Mac"));  // no program yet
  EXPECT_FALSE(report.HandleAttributePair("version", "1"));
  EXPECT_TRUE(report.HandleAttributePair("program", "VKSB"));
  EXPECT_TRUE(report.HandleAttributePair("component", "Win"));  // no match, still true
  // The component before matched nothing, so there is no place for this text and it is refused.
  EXPECT_FALSE(report.ProcessPatchInformation("nothing to answer"));
  // The program given earlier still holds, so a component alone is enough to find a match.
  EXPECT_TRUE(report.HandleAttributePair("component", "Mac"));
  EXPECT_TRUE(report.ProcessPatchInformation("answered"));
  EXPECT_EQ(Answers(report), std::vector<std::string>{"VKSB/Mac=answered"});
  // Names and values alternate up to the closing null. The program pair would be accepted, but one
  // refused pair is enough to fail the whole list.
  const char* pairs[] = {"program", "VKSB", "odd", "x", nullptr};
  EXPECT_FALSE(report.ReadRecordAttributes(pairs));
}

TEST(PatchReply, WhichRecordAnswersWhichComponent) {
  // Every row is well formed, so parsing succeeds even where no answer is expected. A program text
  // is cut to four characters before it is compared and a component text is not: VKSBLONG answers
  // VKSB, but blobs does not answer blob.
  struct Case {
    const char* name;
    std::vector<Component> asked;
    // The root is called v in all the rows, so the reader does not depend on the root's name.
    const char* reply;
    std::vector<std::string> answers;
  } cases[] = {
      {"component before program", {Asked("VKSB", "Mac")},
       "<v><record component=\"Mac\" program=\"VKSB\">x</record></v>", {}},
      {"the first of two records", {Asked("VKSB", "Mac")},
       "<v><record program=\"VKSB\" component=\"Mac\">one</record>"
       "<record program=\"VKSB\" component=\"Mac\">two</record></v>",
       {"VKSB/Mac=one"}},
      {"a component asked for twice keeps its first answer", {Asked("VKSB", "Mac"), Asked("VKSB", "Mac")},
       "<v><record program=\"VKSB\" component=\"Mac\">one</record>"
       "<record program=\"VKSB\" component=\"Mac\">two</record></v>",
       {"VKSB/Mac=one"}},
      {"a record never asked for", {Asked("VKSB", "Mac")},
       "<v><record program=\"VCLT\" component=\"blob\">x</record></v>", {}},
      {"the program cut to four", {Asked("VKSB", "Mac")},
       "<v><record program=\"VKSBLONG\" component=\"Mac\">cut</record></v>", {"VKSB/Mac=cut"}},
      {"a component text longer than four", {Asked("VCLT", "blob")},
       "<v><record program=\"VCLT\" component=\"blobs\">x</record></v>", {}},
      // A shorter code equals a longer text it begins, not the other way.
      {"a name shorter than the text", {Asked("Agnt", "cd")},
       "<v><record program=\"Agnt\" component=\"cdn\">short name</record></v>", {"Agnt/cd=short name"}},
      {"a name longer than the text", {Asked("Agnt", "cdn")},
       "<v><record program=\"Agnt\" component=\"cd\">x</record></v>", {}},
      {"text outside records", {Asked("VKSB", "Mac")},
       "<v>stray<record program=\"VKSB\" component=\"Mac\">in</record>after</v>", {"VKSB/Mac=in"}},
      {"an empty record", {Asked("VKSB", "Mac")}, "<v><record program=\"VKSB\" component=\"Mac\"/></v>",
       {"VKSB/Mac="}},
      {"text across lines and references",
       {Asked("VKSB", "Mac")},
       "<v><record program=\"VKSB\" component=\"Mac\">\r\n  a&amp;b&#59;c\n  d  \n</record></v>",
       {"VKSB/Mac=a&b;c\n  d"}},
      {"markup inside a record", {Asked("VKSB", "Mac")},
       "<v><record program=\"VKSB\" component=\"Mac\">a<b>b</b>c</record></v>", {"VKSB/Mac=abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers stay inside the reader, so each row needs a fresh one.
    VersionHttpReport report(c.asked);
    EXPECT_TRUE(report.ParseHttpPostResponse(c.reply));
    EXPECT_EQ(Answers(report), c.answers);
    // A record with no text still counts as an answer, an empty one, while a component asked for
    // twice counts once.
    EXPECT_EQ(report.AnsweredCount(), c.answers.size());
  }
}

TEST(PatchReply, RecordsBeforeAnErrorStay) {
  VersionHttpReport report({Asked("VKSB", "Mac"), Asked("VCLT", "blob")});
  // The second record is opened but never closed. Its text is lost and an empty answer remains, so
  // after a failure the answers alone do not show which records were complete.
  EXPECT_FALSE(report.ParseHttpPostResponse(
      "<v><record program=\"VKSB\" component=\"Mac\">kept</record><record program=\"VCLT\" component=\"blob\">cut"));
  EXPECT_EQ(Answers(report), (std::vector<std::string>{"VCLT/blob=", "VKSB/Mac=kept"}));  // in key order
  // Nothing at all, plain text, an element left open and tags that do not pair: each fails as a
  // document, whatever was asked for.
  for (const char* text : {"", "not xml", "<v>", "<a></b>"})
    EXPECT_FALSE(VersionHttpReport({}).ParseHttpPostResponse(text));
}

TEST(PatchReply, ReplacesTheCallersReply) {
  VersionHttpReport report({Asked("VKSB", "Mac")});
  ASSERT_TRUE(report.ParseHttpPostResponse("<v><record program=\"VKSB\" component=\"Mac\">new</record></v>"));
  // The old entry has a key the reader never heard of, so it can go only if the whole map is
  // replaced.
  Version::Reply reply{{Asked("Old", "One"), "old"}};
  report.GetReply(reply);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(S(reply.begin()->second), "new");
}

}  // namespace
