/*
 * Drives HttpResponseParser with literal HTTP answers and checks what it reports through a sink
 * and its own state. The usual path is a fresh sink, a parser built on it, Reset, then Feed in
 * pieces of a chosen size, with the callbacks recording lines, colons and body bytes for the
 * comparisons afterwards. The central demand is that the places where reads cut the input change
 * neither the delivered data nor the outcome. Some tests state the expected result in a table,
 * some compute it from the input by a plain byte rule, and the last one compares cut readings with
 * an uncut one. Others cover the size limits, pausing and resuming, and several answers on one
 * connection.
 */
#include "platform/net/http_cli_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/http_header_lines.h"

namespace zv::platform {
namespace {

// Sink with the parts most tests compare. It is never cleared on its own, so lines, body bytes and
// counts of interim and following answers add up over several Resets of the parser.
struct RecordingSink : HttpResponseSink {
  std::vector<std::string> Lines;
  std::string Body;
  int HeaderEnds = 0;
  int Completes = 0;
  size_t StopAfterBodyBytes = 0;  // 0: never stop

  // Copies the bytes, since a view owns nothing and must not be relied on after the callback.
  // Header lines land here too when a sink does not override OnResponseHeaderLine, which is why
  // Lines holds status and header lines in one order.
  void OnResponseLine(std::string_view line, bool) override { Lines.emplace_back(line); }
  void OnResponseHeaderEnd() override { ++HeaderEnds; }
  bool OnResponseBody(const char* data, size_t count) override {
    Body.append(data, count);
    // The bound is compared with the whole body so far, not with this piece. Once it is reached
    // every later piece asks for a stop as well, until the test sets the bound back to 0.
    return StopAfterBodyBytes == 0 || Body.size() < StopAfterBodyBytes;
  }
  void OnResponseComplete() override { ++Completes; }
};

// Feeds `input` in pieces of `step` bytes (0: all at once); then the end of the connection
// when `close` is set. Returns the bytes consumed.
size_t FeedAll(HttpResponseParser& p, const std::string& input, size_t step, bool close) {
  size_t used = 0;
  // A step of 0 becomes the whole input. The 1 for an empty input is just a placeholder, as the
  // loop below does not run then.
  if (step == 0) step = input.size() ? input.size() : 1;
  while (used < input.size()) {
    const size_t n = std::min(step, input.size() - used);
    const size_t took = p.Feed(input.data() + used, n);
    used += took;
    // A short count means the parser wants no more for now: the answer ended, it was refused, or
    // the sink asked to stop. Leaving here keeps the loop from offering the same bytes again
    // without end, and the return value then shows where reading stopped.
    if (took < n) break;
  }
  // Reached after an early break too, so the end of the connection is also reported to a parser
  // that has already finished or failed.
  if (close) p.FeedEnd();
  return used;
}

// One answer and its expected outcome. Rows are positional, so a new field has to go into every
// row at the same place.
struct Case {
  const char* Name;
  // Goes into FeedAll as a std::string made from a C string, which ends at the first NUL. Inputs
  // that contain a NUL therefore cannot stand in this table and have tests of their own.
  const char* Input;
  bool Head;
  bool Close;              // the peer closes after the input
  bool Complete;           // the response ends well
  HttpParseError Error;
  // Stays 0 when the status line itself is refused; a later failure, such as a bad length, keeps
  // the code that was already read.
  int Status;
  // Also compared for answers that fail: bytes delivered before the failure stay delivered, as
  // "abc" does when 10 bytes were announced and the connection closed after 3.
  const char* Body;
  // Compared only for rows with Complete set, so its value in a failing row has no effect.
  bool KeepAlive;
};

// Each row fixes one framing rule. In the first chunked row the sizes are hexadecimal: 4 and 5
// give "Wikipedia", and E is 14, namely " in" (3), two CR LF pairs (4) and "chunks." (7), so line
// ends inside a chunk are data. A field name with a blank in it or before its colon frames
// nothing: "Content-Length : 3" is passed over and "hello" runs to the close. Such a name does not
// excuse a CR in its value, which is still refused.
const Case Cases[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, true,
     HttpParseError::None, 200, "hello", true},
    {"length list of equal values", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\n\r\nabc", false,
     false, true, HttpParseError::None, 200, "abc", true},
    {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, true,
     HttpParseError::None, 200, "", true},
    {"chunked with extension and trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "4;name=v\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Trailer: 1\r\n\r\n",
     false, false, true, HttpParseError::None, 200, "Wikipedia in\r\n\r\nchunks.", true},
    {"chunked wins over length and forbids reuse",
     "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3\r\nabc\r\n0\r\n\r\n",
     false, false, true, HttpParseError::None, 200, "abc", false},
    {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, false, true,
     HttpParseError::None, 200, "ok", true},
    {"close delimited", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, true, true,
     HttpParseError::None, 200, "until the end", false},
    {"unknown coding is read to the close",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", false, true, true,
     HttpParseError::None, 200, "raw", false},
    {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, false, true,
     HttpParseError::None, 200, "x", false},
    {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx",
     false, false, true, HttpParseError::None, 200, "x", true},
    {"Connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
     false, false, true, HttpParseError::None, 200, "x", false},
    {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, false, true,
     HttpParseError::None, 200, "", true},
    {"204 has no body", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false,
     false, true, HttpParseError::None, 204, "", true},
    {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, false,
     true, HttpParseError::None, 304, "", true},
    {"interim 100 then final",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
     false, false, true, HttpParseError::None, 201, "ok", true},
    {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, false, true,
     HttpParseError::None, 200, "", true},
    {"bad status line", "HTTP/1.1 2000 OK\r\n\r\n", false, false, false,
     HttpParseError::BadStatusLine, 0, "", false},
    {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, false, HttpParseError::BadStatusLine,
     0, "", false},
    {"HTTP/2 status line", "HTTP/2.0 200 OK\r\n\r\n", false, false, false,
     HttpParseError::BadStatusLine, 0, "", false},
    {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false, false,
     HttpParseError::UnexpectedSwitch, 101, "", false},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, false,
     HttpParseError::BadContentLength, 200, "", false},
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
     false, false, false, HttpParseError::BadContentLength, 200, "", false},
    {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
     false, false, false, HttpParseError::BadContentLength, 200, "", false},
    {"length with sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", false, false,
     false, HttpParseError::BadContentLength, 200, "", false},
    {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false, false, false,
     HttpParseError::BadContentLength, 200, "", false},
    {"length list without a number", "HTTP/1.1 200 OK\r\nContent-Length: , ,\r\n\r\nabc",
     false, true, false, HttpParseError::BadContentLength, 200, "", false},
    {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
     false, false, HttpParseError::BadChunkSize, 200, "", false},
    {"chunk size negative", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", false,
     false, false, HttpParseError::BadChunkSize, 200, "", false},
    {"chunk size overflow",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false, false,
     false, HttpParseError::BadChunkSize, 200, "", false},
    {"chunk size with garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 x\r\n",
     false, false, false, HttpParseError::BadChunkSize, 200, "", false},
    {"chunk without line end",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", false, false,
     false, HttpParseError::BadChunkEnd, 200, "abc", false},
    {"chunked twice",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, false, false,
     HttpParseError::BadTransferCoding, 200, "", false},
    {"obsolete folding", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  continued\r\n\r\n", false, false, false,
     HttpParseError::BadHeaderLine, 200, "", false},
    {"bare CR inside a header", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 0\r\n\r\n", false,
     false, false, HttpParseError::BadHeaderLine, 200, "", false},
    {"bare CR inside a name", "HTTP/1.1 200 OK\r\nX\rA: 1\r\nContent-Length: 0\r\n\r\n", false,
     false, false, HttpParseError::BadHeaderLine, 200, "", false},
    {"a name that is no token frames nothing",
     "HTTP/1.1 200 OK\r\nContent Length: 2\r\nContent-Length : 3\r\n\r\nhello", false, true,
     true, HttpParseError::None, 200, "hello", false},
    {"a line without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\nContent-Length: 1\r\n\r\nx", false,
     false, true, HttpParseError::None, 200, "x", true},
    {"a CR in the value of a name that is no token",
     "HTTP/1.1 200 OK\r\nX Y: a\rb\r\nContent-Length: 0\r\n\r\n", false, false, false,
     HttpParseError::BadHeaderLine, 200, "", false},
    {"a colon first", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 1\r\n\r\nx", false, false,
     true, HttpParseError::None, 200, "x", true},
    {"a Connection name that is no token keeps the connection",
     "HTTP/1.1 200 OK\r\nConnection : close\r\nConnection\t: close\r\nContent-Length: 1\r\n\r\nx",
     false, false, true, HttpParseError::None, 200, "x", true},
    {"a chunked coding under a name that is no token frames nothing",
     "HTTP/1.1 200 OK\r\nTransfer Encoding: chunked\r\n\r\nabc", false, true, true,
     HttpParseError::None, 200, "abc", false},
    {"truncated length body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true,
     false, HttpParseError::Truncated, 200, "abc", false},
    {"truncated chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     false, true, false, HttpParseError::Truncated, 200, "ab", false},
    {"truncated header", "HTTP/1.1 200 OK\r\nContent-Le", false, true, false,
     HttpParseError::Truncated, 200, "", false},
};

// Runs each row with several read sizes and expects the same result. A new sink and parser per run
// keep one row's state out of the next.
TEST(HttpResponseParserTest, ParsesTableInEverySplit) {
  for (const Case& c : Cases) {
    // 0 hands over the whole input, 1 puts a read border between any two bytes, also between CR
    // and LF, and 2 and 7 leave borders at other places with several bytes per read.
    for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.Name) + " step " + std::to_string(step));
      RecordingSink sink;
      HttpResponseParser p(sink);
      p.Reset(c.Head);
      FeedAll(p, c.Input, step, c.Close);
      EXPECT_EQ(p.Complete(), c.Complete);
      EXPECT_EQ(p.Error(), c.Error);
      EXPECT_EQ(p.StatusCode(), c.Status);
      EXPECT_EQ(sink.Body, c.Body);
      // Completion must be reported exactly once for a good answer and not at all for a failed or
      // truncated one, so a client cannot take a cut body for a whole one.
      EXPECT_EQ(sink.Completes, c.Complete ? 1 : 0);
      if (c.Complete) {
        // Interim answers do not count here. In the row with 100, 103 and 201 three headers are
        // read, but the header end is reported once, for the 201.
        EXPECT_EQ(sink.HeaderEnds, 1);
        EXPECT_EQ(p.KeepAlivePossible(), c.KeepAlive);
      }
    }
  }
}

TEST(HttpResponseParserTest, DeliversEveryLineOnceWithoutLineEnds) {
  RecordingSink sink;
  HttpResponseParser p(sink);
  p.Reset(false);
  const std::string input =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nServer: x\r\nNoColonLine\r\n"
      "Content-Length: 0\r\n\r\n";
  // The total equals the input because a length of 0 ends the answer at the empty line, which is
  // the last thing in it. A step of 3 cuts lines and line ends at changing places.
  EXPECT_EQ(FeedAll(p, input, 3, false), input.size());
  // Lines of the interim 100 are delivered as well, and a line without a colon is passed on
  // unchanged. The empty lines that end the two headers are not delivered.
  const std::vector<std::string> expected = {"HTTP/1.1 100 Continue", "HTTP/1.1 404 Not Found",
                                             "Server: x", "NoColonLine", "Content-Length: 0"};
  EXPECT_EQ(sink.Lines, expected);
  // Must come from the final answer; "Continue" from the interim one would mean that its state was
  // carried over.
  EXPECT_EQ(p.ReasonPhrase(), "Not Found");
  EXPECT_EQ(p.ContentLength(), 0);
}

TEST(HttpResponseParserTest, RejectsANulInAHeaderLinesNameOrValue) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. Without it the strings would end at the NUL and
  // the test would send lines that have none. The NUL stands inside a name, at the end of a value,
  // in a framing field, in a name that is no token, and first in the line.
  for (const std::string& line :
       {"X\0A: 1"s, "X-A: 1\0"s, "Content-Length: 1\0"s, "X A\0: 1"s, "\0: 1"s}) {
    // Names the failing case by the position of its NUL (1, 6, 17, 3 or 0), as the line itself
    // would not print well.
    SCOPED_TRACE(std::to_string(line.find('\0')));
    RecordingSink sink;
    HttpResponseParser p(sink);
    p.Reset(false);
    const std::string input = "HTTP/1.1 200 OK\r\n" + line + "\r\nContent-Length: 0\r\n\r\n";
    // A valid length line and the empty line follow the bad one in the same read. The error must
    // survive them and the answer must not complete.
    FeedAll(p, input, 0, false);
    EXPECT_EQ(p.Error(), HttpParseError::BadHeaderLine);
    EXPECT_FALSE(p.Complete());
  }
}

// A status, header or trailer line is walked once for its end, a CR or NUL inside and its first
// colon: every place of a colon and of a CR or NUL in lines of 1-20 bytes (so at every place of
// the walk's words and across its tail), with either line end and another line after it, whole
// and in splits, is judged as the byte rule says.
TEST(HttpResponseParserTest, WalksEachHeaderLineOnceForItsEndColonAndRefusals) {
  // Adds what the parser says about each header line: where its first colon is, and whether CR LF
  // lies directly behind the view. The two vectors have one entry per header line and none for the
  // status line, so they run one index behind Lines.
  struct ColonSink : RecordingSink {
    // Set after construction, because the parser takes the sink in its constructor and so cannot
    // exist before it. It must be set before the first Feed, since the callback uses it without a
    // check.
    const HttpResponseParser* Parser = nullptr;
    std::vector<size_t> Colons;
    std::vector<bool> EndsFollow;
    void OnResponseHeaderLine(std::string_view line, size_t colon) override {
      RecordingSink::OnResponseLine(line, false);
      Colons.push_back(colon);
      // Asked inside the callback because the answer concerns the line being delivered at that
      // moment.
      EndsFollow.push_back(Parser->LineEndFollows());
      if (Parser->LineEndFollows()) {
        // Reads two bytes past the end of the view. That is allowed only under the condition
        // above, so the check must not move out of it.
        EXPECT_EQ(std::string_view(line.data() + line.size(), 2), "\r\n");
      }
    }
  };
  constexpr size_t none = std::string::npos;
  // Lengths of one and two blocks of the walk, then lines whose colon or end lies further on.
  for (size_t n = 1; n <= 48; n += n < 20 ? 1 : 7) {
    // For short lines some of these places coincide or lie outside the line. With n = 1 the values
    // 0, n / 2 and n - 1 are all 0, and 3 is dropped by the bound check below, which leaves a line
    // without a colon.
    for (size_t colonAt : {none, size_t{0}, size_t{3}, n / 2, n - 1}) {
      for (size_t badAt = 0; badAt <= n; ++badAt) {  // n: no bad byte
        for (char bad : {'\r', '\0'}) {
          for (const char* end : {"\r\n", "\n"}) {
            std::string line(n, 'a');
            if (colonAt != none && colonAt < n) line[colonAt] = ':';
            // Written after the colon, so a bad byte at the same place replaces it. The expected
            // colon is therefore searched in the finished line and not taken from colonAt.
            if (badAt < n) line[badAt] = bad;
            // What the parser delivers: the line without its LF and one CR before it.
            std::string delivered = line + end;
            // Exactly one CR goes with the LF. "aa\r" followed by "\n" is delivered as "aa" and
            // accepted, as its CR is part of the line end. "aa\r" followed by "\r\n" is delivered
            // as "aa\r" and refused, since one CR remains inside the line.
            delivered.pop_back();
            if (!delivered.empty() && delivered.back() == '\r') delivered.pop_back();
            // Happens for n = 1 with a CR before a bare LF. The parser would take that as the
            // empty line, and the counts below would not fit.
            if (delivered.empty()) continue;  // the header's end
            // The length argument is needed to get the NUL into the set; from the bare literal the
            // set would hold the CR alone.
            const bool refused = delivered.find_first_of(std::string("\r\0", 2)) != none;
            const std::string input = "HTTP/1.1 200 OK\r\n" + line + end + "B:1\r\n\r\n";
            for (size_t step : {size_t{0}, size_t{1}, size_t{5}}) {
              SCOPED_TRACE("n " + std::to_string(n) + " colon " + std::to_string(colonAt) +
                           " bad " + std::to_string(badAt) + " of " + std::to_string(int{bad}) +
                           " end " + std::to_string(std::string(end).size()) + " step " +
                           std::to_string(step));
              ColonSink sink;
              HttpResponseParser p(sink);
              sink.Parser = &p;
              p.Reset(true);  // no body: the header ends the answer
              FeedAll(p, input, step, false);
              if (refused) {
                EXPECT_TRUE(p.Failed());
                EXPECT_EQ(p.Error(), HttpParseError::BadHeaderLine);
                EXPECT_EQ(sink.Lines.size(), 1u);  // the status line only
                continue;
              }
              ASSERT_TRUE(p.Complete());
              // ASSERT and not EXPECT, because the lines below index into the vector. The three
              // are the status line, the line under test and "B:1", which shows that reading went
              // on at the right byte.
              ASSERT_EQ(sink.Lines.size(), 3u);
              EXPECT_EQ(sink.Lines[1], delivered);
              EXPECT_EQ(sink.Lines[2], "B:1");
              ASSERT_EQ(sink.Colons.size(), 2u);
              // Both sides use npos for a line without a colon, so that case needs no branch. Of
              // several colons the first counts.
              EXPECT_EQ(sink.Colons[0], delivered.find(':'));
              EXPECT_EQ(sink.Colons[1], 1u);
              // Read whole, a line ending in CR LF is kept with it in one copy.
              if (step == 0) {
                // Looks at line and end together: a line whose last byte is the CR, ended by a
                // bare LF, also has CR LF behind the delivered text. Split reads are left out
                // because a line gathered from pieces may be reported without it.
                EXPECT_EQ(sink.EndsFollow[0], (line + end).ends_with("\r\n"));
              }
            }
            // The same line as a status line's reason and as a trailer line.
            const std::string status = "HTTP/1.1 200 " + line + end + "B:1\r\n\r\n";
            // The chunk of size 0 ends the body at once, so the line under test is the first
            // trailer line, read after the body and not within the header.
            const std::string trailer =
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + line + end +
                "B:1\r\n\r\n";
            for (size_t step : {size_t{0}, size_t{1}, size_t{5}}) {
              SCOPED_TRACE("status or trailer: n " + std::to_string(n) + " colon " +
                           std::to_string(colonAt) + " bad " + std::to_string(badAt) + " of " +
                           std::to_string(int{bad}) + " step " + std::to_string(step));
              RecordingSink sink;
              HttpResponseParser p(sink);
              p.Reset(true);
              FeedAll(p, status, step, false);
              EXPECT_EQ(p.Complete(), !refused);
              // The same bad byte gives another error by its place: in the reason phrase it spoils
              // the status line, in a trailer it is a bad header line.
              EXPECT_EQ(p.Error(), refused ? HttpParseError::BadStatusLine : HttpParseError::None);
              if (!refused) {
                EXPECT_EQ(p.ReasonPhrase(), delivered);
              }
              // Reuses a parser that may just have failed, so Reset has to clear the error too.
              // The argument changes to false because trailers are read only when the answer has a
              // body.
              p.Reset(false);
              FeedAll(p, trailer, step, false);
              EXPECT_EQ(p.Complete(), !refused);
              EXPECT_EQ(p.Error(), refused ? HttpParseError::BadHeaderLine : HttpParseError::None);
            }
          }
        }
      }
    }
  }
}

TEST(HttpResponseParserTest, EnforcesLineAndHeaderLimits) {
  // As long as the limit by itself, so any prefix takes the line over it: "X: " in front makes it
  // 3 bytes too long.
  const std::string longValue(HttpResponseParser::MaxLineLength, 'a');
  const struct {
    const char* Name;
    std::string Input;
    HttpParseError Error;
  } limits[] = {
      {"status line", "HTTP/1.1 200 " + longValue + "\r\n", HttpParseError::LineTooLong},
      {"header line", "HTTP/1.1 200 OK\r\nX: " + longValue + "\r\n", HttpParseError::LineTooLong},
      {"header line without end", "HTTP/1.1 200 OK\r\nX: " + longValue + longValue,
       HttpParseError::LineTooLong},
      {"chunk size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + longValue + "\r\n",
       HttpParseError::LineTooLong},
      {"too many lines",
       [] {
         std::string s = "HTTP/1.1 200 OK\r\n";
         // The bound is inclusive, which gives one field line more than MaxHeaderLines even before
         // the status line is counted.
         for (size_t i = 0; i <= HttpResponseParser::MaxHeaderLines; ++i) s += "X: 1\r\n";
         return s;
       }(),
       HttpParseError::HeaderTooLarge},
      {"too many bytes",
       [&] {
         std::string s = "HTTP/1.1 200 OK\r\n";
         // Each line is short enough for the line limit, so the total is what fails: 9 times 3 +
         // 8000 + 2 bytes is 72045, and the status line adds 17.
         for (int i = 0; i < 9; ++i) s += "X: " + longValue.substr(0, 8000) + "\r\n";
         return s;
       }(),
       HttpParseError::HeaderTooLarge},
  };
  for (const auto& c : limits) {
    // Pieces of 1000 bytes make the parser gather a long line over several reads. It must refuse
    // the line once it is too long and not wait for a line end that may never come.
    for (size_t step : {size_t{0}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.Name) + " step " + std::to_string(step));
      RecordingSink sink;
      HttpResponseParser p(sink);
      p.Reset(false);
      FeedAll(p, c.Input, step, false);
      EXPECT_TRUE(p.Failed());
      EXPECT_EQ(p.Error(), c.Error);
    }
  }
  // A line of exactly the limit is accepted.
  RecordingSink sink;
  HttpResponseParser p(sink);
  p.Reset(false);
  // substr(3) drops as many bytes as "X: " adds, so the line has exactly MaxLineLength bytes
  // without its CR LF. The limit therefore does not count the line end.
  const std::string input = "HTTP/1.1 200 OK\r\n" +
                            std::string("X: ") + longValue.substr(3) +
                            "\r\nContent-Length: 0\r\n\r\n";
  FeedAll(p, input, 100, false);
  EXPECT_TRUE(p.Complete());
}

// The lines kept in one text as the HTTP client keeps them (from the parser's colon), beside
// the lines as the parser delivered them.
struct KeepingSink : RecordingSink {
  // Filled in step with Lines, so the same index means the same line in both.
  HttpHeaderLines Kept;
  std::vector<size_t> Colons;  // as the parser found them
  void OnResponseLine(std::string_view line, bool statusLine) override {
    // A status line starts a new answer, so the lines of an interim or earlier answer are dropped
    // first. The three containers have to be cleared together, or their indices would no longer
    // match.
    if (statusLine) {
      Kept.Clear();
      Lines.clear();
      Colons.clear();
    }
    RecordingSink::OnResponseLine(line, statusLine);
    // A status line may contain a colon in its reason, but it has no name and value, so it is
    // stored as having none.
    Kept.Add(line, HttpHeaderLines::npos);
  }
  void OnResponseHeaderLine(std::string_view line, size_t colon) override {
    RecordingSink::OnResponseLine(line, false);
    Colons.push_back(colon);
    Kept.Add(line, colon);
  }
};

TEST(HttpResponseParserTest, KeepsEveryLineOfAHeaderAsLargeAsTheLimitsInOneText) {
  // Lines of every length around the text's growth steps, a header of as many lines as allowed
  // (then one of as many bytes), blanks around names and values, lines without a colon or with
  // several, an empty name and an empty value; then a short header kept in the same text.
  const auto manyLines = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    // With the status line, Content-Length and the empty line: exactly the most lines allowed.
    for (size_t i = 3; i < HttpResponseParser::MaxHeaderLines; ++i) {
      const std::string name = "X-" + std::to_string(i);
      // The shapes alternate with i, so neighbouring lines differ in form and length and a wrong
      // offset in the kept text shows up. The default takes remainders 5 and 6, with values of 0
      // to 60 bytes.
      switch (i % 7) {
        case 0:
          s += name + " \t: \t" + std::string(i, 'v') + " \t\r\n";
          break;
        case 1:
          s += "NoColon" + std::string(i, 'n') + "\r\n";
          break;
        case 2:
          s += ": " + std::string(i, 'e') + "\r\n";
          break;
        case 3:
          s += name + ":\r\n";
          break;
        case 4:
          // Several colons and a bare LF. For i = 11 the line is "X-11: a:b:" and eleven c's; its
          // name is "X-11" and the rest, later colons included, is the value.
          s += name + ": a:b:" + std::string(i % 40, 'c') + "\n";
          break;
        default:
          s += name + ":" + std::string(i * 3 % 61, 'w') + "\r\n";
          break;
      }
    }
    return s + "Content-Length: 0\r\n\r\n";
  }();
  const auto manyBytes = [] {
    std::string s = "HTTP/1.1 200 OK\r\n";
    const size_t line = HttpResponseParser::MaxLineLength;
    const std::string end = "Content-Length: 0\r\n\r\n";
    // Adds full lines of the longest length while one more, with its 2 bytes of line end, and the
    // closing part still fit.
    while (s.size() + line + 2 + end.size() <= HttpResponseParser::MaxHeaderBytes) {
      // The 3 bytes of "X: " are taken off the value, so the line is exactly at the limit. The
      // letter depends on the size so far, which makes lines at different places tell themselves
      // apart.
      s += "X: " + std::string(line - 3, static_cast<char>('a' + s.size() % 26)) + "\r\n";
    }
    // Exactly the most bytes allowed.
    s += "Y: " + std::string(HttpResponseParser::MaxHeaderBytes - s.size() - end.size() - 5, 'y');
    // The 5 subtracted above are the "Y: " and the CR LF added here. The subtraction is unsigned,
    // so after a change of the limits at least 5 bytes must still remain beside the full lines.
    return s + "\r\n" + end;
  }();
  for (const std::string* input : {&manyLines, &manyBytes}) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE("input of " + std::to_string(input->size()) + " step " + std::to_string(step));
      KeepingSink sink;
      HttpResponseParser p(sink);
      p.Reset(false);
      // The text holds a previous answer's longer lines: they must not show through.
      sink.Kept.Add("HTTP/1.1 500 Old", HttpHeaderLines::npos);
      // Three times the longest line the parser lets through, so the text has held more than any
      // single new line will overwrite.
      sink.Kept.Add(std::string(3 * HttpResponseParser::MaxLineLength, 'o') + ":x", 0);
      // A header exactly at a limit must be taken to its last byte; with the next line or byte it
      // would be refused.
      ASSERT_EQ(FeedAll(p, *input, step, false), input->size());
      ASSERT_TRUE(p.Complete());
      // A reference, not a copy: the checks after the second answer below read the new content
      // through it.
      const HttpHeaderLines& kept = sink.Kept;
      ASSERT_EQ(kept.size(), sink.Lines.size());
      ASSERT_EQ(sink.Colons.size(), sink.Lines.size() - 1);
      EXPECT_EQ(kept.front(), "HTTP/1.1 200 OK");
      EXPECT_EQ(kept.Colon(0), HttpHeaderLines::npos);
      EXPECT_EQ(kept.back(), "Content-Length: 0");
      for (size_t i = 0; i < kept.size(); ++i) {
        const std::string& line = sink.Lines[i];
        ASSERT_EQ(kept[i], line) << i;
        // The status line has no entry in Colons, so i - 1 below would wrap around for it.
        if (i == 0) continue;
        const size_t colon = line.find(':');
        EXPECT_EQ(sink.Colons[i - 1], colon) << line;
        EXPECT_EQ(kept.Colon(i), colon) << line;
        // Strips spaces and tabs at both ends, and nothing inside. For i = 7 the line "X-7 \t:
        // \tvvvvvvv \t" must give the name "X-7" and a value of seven v's.
        const auto trimmed = [](std::string t) {
          while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
          while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
          return t;
        };
        // A line without a colon must give an empty name and an empty value, and not the whole
        // line as its name.
        EXPECT_EQ(kept.Name(i), colon == std::string::npos ? "" : trimmed(line.substr(0, colon)));
        EXPECT_EQ(kept.Value(i), colon == std::string::npos ? "" : trimmed(line.substr(colon + 1)));
      }
      // The next answer on the connection takes the same text.
      p.Reset(false);
      // A 204 ends at its empty line without any length field, so the answer is complete with just
      // these two lines.
      const std::string next = "HTTP/1.1 204 No Content\r\nA:1\r\n\r\n";
      ASSERT_EQ(FeedAll(p, next, step, false), next.size());
      ASSERT_EQ(kept.size(), 2u);
      EXPECT_EQ(kept[0], "HTTP/1.1 204 No Content");
      EXPECT_EQ(kept[1], "A:1");
      EXPECT_EQ(kept.Name(1), "A");
      EXPECT_EQ(kept.Value(1), "1");
    }
  }
}

TEST(HttpResponseParserTest, StopsWhenTheSinkAsksAndResumes) {
  RecordingSink sink;
  // Lower than the 5 bytes of the first chunk, so the stop is asked for while the answer is far
  // from its end.
  sink.StopAfterBodyBytes = 3;
  HttpResponseParser p(sink);
  p.Reset(false);
  const std::string input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const size_t first = p.Feed(input.data(), input.size());
  EXPECT_LT(first, input.size());
  // Five bytes although the bound is 3: the sink gets the piece whole and can ask for a stop only
  // after taking it. A pausing client has to be ready to hold the piece that made it pause.
  EXPECT_EQ(sink.Body, "hello");
  // Without this the body, already above the bound, would ask for a stop again at the next piece.
  sink.StopAfterBodyBytes = 0;
  // The caller offers the unread rest again. The count returned by the first call is the only
  // record of where to go on, so it must be exact to the byte.
  const size_t rest = p.Feed(input.data() + first, input.size() - first);
  EXPECT_EQ(first + rest, input.size());
  EXPECT_EQ(sink.Body, "hello world");
  EXPECT_TRUE(p.Complete());
}

TEST(HttpResponseParserTest, LeavesBytesAfterTheResponseAndResetsForTheNext) {
  RecordingSink sink;
  HttpResponseParser p(sink);
  p.Reset(false);
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab";
  const std::string input = first + "HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n";
  // The first answer is 17 + 19 + 2 + 2 = 40 bytes, and exactly these are taken although more lie
  // in the buffer. The rest belongs to the next answer and stays with the caller.
  EXPECT_EQ(p.Feed(input.data(), input.size()), first.size());
  EXPECT_TRUE(p.Complete());
  // Needed between two answers; it is given the request kind again because that decides whether
  // the next answer has a body.
  p.Reset(false);
  EXPECT_EQ(p.Feed(input.data() + first.size(), input.size() - first.size()),
            input.size() - first.size());
  EXPECT_EQ(p.StatusCode(), 404);
  EXPECT_EQ(sink.Completes, 2);
}


// What a sink saw, in order, and how the parser ended: two feeds of one answer must agree.
struct TracingSink : HttpResponseSink {
  const HttpResponseParser* Parser = nullptr;
  // One text per event, its first letter telling the kind, so two readings compare as plain
  // vectors and a mismatch prints readably.
  std::vector<std::string> Events;
  void OnResponseLine(std::string_view line, bool statusLine) override {
    Events.push_back((statusLine ? "S " : "L ") + std::string(line));
  }
  void OnResponseHeaderLine(std::string_view line, size_t colon) override {
    Events.push_back("H " + std::string(line) + " @" + std::to_string(colon) +
                     (Parser->LineEndFollows() ? " crlf" : ""));
    if (Parser->LineEndFollows()) {
      EXPECT_EQ(std::string_view(line.data() + line.size(), 2), "\r\n");
    }
  }
  void OnResponseHeaderEnd() override { Events.push_back("E"); }
  bool OnResponseBody(const char* data, size_t count) override {
    // How many pieces a body comes in depends on the reads, so adjoining pieces are joined. "abc"
    // read byte by byte grows from "B a" to "B abc", the same event as from one read.
    if (!Events.empty() && Events.back().starts_with("B ")) {
      Events.back().append(data, count);
    } else {
      Events.push_back("B " + std::string(data, count));
    }
    return true;
  }
  void OnResponseComplete() override { Events.push_back("C"); }
};

// Feeds one answer and returns its events plus a last entry with the outcome. A firstRead of 0
// means no special first read, and a step of 0 means all that is left. FeedEnd is not called, so
// an answer without a length stays incomplete, and the readings must agree on that too.
std::vector<std::string> Trace(const std::string& input, size_t firstRead, size_t step) {
  TracingSink sink;
  HttpResponseParser p(sink);
  sink.Parser = &p;
  p.Reset(false);
  size_t used = 0;
  while (used < input.size()) {
    // While used is 0 the special size applies. That is the first round only, since a Feed that
    // takes less than offered ends the loop.
    const size_t want = used == 0 && firstRead != 0 ? firstRead : step;
    const size_t n = std::min(want == 0 ? input.size() : want, input.size() - used);
    const size_t took = p.Feed(input.data() + used, n);
    used += took;
    if (took < n) break;
  }
  // The LF-only line end leaves no CR after the line: that mark is the one difference a
  // split may make (a line carried over reads as one without it).
  for (std::string& e : sink.Events) {
    // 5 is the length of " crlf".
    if (e.ends_with(" crlf")) e.resize(e.size() - 5);
  }
  // Where a refusal stops reading may differ (a cut line is refused once it cannot fit).
  sink.Events.push_back("error " + std::to_string(static_cast<int>(p.Error())) + " complete " +
                        std::to_string(p.Complete()) +
                        (p.Failed() ? std::string() : " used " + std::to_string(used)));
  return sink.Events;
}

// Header lines read whole in one read take another road through the parser than lines cut by
// reads: every answer here is read whole, cut at every byte into two reads, and in small and
// block-sized steps, and every way must see the same lines, colons, ends, body and outcome
// (interim answers, several colons on either side of the walk's blocks, a CR or NUL after the
// first colon, folding, the line, line-count and byte limits at and over them, trailers).
TEST(HttpResponseParserTest, ReadsEveryAnswerAlikeWholeOrCut) {
  using namespace std::string_literals;
  const size_t maxLine = HttpResponseParser::MaxLineLength;
  const auto lines = [](size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
    return s;
  };
  const auto bytes = [&](size_t total, const std::string& status) {
    // A header of exactly `total` bytes from the status line to the empty line.
    std::string s = status;
    const std::string end = "Content-Length: 0\r\n\r\n";
    while (s.size() + maxLine + 2 + end.size() <= total) {
      s += "X: " + std::string(maxLine - 3, 'a') + "\r\n";
    }
    // "Y: " and CR LF are the 5 bytes, so the header has exactly `total` bytes. As above, the full
    // lines must leave at least that many.
    s += "Y: " + std::string(total - s.size() - end.size() - 5, 'y') + "\r\n";
    return s + end;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // No outcome is written beside the answers, as the uncut reading serves as the reference. The
  // sizes lie right at the limits: "A: " with maxLine - 3 bytes is a line of maxLine, with maxLine
  // - 2 it is one too long. MaxHeaderLines - 2 fields make the full count with the status and the
  // empty line, and MaxHeaderLines - 1 go one over.
  const std::vector<std::string> answers = {
      "HTTP/1.1 100 Continue\r\n\r\n" + ok + "A: 1\r\nContent-Length: 3\r\n\r\nabc",
      "\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 103 Early\nLink: </a>; rel=x\n\n" + ok +
          "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: a:b:c\r\nU:" +
          std::string(40, 'u') + ":v\r\n\r\n",
      [] {
        std::string s;
        for (int i = 0; i < 17; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
        return s + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      }(),
      "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n",
      ok + "A: 1\r\n folded\r\nContent-Length: 0\r\n\r\n",
      ok + "Location: http://h:1/a:b" + std::string(20, 'p') + ":c\r\n" +
          std::string(15, 'n') + ":" + std::string(16, 'v') + ":" + std::string(16, 'w') +
          ":\r\n" + std::string(31, 'n') + ":\r\n" + std::string(32, 'n') + "\r\n" +
          "Content-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n",
      ok + "A:" + std::string(20, 'a') + "\r" + std::string(20, 'b') + "\r\n\r\n",
      ok + "A:" + std::string(30, 'a') + "\0b"s + "\r\n\r\n",
      ok + "A" + std::string(33, 'a') + "\0:b"s + "\r\n\r\n",
      ok + "A: " + std::string(maxLine - 3, 'a') + "\r\nContent-Length: 0\r\n\r\n",
      ok + "A: " + std::string(maxLine - 3, 'a') + "\nContent-Length: 0\r\n\r\n",
      ok + "A: " + std::string(maxLine - 2, 'a') + "\r\nContent-Length: 0\r\n\r\n",
      ok + "A: " + std::string(maxLine - 2, 'a') + "\nContent-Length: 0\r\n\r\n",
      ok + lines(HttpResponseParser::MaxHeaderLines - 2) + "\r\n",
      ok + lines(HttpResponseParser::MaxHeaderLines - 1) + "\r\n",
      bytes(HttpResponseParser::MaxHeaderBytes, ok),
      bytes(HttpResponseParser::MaxHeaderBytes + 1, ok),
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (size_t a = 0; a < answers.size(); ++a) {
    const std::string& input = answers[a];
    SCOPED_TRACE("answer " + std::to_string(a));
    const std::vector<std::string> whole = Trace(input, 0, 0);
    const bool large = input.size() > 1000;
    // Steps of 15 and 17 move the read border by one byte per read against a grid of 16, while 16
    // keeps it in place, so borders meet lines at many different offsets.
    for (size_t step : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}}) {
      SCOPED_TRACE("step " + std::to_string(step));
      ASSERT_EQ(Trace(input, 0, step), whole);
    }
    // Starts at 1 because a first read of 0 means no cut. Large answers are sampled to keep the
    // run short: 10000 bytes would be cut at 11 places (1, 998, up to 9971) and not at 9999.
    for (size_t cut = 1; cut < input.size(); cut += large ? 997 : 1) {
      SCOPED_TRACE("cut " + std::to_string(cut));
      // The first read ends at the cut and the second takes the rest, so a line across the cut is
      // gathered from two reads while the lines after it are read whole.
      ASSERT_EQ(Trace(input, cut, 0), whole);
    }
  }
}

}  // namespace
}  // namespace zv::platform
