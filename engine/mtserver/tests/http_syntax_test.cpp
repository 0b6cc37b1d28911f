/*
 * Pins down which request and header lines the HTTP syntax checks accept, and what they hand back.
 * Most tests run a table of lines through CheckRequestLine or CheckHeaderLine and compare the
 * status; where a parts struct is passed, the split fields are compared too. One test moves single
 * bytes through long texts to show that the verdict doesn't depend on position. The last covers
 * the status texts and the version written in answers.
 */
#include "engine/mtserver/http_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

using S = THttpSyntaxStatus;
using namespace std::string_literals;

// A line is checked without its line ending, so a trailing CR is refused like any other control
// byte. Exactly one space separates the fields. A well-formed version with a major number of 2 or
// more gives VersionNotSupported, while a malformed one such as "1.10" gives BadRequest.
TEST(HttpSyntaxTest, RequestLines) {
  const struct {
    // Must be std::string, not const char*: cases with the s suffix hold a NUL byte, and a C
    // string would stop there and test a shorter line.
    std::string Line;
    S Status;
  } Cases[] = {
      {"GET / HTTP/1.1", S::Ok},
      {"get /a?b=1 HTTP/1.0", S::Ok},  // a token in any case; the method is upper-cased later
      {"M-SEARCH * HTTP/1.1", S::Ok},
      {"GET /caf\xc3\xa9 HTTP/1.1", S::Ok},  // bytes above 127 in the target pass
      {"GET / HTTP/1.9", S::Ok},
      {"GET / HTTP/0.9", S::Ok},  // read as HTTP/1.0
      {"GET / http/1.1", S::Ok},  // the name in any letter case
      {"GET /", S::Ok},           // no version: read as HTTP/1.0
      {"GET / HTTP/2.0", S::VersionNotSupported},
      {"GET / HTTP/3.1", S::VersionNotSupported},
      {"GET / HTTP/9.0", S::VersionNotSupported},
      {"GET / ", S::BadRequest},  // a space, then no version
      {"GET", S::BadRequest},
      {"GET  / HTTP/1.1", S::BadRequest},
      {"GET /  HTTP/1.1", S::BadRequest},
      {"GET / HTTP/1.1 ", S::BadRequest},
      {" GET / HTTP/1.1", S::BadRequest},
      {"GET\t/ HTTP/1.1", S::BadRequest},
      {"GET / HTTP/1.10", S::BadRequest},
      {"GET / HTTP/11", S::BadRequest},
      {"GET / HTTP/1.x", S::BadRequest},
      {"GET / HTTPS/1.1", S::BadRequest},
      {"GET / HTTP/1.1 extra", S::BadRequest},
      {"G(T / HTTP/1.1", S::BadRequest},
      {"GET /a\0b HTTP/1.1"s, S::BadRequest},
      {"GET /a\rb HTTP/1.1", S::BadRequest},
      {"GET /a\x7f HTTP/1.1", S::BadRequest},
      {"GET / HTTP/1.1\r", S::BadRequest},
      {"GET / HTTP/1.1\0"s, S::BadRequest},
      {"", S::BadRequest},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(CheckRequestLine(c.Line), c.Status);
  }
  THttpRequestLineParts parts;
  ASSERT_EQ(CheckRequestLine("PUT /x?y HTTP/1.0", &parts), S::Ok);
  EXPECT_EQ(parts.Method, "PUT");
  EXPECT_EQ(parts.Target, "/x?y");
  EXPECT_EQ(parts.Minor, 0);
  // The version read: HTTP/1.1 only for "1.1" in any letter case, HTTP/1.0 for every other.
  const struct {
    const char* Line;
    int Minor;
  } Versions[] = {
      {"GET / HTTP/1.1", 1}, {"GET / http/1.1", 1}, {"GET / HTTP/1.0", 0}, {"GET / hTTp/1.0", 0},
      {"GET / HTTP/1.2", 0}, {"GET / HTTP/1.9", 0}, {"GET / HTTP/0.9", 0}, {"GET /", 0},
  };
  for (const auto& v : Versions) {
    SCOPED_TRACE(v.Line);
    // The same parts object serves every case, so a successful check must overwrite Minor. The
    // third line would still show 1 from the second if "1.0" left the field alone.
    ASSERT_EQ(CheckRequestLine(v.Line, &parts), S::Ok);
    EXPECT_EQ(parts.Minor, v.Minor);
    EXPECT_EQ(parts.Target, "/");
  }
}

TEST(HttpSyntaxTest, HeaderLines) {
  // The name must be a non-empty token directly followed by the colon. In the value, tab is the
  // one control byte let through, and bytes above 127 pass.
  const struct {
    std::string Line;
    S Status;
  } Cases[] = {
      {"Host: example.org", S::Ok},
      {"Content-Length:52", S::Ok},
      {"X-Empty:", S::Ok},
      {"X-Tab:\tvalue\t", S::Ok},
      {"X-Obs: caf\xc3\xa9", S::Ok},
      {"Content-Length : 52", S::BadRequest},  // white space before the colon: smuggling
      {"Content-Length\t: 52", S::BadRequest},
      {" Host: x", S::BadRequest},              // obsolete line folding
      {"\tfolded", S::BadRequest},
      {"no colon here", S::BadRequest},
      {": no name", S::BadRequest},
      {"Na(me: x", S::BadRequest},
      {"X-Nul: a\0b"s, S::BadRequest},
      {"X-N\0ul: a"s, S::BadRequest},
      {"X-Cr: a\rb", S::BadRequest},
      {"X-Cr: ab\r", S::BadRequest},
      {"X-Bell: \x07", S::BadRequest},
      {"X-Del: \x7f", S::BadRequest},
      {"X-Ctl: a\x01b", S::BadRequest},
      {"X-Esc: \x1b[0m", S::BadRequest},
      {"X-Lf: a\nb", S::BadRequest},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    EXPECT_EQ(CheckHeaderLine(c.Line), c.Status);
  }
}

// Targets and values are read several bytes at a time: each byte is judged the same at every
// place of a long target or value, next to bytes above 127.
TEST(HttpSyntaxTest, EveryPlaceOfALongTargetOrValue) {
  // Tab and space are the bytes whose verdict differs: a value may hold them, but in a request
  // line they break the target.
  const struct {
    char Byte;
    S InTarget;
    S InValue;
  } Bytes[] = {
      {'\0', S::BadRequest, S::BadRequest},   {'\x01', S::BadRequest, S::BadRequest},
      {'\t', S::BadRequest, S::Ok},           {'\n', S::BadRequest, S::BadRequest},
      {'\r', S::BadRequest, S::BadRequest},   {'\x1f', S::BadRequest, S::BadRequest},
      {' ', S::BadRequest, S::Ok},            {'!', S::Ok, S::Ok},
      {'~', S::Ok, S::Ok},                    {'\x7f', S::BadRequest, S::BadRequest},
      {'\x80', S::Ok, S::Ok},                 {'\xff', S::Ok, S::Ok},
  };
  for (const auto& b : Bytes) {
    // Sizes 1 to 40 with every position give 820 placements per byte, so each byte lands at the
    // start, middle and end of a word as well as in a leftover tail.
    for (std::size_t size = 1; size <= 40; ++size) {
      for (std::size_t at = 0; at < size; ++at) {
        // Both fillers are valid in targets and values, so the planted byte alone decides the
        // result. The parity of the position picks the neighbours: at 3 they are all \xc3, at 4
        // all 'a'.
        std::string text(size, at % 2 == 0 ? 'a' : '\xc3');
        text[at] = b.Byte;
        // Going through unsigned char prints \xff as 255 rather than -1 where char is signed.
        SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(b.Byte))
                                        << " at " << at << " of " << size);
        EXPECT_EQ(CheckRequestLine("GET /" + text + " HTTP/1.1"), b.InTarget);
        EXPECT_EQ(CheckRequestLine("GET /" + text), b.InTarget);
        EXPECT_EQ(CheckHeaderLine("X-Long: " + text), b.InValue);
      }
    }
  }
  // Lines shorter than a word.
  const struct {
    std::string Line;
    S Status;
  } Short[] = {
      {"A:\tb", S::Ok},        {"A: \xff", S::Ok},      {"A:\x01", S::BadRequest},
      {"A: b\x7f", S::BadRequest}, {"G /\xc3\xa9", S::Ok}, {"G /\x7f", S::BadRequest},
      {"G /a\tb", S::BadRequest},
  };
  for (const auto& c : Short) {
    SCOPED_TRACE(c.Line);
    // The first letter picks the checker: lines starting with 'G' are request lines, the others
    // are headers.
    EXPECT_EQ(c.Line[0] == 'G' ? CheckRequestLine(c.Line) : CheckHeaderLine(c.Line), c.Status);
  }
}

TEST(HttpSyntaxTest, HeaderLineParts) {
  // Blanks and tabs are trimmed from both ends of the value but kept inside it, so "\tone two\t "
  // yields "one two" and a value of blanks alone yields "". The name keeps its letter case.
  const struct {
    const char* Line;
    const char* Name;
    const char* Value;
  } Cases[] = {
      {"Host: example.org", "Host", "example.org"},
      {"X-Empty:", "X-Empty", ""},
      {"X-Blanks: \t ", "X-Blanks", ""},
      {"X-Tab:\tone two\t ", "X-Tab", "one two"},
      {"content-length:52", "content-length", "52"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Line);
    THttpHeaderLineParts parts;
    ASSERT_EQ(CheckHeaderLine(c.Line, &parts), S::Ok);
    EXPECT_EQ(parts.Name, c.Name);
    EXPECT_EQ(parts.Value, c.Value);
  }
}

TEST(HttpSyntaxTest, StatusAndVersionTexts) {
  EXPECT_EQ(HttpSyntaxStatusText(S::BadRequest), "400 Bad Request");
  EXPECT_EQ(HttpSyntaxStatusText(S::VersionNotSupported), "505 HTTP Version Not Supported");
  EXPECT_EQ(HttpAnswerVersion(0), "HTTP/1.0");
  EXPECT_EQ(HttpAnswerVersion(1), "HTTP/1.1");
  // A minor number above 1 is still answered as HTTP/1.1. CheckRequestLine reports "HTTP/1.9" as
  // minor 0, so this case has to be called directly.
  EXPECT_EQ(HttpAnswerVersion(9), "HTTP/1.1");
}

}  // namespace
}  // namespace zv
