// The stand-in collectors: the request stream their tap reads, the journal's
// text form, and the programs themselves over real connections.
#include "CollectorProcess.h"
#include "RequestStream.h"

#include "bootstrappersession.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Standin::Collectors;
using ::testing::ElementsAre;
using Pair = std::pair<std::string, std::string>;

// Feeds the text in pieces of `piece` bytes.
std::vector<WireRequest> Cut(const std::string& text, size_t piece, bool* failed = nullptr) {
  // One stream takes all the pieces, because a request split between two pieces has to be carried
  // over from one Feed to the next.
  RequestStream stream;
  std::vector<WireRequest> complete;
  bool ok = true;
  // Feeding stops at the first refused piece, and whatever has been added to complete by then is
  // still returned.
  for (size_t at = 0; at < text.size() && ok; at += piece) {
    // The last piece may be short: 10 bytes cut by 7 are fed as 7 and then 3.
    ok = stream.Feed(text.data() + at, std::min(piece, text.size() - at), complete);
  }
  if (failed) *failed = !ok;
  return complete;
}

// The first body is "ab\r\nc", five bytes with a line end inside, so it comes out right only when
// it is cut by Content-Length and not at a line end. The next request follows without a gap, so a
// miscount of one byte would spoil its verb.
TEST(RequestStreamTest, RequestsAreCutWholeWhateverPiecesTheyArriveIn) {
  const std::string text =
      "POST /submit/VANT_APP HTTP/1.1\r\nHost: h\r\nzeta: 1\r\nAlpha:  two words \r\nContent-Length: 5\r\n\r\nab\r\nc"
      "GET /__utm.gif?a=1&b= HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /empty HTTP/1.0\r\n\r\n";
  // Pieces of one byte split each CRLF and each header between feeds, pieces of seven fall across
  // the boundaries at odd places, and the full size hands over three requests in a single Feed.
  for (size_t piece : {size_t{1}, size_t{7}, text.size()}) {
    // Starts as true so that the check below passes only if Cut has really written its result.
    bool failed = true;
    const std::vector<WireRequest> requests = Cut(text, piece, &failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(requests.size(), 3u) << piece;
    EXPECT_EQ(requests[0].verb, "POST");
    EXPECT_EQ(requests[0].target, "/submit/VANT_APP");
    // Headers keep their order of arrival and their letter case. Blanks around a value are dropped
    // but those inside it stay, so "  two words " becomes "two words".
    EXPECT_THAT(requests[0].headers,
                ElementsAre(Pair("Host", "h"), Pair("zeta", "1"), Pair("Alpha", "two words"), Pair("Content-Length", "5")));
    EXPECT_EQ(requests[0].body, "ab\r\nc");
    // Path leaves out the query, while target holds the text as it was sent.
    EXPECT_EQ(requests[1].Path(), "/__utm.gif");
    EXPECT_TRUE(requests[1].body.empty());
    EXPECT_EQ(requests[2].version, "HTTP/1.0");
    EXPECT_TRUE(requests[2].headers.empty());
  }
}

TEST(RequestStreamTest, MalformedOrUnreadableRequestsFailTheStream) {
  // Each case breaks one rule: a request line with a part missing, a version or verb that is not
  // accepted, a header without a colon or with a blank in its name, a bare line feed, a control
  // byte, a folded header, a length that is negative, contradictory or too large, and a transfer
  // encoding in place of a length.
  const char* cases[] = {
      "BAD\r\n\r\n",
      "GET /x\r\n\r\n",
      "GET /x HTTP/2\r\n\r\n",
      "G(T /x HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nno colon\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Name: v\r\n\r\n",
      "GET /a\nb HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nA: b\x01c\r\n\r\n",
      "GET /x HTTP/1.1\r\n folded: v\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
      "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const char* text : cases) {
    bool failed = false;
    // Nothing may be completed before the failure. With the lengths 1 and 2 the body "ab" would
    // satisfy either one, yet no request comes out.
    EXPECT_TRUE(Cut(text, 3, &failed).empty()) << text;
    EXPECT_TRUE(failed) << text;
  }
  bool failed = false;
  // This head never reaches its blank line, so the failure has to come from the size limit while
  // the head is still arriving. The request line and "A: " come on top of kMaxHead bytes of value,
  // which puts the head over the limit.
  Cut("GET /x HTTP/1.1\r\nA: " + std::string(RequestStream::kMaxHead, 'a'), 4096, &failed);
  EXPECT_TRUE(failed);
}

TEST(RequestStreamTest, ABodilessPostIsHandedOnWithALengthOfZero) {
  // The text is shorter than 100 bytes, so both requests arrive in one Feed.
  const std::vector<WireRequest> requests = Cut("POST /x HTTP/1.1\r\nA: b\r\n\r\nGET /y HTTP/1.1\r\n\r\n", 100);
  ASSERT_EQ(requests.size(), 2u);
  // The added length goes after the headers that were sent. The GET below has no body either but
  // is passed on unchanged.
  EXPECT_EQ(Forwarded(requests[0]), "POST /x HTTP/1.1\r\nA: b\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Forwarded(requests[1]), "GET /y HTTP/1.1\r\n\r\n");
}

TEST(CollectorJournalTest, RecordsSurviveTheirTextForm) {
  Record record;
  record.sequence = 4;
  record.request.verb = "POST";
  record.request.target = "/submit/VANT_APP";
  record.request.headers = {{"b", "2"}, {"A", "one: two"}};
  // The explicit length keeps the leading NUL, which would otherwise end the string at once. NUL,
  // line feed and 0xff are bytes that a line-based text form cannot hold as they are.
  record.request.body = std::string("\0\n\xff", 3);
  record.messageStatus = "decoded";
  record.messageType = "VANT.BI.BootstrapperSession";
  // A value with quotes and a blank, and an empty one, must both come back exactly, as must the
  // header value above that contains a colon.
  record.fields = {{"step", "\"a b\""}, {"empty", ""}};
  // The second record has no headers, body or message, to show that parts left out of the text are
  // read back as empty.
  Record bare;
  bare.sequence = 5;
  bare.request.verb = "GET";
  bare.request.target = "/__utm.gif?x=1&y=";
  bare.params = QueryParams(bare.request.target);

  std::vector<Record> read;
  ASSERT_TRUE(ParseJournal(FormatJournal({record, bare}), read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].sequence, 4u);
  EXPECT_EQ(read[0].request.headers, record.request.headers);
  EXPECT_EQ(read[0].request.body, record.request.body);
  EXPECT_EQ(read[0].messageType, record.messageType);
  EXPECT_EQ(read[0].fields, record.fields);
  EXPECT_THAT(read[1].params, ElementsAre(Pair("x", "1"), Pair("y", "")));
  EXPECT_TRUE(read[1].messageStatus.empty());

  // In turn: a record without its end, a verb before any request line, a sequence that is not a
  // number, two body lines whose data does not fit the counts 2 and 3, and a line of an unknown
  // kind.
  for (const char* bad : {"request 1\n", "verb GET\nend\n", "request x\nend\n", "request 1\nbody 2 zz\nend\n",
                          "request 1\nbody 3 00\nend\n", "request 1\nodd line\nend\n"}) {
    EXPECT_FALSE(ParseJournal(bad, read)) << bad;
  }
}

class CollectorProgramTest : public ::testing::Test {
 protected:
  // Each test gets its own collector and so starts with an empty journal. A failed ASSERT here
  // makes the test framework skip the test's body.
  void SetUp() override { ASSERT_TRUE(bi_.Start(CollectorProcess::BIProgram())); }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", bi_.Port()); }
  CollectorProcess bi_;
};

TEST_F(CollectorProgramTest, TheBICollectorDecodesByTheNamedType) {
  VANT::BI::BootstrapperSession session;
  session.set_session_id(5);
  session.set_step("s");
  const std::string body = session.SerializeAsString();
  auto client = Client();
  // Both requests carry the same bytes and content type, so the type named in this header is what
  // makes their results differ.
  const httplib::Headers typed = {{"irrh-x-proto-message-type", "VANT.BI.BootstrapperSession"}};
  const httplib::Headers unknown = {{"irrh-x-proto-message-type", "VANT.BI.Nothing"}};
  auto answer = client.Post("/submit/VANT_APP", typed, body, "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "accepted\n");
  // Checks just that an answer arrived; what became of the message is read from the journal below.
  ASSERT_TRUE(client.Post("/submit/VANT_APP", unknown, body, "text/plain"));
  // In a protobuf varint the high bit says that another byte follows. All three bytes have it set,
  // so the first field tag never ends and the message cannot be parsed.
  ASSERT_TRUE(client.Post("/submit/VANT_APP", typed, std::string("\xff\xff\xff", 3), "text/plain"));

  const std::vector<Record> records = bi_.WaitForRecords(3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].messageStatus, "decoded");
  // A text value is journalled inside quotes, a number without them.
  EXPECT_THAT(records[0].fields, ElementsAre(Pair("session_id", "5"), Pair("step", "\"s\"")));
  EXPECT_EQ(records[1].messageStatus, "unknown");
  EXPECT_EQ(records[1].messageType, "VANT.BI.Nothing");
  EXPECT_EQ(records[2].messageStatus, "undecodable");
  // Three records exist but Records(3) returns one, so its argument is not the number of records
  // to fetch.
  EXPECT_THAT(bi_.Records(3).size(), 1u);
}

TEST_F(CollectorProgramTest, ScriptsAndResetsReachTheScriptedServerBehindTheTap) {
  ASSERT_TRUE(bi_.Script("/submit/VANT_APP", {Standin::Httpd::Reply{.status = 500}}));
  auto client = Client();
  auto answer = client.Post("/submit/VANT_APP", "", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(bi_.WaitForRecords(1).size(), 1u);

  // One Reset undoes both kinds of state: the journal is empty again and the scripted 500 no
  // longer answers.
  ASSERT_TRUE(bi_.Reset());
  EXPECT_TRUE(bi_.Records().empty());
  answer = client.Post("/submit/VANT_APP", "", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);  // the default reply is back
  EXPECT_EQ(bi_.WaitForRecords(1).size(), 1u);
}

TEST_F(CollectorProgramTest, ARequestThatCannotBeReadIsRefused) {
  // A plain socket is used because an HTTP client would send a well-formed request line.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(bi_.Port()));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string garbage = "NOT HTTP AT ALL\r\n\r\n";
  // With MSG_NOSIGNAL a connection closed by the peer makes send fail, where SIGPIPE would end the
  // test program.
  ASSERT_EQ(send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
  std::string answer;
  char buffer[256];
  // Reads until the peer closes or an error occurs, so this loop ends only if the collector closes
  // the connection after its refusal.
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  EXPECT_TRUE(bi_.Records().empty());
}

TEST(GACollectorTest, AnImageRequestGetsAPixelAndItsParametersJournalled) {
  CollectorProcess ga;
  ASSERT_TRUE(ga.Start(CollectorProcess::GAProgram()));
  httplib::Client client("127.0.0.1", ga.Port());
  auto answer = client.Get("/__utm.gif?utmwv=5.3.9&utmt=&utme=8()9()11()");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "image/gif");
  EXPECT_EQ(answer->body.substr(0, 6), "GIF89a");
  const std::vector<Record> records = ga.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  // Parameters keep the order of the query, an empty value is still listed, and the brackets come
  // through unchanged.
  EXPECT_THAT(records[0].params, ElementsAre(Pair("utmwv", "5.3.9"), Pair("utmt", ""), Pair("utme", "8()9()11()")));
}

}  // namespace
