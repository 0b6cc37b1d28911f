// The request head reader in forward-proxy mode, as the content proxy's intake feeds it: the
// request target's forms, the target's scheme, host and port, and the proxy's own lines.
#include <gtest/gtest.h>

#include <string>

#include "engine/proxy/connection/request_head.h"

namespace zv {
namespace {

// Feeds a head given with CR LF line ends, line by line as line mode delivers it.
HeadStep FeedAll(RequestHeadReader& reader, const std::string& text) {
  // The callers choose the mode before this call, so the tests also rely on Reset leaving
  // forward-proxy mode as it was.
  reader.Reset(32768);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // end becomes the position after the LF, so each piece keeps its line end; a last piece
    // without LF is fed as it is.
    end = end == std::string::npos ? text.size() : end + 1;
    const HeadStep step = reader.Feed(std::string_view(text).substr(start, end - start), false);
    // The first result other than More ends the feeding: after a refused request line, the Host
    // line is not fed.
    if (step != HeadStep::More) return step;
    start = end;
  }
  // The text ran out before the head ended. Callers that expect Complete fail on this value
  // instead of reading half a head.
  return HeadStep::More;
}

TEST(ForwardProxyHeadTest, TheTargetComesFromTheRequestLine) {
  // An empty Scheme is not a refusal: "/origin" and CONNECT targets carry none. The first case
  // shows the clean-up: the host is lowered and loses its final dot, port 80 follows from http,
  // and the query is left out of Path.
  const struct {
    const char* Line;
    const char* Scheme;  // nullptr: refused (400)
    const char* Host;
    const char* Port;
    const char* Path;
  } Cases[] = {
      {"GET http://Example.COM./a/b?x=1 HTTP/1.1", "http", "example.com", "80", "/a/b"},
      {"GET https://example.com/ HTTP/1.1", "https", "example.com", "443", "/"},
      {"GET HTTP://example.com:8081 HTTP/1.1", "http", "example.com", "8081", "/"},
      {"GET http://user:pw@example.com/x HTTP/1.1", nullptr, "", "", ""},
      {"GET http://user@example.com/x HTTP/1.1", nullptr, "", "", ""},
      {"CONNECT user@example.com:443 HTTP/1.1", nullptr, "", "", ""},
      {"GET http:///x HTTP/1.1", nullptr, "", "", ""},
      {"GET http://[::1]:81/x HTTP/1.1", "http", "::1", "81", "/x"},
      {"GET /origin HTTP/1.1", "", "", "", "/origin"},
      {"CONNECT example.com:443 HTTP/1.1", "", "example.com", "443", ""},
      {"CONNECT example.com HTTP/1.1", nullptr, "", "", ""},
      {"CONNECT http://example.com/ HTTP/1.1", nullptr, "", "", ""},
      {"GET example.com:443 HTTP/1.1", nullptr, "", "", ""},
      {"GET http://example.com:0/ HTTP/1.1", nullptr, "", "", ""},
      {"GET http://example.com:65536/ HTTP/1.1", nullptr, "", "", ""},
      {"GET http://:80/ HTTP/1.1", nullptr, "", "", ""},
      {"GET http://exa\"mple.com/ HTTP/1.1", nullptr, "", "", ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    RequestHeadReader reader;
    reader.SetForwardProxyMode(true);
    // The Host line names another host on purpose: a reader that took the target from it would
    // fail the TargetHost check.
    const HeadStep step = FeedAll(reader, std::string(c.Line) + "\r\nHost: other.example\r\n\r\n");
    if (c.Scheme == nullptr) {
      EXPECT_EQ(step, HeadStep::Refused);
      EXPECT_EQ(std::string(reader.Status()).substr(0, 3), "400");
      // A refused head ends the case here, because its fields are not defined by the table.
      continue;
    }
    ASSERT_EQ(step, HeadStep::Complete);
    const RequestHead& head = reader.Head();
    EXPECT_EQ(head.TargetScheme, c.Scheme);
    EXPECT_EQ(head.TargetHost, c.Host);
    EXPECT_EQ(head.TargetPort, c.Port);
    EXPECT_EQ(head.Path, c.Path);
    EXPECT_EQ(head.Host, "other.example") << "the Host line is kept as sent, never the target";
  }
}

// The target's port is kept as its number in decimal, whatever zeros lead it.
TEST(ForwardProxyHeadTest, TheTargetPortIsItsNumber) {
  // The limit is on digits as well as on value: "00080" has five and becomes 80, while "065535"
  // has six and is refused although its number would be in range.
  const struct {
    const char* Line;
    const char* Port;
  } Cases[] = {
      {"GET http://example.com:0081/x HTTP/1.1", "81"},
      {"GET http://example.com:00080/x HTTP/1.1", "80"},
      {"GET http://[::1]:065535/x HTTP/1.1", nullptr},  // six digits
      {"CONNECT example.com:0443 HTTP/1.1", "443"},
      {"GET http://example.com:10/x HTTP/1.1", "10"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    RequestHeadReader reader;
    reader.SetForwardProxyMode(true);
    const HeadStep step = FeedAll(reader, std::string(c.Line) + "\r\nHost: a\r\n\r\n");
    if (c.Port == nullptr) {
      EXPECT_EQ(step, HeadStep::Refused);
      continue;
    }
    ASSERT_EQ(step, HeadStep::Complete);
    EXPECT_EQ(reader.Head().TargetPort, c.Port);
  }
}

TEST(ForwardProxyHeadTest, ProxyLinesAreRecordedAndCountForKeepAlive) {
  // No case has a Connection line, so the version's default and Proxy-Connection decide alone: 1.0
  // closes unless told keep-alive, 1.1 stays open unless told close. The 1.0 heads are also
  // complete without a Host line.
  const struct { const char* Head; bool KeepAlive; } Cases[] = {
      {"GET http://a/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", true},
      {"GET http://a/ HTTP/1.0\r\n\r\n", false},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n", false},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Head);
    RequestHeadReader reader;
    reader.SetForwardProxyMode(true);
    ASSERT_EQ(FeedAll(reader, c.Head), HeadStep::Complete);
    EXPECT_EQ(reader.Head().KeepAlive, c.KeepAlive);
  }
  // A fresh reader checks the recorded texts: the value alone is kept, without the line's name or
  // the blank after the colon.
  RequestHeadReader reader;
  reader.SetForwardProxyMode(true);
  ASSERT_EQ(FeedAll(reader, "GET http://a/ HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic dTpw\r\n"
                            "Proxy-Connection: keep-alive\r\n\r\n"),
            HeadStep::Complete);
  EXPECT_EQ(reader.Head().ProxyAuthorization, "Basic dTpw");
  EXPECT_EQ(reader.Head().ProxyConnection, "keep-alive");
  // Without forward-proxy mode the reader keeps its reverse-proxy behaviour.
  RequestHeadReader plain;
  // The absolute form is accepted in this mode too, but only its path is used: "/x" is kept, while
  // the target host and the proxy credentials stay empty.
  ASSERT_EQ(FeedAll(plain, "GET http://a/x HTTP/1.1\r\nHost: a\r\nProxy-Authorization: Basic x\r\n\r\n"),
            HeadStep::Complete);
  EXPECT_EQ(plain.Head().ProxyAuthorization, "");
  EXPECT_EQ(plain.Head().TargetHost, "");
  EXPECT_EQ(plain.Head().Path, "/x");
}

}  // namespace
}  // namespace zv
