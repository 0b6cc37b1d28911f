/*
 * Feeds request heads to a RequestHeadReader and checks how it judges them: which are refused and
 * with what status, which bytes a name or method may hold, where the size limit falls, what the
 * parsed head contains and how heads are pooled. FeedAll is the usual way in: it resets the
 * reader, hands over one line at a time and stops at the first step other than More. One reader
 * serves many heads in a row, so the tests also depend on Reset leaving nothing behind.
 */
#include "engine/proxy/connection/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv {
namespace {

// Status is empty when the text ran out while the reader still wanted more lines.
struct Fed {
  HeadStep Step;
  std::string Status;
};

// Feeds a head given as one text with CR LF line ends, line by line as line mode delivers it.
Fed FeedAll(RequestHeadReader& reader, const std::string& text, size_t maxBytes = 32768) {
  // Clears what the last head left, even a refused one, so table cases can share a reader.
  reader.Reset(maxBytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line keeps its LF: "GET / HTTP/1.1\r\n\r\n" is fed as bytes 0 to 15, then 16 and 17. A
    // last piece without LF runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const HeadStep step = reader.Feed(std::string_view(text).substr(start, end - start), false);
    // The first verdict ends the feeding; any text behind the deciding line is not handed over.
    if (step != HeadStep::More) return {step, reader.Status()};
    start = end;
  }
  return {HeadStep::More, ""};
}

TEST(RequestHeadTest, TheSmugglingTableAndOtherFramingErrorsAreRefused) {
  // The value alone exceeds the line limit by ten bytes, whatever the length of the field name.
  const std::string longLine(RequestHeadReader::MaxLineLength + 10, 'a');
  // Some refusals depend on combinations: Transfer-Encoding alone gives 411, but together with
  // Content-Length it gives 400. The over-long case has no Host line either, yet expects 431,
  // because the long line is judged before the end of the head could show that Host is absent.
  const struct { const char* Name; std::string Text; const char* Status; } cases[] = {
      {"CL and TE", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"TE only", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "411"},
      {"two different CL", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "400"},
      {"negative CL", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "400"},
      {"CL list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\n\r\n", "400"},
      {"CL plus sign", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", "400"},
      {"space before colon", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length : 5\r\n\r\n", "400"},
      {"folded line", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n  continued\r\n\r\n", "400"},
      {"bare CR inside", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r2\r\n\r\n", "400"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "400"},
      {"absolute form without Host", "GET http://a/ HTTP/1.1\r\n\r\n", "400"},
      {"absolute form naming no host", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"major version above 1", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "505"},
      {"bad version", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", "400"},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\x01\r\n\r\n", "400"},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\x7f\r\n\r\n", "400"},
      {"absolute form with user information", "GET http://user@a/ HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"absolute form with only a port", "GET http://:80/x HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"no target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", "400"},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", "400"},
      {"over-long line", "GET / HTTP/1.1\r\nX-Long: " + longLine + "\r\n\r\n", "431"},
  };
  RequestHeadReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Fed fed = FeedAll(reader, c.Text);
    EXPECT_EQ(fed.Step, HeadStep::Refused);
    // Only the three-digit code is compared, so the wording behind it may change freely.
    EXPECT_EQ(fed.Status.substr(0, 3), c.Status);
  }
}

TEST(RequestHeadTest, NamesAndMethodsTakeEveryTokenByteAndNoOther) {
  // The token bytes, listed as allowed (digits, letters and these marks).
  const std::string marks = "!#$%&'*+-.^_`|~";
  RequestHeadReader reader;
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up turn negative; they fall outside the three ranges
    // and the marks, so they are expected to be refused.
    const char c = static_cast<char>(b);
    // These bytes would change the structure instead of testing the token rule: "X:Y: v" is a
    // valid field named X, and an LF would make FeedAll cut the line in two.
    if (c == '\n' || c == '\r' || c == '\0' || c == ':' || c == ' ') continue;  // other rules
    SCOPED_TRACE(b);
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       marks.find(c) != std::string::npos;
    const std::string inName =
        "GET / HTTP/1.1\r\nHost: a\r\nX" + std::string(1, c) + "Y: v\r\n\r\n";
    EXPECT_EQ(FeedAll(reader, inName).Step, token ? HeadStep::Complete : HeadStep::Refused);
    // Most accepted bytes give a method nobody defines, such as "G!T". It must still complete,
    // since the reader checks the method's bytes and not its meaning.
    const std::string inMethod = "G" + std::string(1, c) + "T / HTTP/1.1\r\nHost: a\r\n\r\n";
    EXPECT_EQ(FeedAll(reader, inMethod).Step, token ? HeadStep::Complete : HeadStep::Refused);
  }
}

TEST(RequestHeadTest, AHeadLargerThanTheLimitIsRefusedNeverEndedEarly) {
  std::string text = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (text.size() < 2000) text += "X-Fill: 0123456789\r\n";
  text += "\r\n";
  RequestHeadReader reader;
  // The limit is inclusive: 2007 bytes pass with a limit of 2007.
  EXPECT_EQ(FeedAll(reader, text, text.size()).Step, HeadStep::Complete);
  // With 2006 only the closing blank line crosses the limit, the point where a reader could
  // wrongly report a finished head.
  const Fed over = FeedAll(reader, text, text.size() - 1);
  EXPECT_EQ(over.Step, HeadStep::Refused);
  EXPECT_EQ(over.Status.substr(0, 3), "431");
  // The two pieces fed below total 30 bytes, well under 100, so the refusal can only come from the
  // overflow flag.
  reader.Reset(100);
  EXPECT_EQ(reader.Feed("GET / HTTP/1.1\r\n", false), HeadStep::More);
  EXPECT_EQ(reader.Feed("X-Partial: abc", true), HeadStep::Refused);  // the socket's buffer overflowed
}

TEST(RequestHeadTest, ReadsRequestLineValuesAndTheKeepAliveWish) {
  RequestHeadReader reader;
  ASSERT_EQ(FeedAll(reader,
                    "get http://Example.COM:8080/a/b.html?x=1&y=2 HTTP/1.1\r\n"
                    "Host: user:pw@front.example:81\r\nCookie: a=1\r\nCookie: b=2\r\n"
                    "Connection: keep-alive, Close\r\nContent-Length:  12 \r\n\r\n")
                .Step,
            HeadStep::Complete);
  // This refers to the reader's own head, so it is read only before the next FeedAll resets the
  // reader.
  const RequestHead& h = reader.Head();
  EXPECT_EQ(h.Method, "GET");
  EXPECT_EQ(h.Path, "/a/b.html");
  EXPECT_EQ(h.Query, "x=1&y=2");
  EXPECT_EQ(h.Host, "Example.COM:8080");  // the target's authority, not the Host line
  // Repeated Cookie lines are joined with "; " in the order they arrived.
  EXPECT_EQ(h.Cookie, "a=1; b=2");
  EXPECT_EQ(h.ContentLength, 12);
  EXPECT_FALSE(h.KeepAlive);  // "close" honoured
  // Host, two Cookie lines, Connection and Content-Length; the request line and the blank line do
  // not count.
  EXPECT_EQ(h.LineCount, 5u);

  // An HTTP/1.0 absolute-form request needs no Host line; the target's authority is the host.
  ASSERT_EQ(FeedAll(reader, "GET HTTPS://probe/x HTTP/1.0\r\n\r\n").Step, HeadStep::Complete);
  EXPECT_EQ(reader.Head().Host, "probe");
  EXPECT_EQ(reader.Head().Path, "/x");

  // Without a Connection line the version decides: 1.1 keeps the connection, 1.0 does not. The
  // last case also shows that an empty line before the request line is skipped.
  const struct { const char* Text; bool KeepAlive; } wishes[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& w : wishes) {
    SCOPED_TRACE(w.Text);
    ASSERT_EQ(FeedAll(reader, w.Text).Step, HeadStep::Complete);
    EXPECT_EQ(reader.Head().KeepAlive, w.KeepAlive);
  }
}

TEST(RequestHeadTest, AnIdleReaderHoldsNoHeadAndTheNextRequestReusesAPooledOne) {
  RequestHeadReader reader;
  ASSERT_EQ(FeedAll(reader, "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nCookie: c=1\r\n\r\n").Step,
            HeadStep::Complete);
  // Kept only to compare addresses later; it is not read through once the head is returned.
  const RequestHead* lent = &reader.Head();
  reader.ReturnHead();
  EXPECT_FALSE(reader.HoldsHead());
  const RequestHeadReader& idle = reader;
  EXPECT_EQ(idle.Head().Path, "");  // an idle reader shows an empty head
  EXPECT_EQ(idle.Head().LineCount, 0u);

  // Another connection of the same thread is lent the same head, emptied of the last request.
  RequestHeadReader other;
  // This request has no query, cookie or Host, so anything left from the first one would show in
  // the checks below.
  ASSERT_EQ(FeedAll(other, "GET /x HTTP/1.0\r\n\r\n").Step, HeadStep::Complete);
  EXPECT_EQ(&other.Head(), lent);
  EXPECT_EQ(other.Head().Path, "/x");
  EXPECT_EQ(other.Head().Query, "");
  EXPECT_EQ(other.Head().Cookie, "");
  EXPECT_EQ(other.Head().Host, "");
  EXPECT_EQ(other.Head().LineCount, 0u);
  other.ReturnHead();

  // A head that grew past the kept size goes back emptied of its memory.
  const std::string big(RequestHeadReader::MaxPooledHeadBytes, 'v');
  // Three values of at most 8000 bytes stay below FeedAll's default limit of 32768 but make the
  // head hold a lot of memory.
  ASSERT_EQ(FeedAll(reader, "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + big.substr(0, 8000) +
                                "\r\nReferer: " + big.substr(0, 8000) + "\r\nX-A: " +
                                big.substr(0, 8000) + "\r\n\r\n")
                .Step,
            HeadStep::Complete);
  reader.ReturnHead();
  EXPECT_FALSE(reader.HoldsHead());
  RequestHeadReader third;
  third.Reset(32768);
  EXPECT_LE(third.Head().HeldBytes(), RequestHeadReader::MaxPooledHeadBytes);
  third.ReturnHead();
}

// gzip is taken only when the client's list names it with a weight above zero.
TEST(RequestHeadTest, GzipIsAcceptedOnlyWithAWeightAboveZero) {
  // The refused names "x-gzip" and "gzipped" show that the whole coding name must match, while
  // "level=9" shows that the weight is found behind other parameters.
  const struct {
    const char* Value;
    bool Accepted;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br,GZIP", true},
      {"gzip;q=0.5", true},
      {"deflate, gzip ; Q=1", true},
      {"gzip;level=9;q=0.001", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"br, gzip;Q=0.0", false},
      {"identity;q=1, *;q=0", false},
      {"x-gzip", false},
      {"gzipped", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.Value), c.Accepted) << c.Value;
}

}  // namespace
}  // namespace zv
