/*
 * Checks the text rules for reading a request head: splitting the request line, recognising header
 * lines, reading Content-Length and deciding whether the connection stays open. The functions are
 * called directly on strings, without a connection, and answer through return values and output
 * arguments.
 */
#include "engine/mtserver/http_request.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(HttpRequestTest, RequestLine) {
  // The method is upper-cased, and the target splits at its first question mark: "/a/b?x=1?y"
  // gives the path "/a/b" and the parameters "x=1?y". A missing version is accepted, but a
  // trailing space with nothing after it is refused.
  const struct {
    const char* Line;
    THttpSyntaxStatus Status;
    const char* Method;
    const char* Path;
    const char* Params;
    const char* Version;
  } Cases[] = {
      {"GET / HTTP/1.1", THttpSyntaxStatus::Ok, "GET", "/", "", "HTTP/1.1"},
      {"get /a/b?x=1?y HTTP/1.0", THttpSyntaxStatus::Ok, "GET", "/a/b", "x=1?y", "HTTP/1.0"},
      // The answers never echo the client's version text: a version other than 1.1, or none,
      // is read as HTTP/1.0.
      {"GET /x HTTP/1.7", THttpSyntaxStatus::Ok, "GET", "/x", "", "HTTP/1.0"},
      {"GET /x http/1.1", THttpSyntaxStatus::Ok, "GET", "/x", "", "HTTP/1.1"},
      {"POST /p", THttpSyntaxStatus::Ok, "POST", "/p", "", "HTTP/1.0"},
      // Refused lines leave the fields as they were.
      {"HEAD", THttpSyntaxStatus::BadRequest, "-", "-", "-", "-"},
      {"POST /p ", THttpSyntaxStatus::BadRequest, "-", "-", "-", "-"},
      {"GET /x HTTP/2.0", THttpSyntaxStatus::VersionNotSupported, "-", "-", "-", "-"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    // No accepted row expects "-", so a field written before a line is refused would show up.
    std::string m = "-", p = "-", q = "-", v = "-";
    EXPECT_EQ(ParseRequestLine(c.Line, m, p, q, v), c.Status);
    EXPECT_EQ(m, c.Method);
    EXPECT_EQ(p, c.Path);
    EXPECT_EQ(q, c.Params);
    EXPECT_EQ(v, c.Version);
  }
}

TEST(HttpRequestTest, HeaderNamesMatchWholeNames) {
  // The name must match in full right up to the colon, in any letter case, so "Host :x" and
  // "Hostx: y" are both Other. Blanks and tabs before the value are skipped, while trailing ones
  // stay in it.
  const struct {
    const char* Line;
    THttpHeaderId Id;
    const char* Value;
  } Cases[] = {
      {"Content-Length:   12", THttpHeaderId::ContentLength, "12"},
      {"content-type:text/x ", THttpHeaderId::ContentType, "text/x "},
      {"ACCEPT: */*", THttpHeaderId::Accept, "*/*"},
      {"Accept-Encoding: gzip", THttpHeaderId::AcceptEncoding, "gzip"},
      {"Accept-Charset: utf-8", THttpHeaderId::Other, "utf-8"},
      {"Host :x", THttpHeaderId::Other, "x"},
      {"Hostx: y", THttpHeaderId::Other, "y"},
      {"Host:\tlocalhost:8080", THttpHeaderId::Host, "localhost:8080"},
      {"Transfer-Encoding: chunked", THttpHeaderId::TransferEncoding, "chunked"},
      {"Range: bytes=0-1", THttpHeaderId::Range, "bytes=0-1"},
      {"Expect: 100-continue", THttpHeaderId::Expect, "100-continue"},
      {"no colon here", THttpHeaderId::Other, ""},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    // A string_view owns no characters, so it may be used only while the text behind it lives; the
    // literals in the table last for the whole run.
    std::string_view value;
    EXPECT_EQ(ClassifyHeaderLine(c.Line, value), c.Id);
    EXPECT_EQ(value, c.Value);
  }
}

TEST(HttpRequestTest, ContentLengthIsStrict) {
  EXPECT_EQ(ParseContentLength(" 42 "), std::optional<int64_t>(42));
  EXPECT_EQ(ParseContentLength("0"), std::optional<int64_t>(0));
  // Above 4294967295, so a 32-bit length would not hold it.
  EXPECT_EQ(ParseContentLength("5000000000"), std::optional<int64_t>(5000000000));
  // Blanks are allowed around the number but not inside it, and signs are refused. The last entry
  // is larger than int64_t can hold (9223372036854775807) and must fail, not wrap.
  const char* Bad[] = {"", "-1", "+1", "1x", "1 2", "0x10", "9999999999999999999"};
  for (const char* b : Bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseContentLength(b).has_value());
  }
}

TEST(HttpRequestTest, KeepAliveRule) {
  // Before is the decision so far, After the one once the Connection value is read. For HTTP/1.0,
  // "keep-alive" must be the whole value to turn it on. For HTTP/1.1, "close" counts anywhere in
  // the list, and a value without it, such as "TE", turns keeping alive on. With HTTP/2.0 the
  // earlier decision stands.
  const struct {
    const char* Version;
    const char* Value;
    bool Before;
    bool After;
  } Cases[] = {
      {"HTTP/1.0", "Keep-Alive", false, true},
      {"HTTP/1.0", "keep-alive, TE", false, false},
      {"HTTP/1.0", "close", true, false},
      {"HTTP/1.1", "keep-alive", false, true},
      {"HTTP/1.1", "Close", true, false},
      {"HTTP/1.1", "TE, close", true, false},
      {"HTTP/1.1", "TE", false, true},
      {"HTTP/2.0", "close", true, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Version) + " " + c.Value);
    EXPECT_EQ(KeepAliveAfterConnection(c.Version, c.Value, c.Before), c.After);
  }
}

}  // namespace
}  // namespace zv
