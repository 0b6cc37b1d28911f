/*
 * Exercises the helpers that read and edit raw header text, cookies and content types as plain
 * strings. The editing helpers change the caller's string in place, so the table tests copy the
 * input, call the helper once and compare the whole string, which also catches damage to
 * neighbouring fields.
 */
#include "engine/core/header_utils.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// Content-Location stands before Location, so a search that matched inside a name would return
// "/old" for "location". The spaces around Location's value check that it is trimmed on both
// sides.
const char kBlock[] =
    "HTTP/1.1 302 Found\r\n"
    "Content-Location: /old\r\n"
    "Host: back.end\r\n"
    "Location:   http://back.end/x  \r\n"
    "X-Tail: 1\r\n";

TEST(HeaderUtils, FieldsMatchWholeNamesAtLineStart) {
  EXPECT_EQ(GetHeaderFieldValue(kBlock, "location"), "http://back.end/x");
  EXPECT_EQ(GetHeaderFieldValue(kBlock, "Content-Location"), "/old");
  EXPECT_EQ(GetHeaderFieldValue(kBlock, "host"), "back.end");
  // "ost" is the tail of "Host": a missing field and a partial name both give an empty string.
  EXPECT_EQ(GetHeaderFieldValue(kBlock, "ost"), "");
  EXPECT_EQ(GetHeaderFieldValue(kBlock, "Missing"), "");
  EXPECT_EQ(GetHeaderFieldValue("Host:x", "Host"), "x");
  // The position returned is that of the first letter of the name, not of the value or of the line
  // break before it.
  EXPECT_EQ(FindHeaderField(kBlock, "X-Tail"), std::string(kBlock).find("X-Tail"));
}

TEST(HeaderUtils, SetHeaderField) {
  const struct {
    const char* Name;
    const char* Value;
    bool Replace;
    bool Add;
    const char* Before;
    const char* After;
  } Cases[] = {
      // replaced in place, the neighbours kept
      {"Host", "front.end", true, false, "GET / HTTP/1.1\r\nA: 1\r\nHost: b\r\nC: 3\r\n",
       "GET / HTTP/1.1\r\nA: 1\r\nHost: front.end\r\nC: 3\r\n"},
      // "location" never touches Content-Location
      {"Location", "/new", true, false, "HTTP/1.1 302 X\r\nContent-Location: /c\r\n",
       "HTTP/1.1 302 X\r\nContent-Location: /c\r\nLocation: /new\r\n"},
      // an empty value removes the field
      {"Host", "", true, false, "GET / HTTP/1.1\r\nHost: b\r\nC: 3\r\n",
       "GET / HTTP/1.1\r\nC: 3\r\n"},
      // present without replace: unchanged
      {"Host", "x", false, false, "GET / HTTP/1.1\r\nHost: b\r\n", "GET / HTTP/1.1\r\nHost: b\r\n"},
      // absent: appended, a final empty line dropped first
      {"Via", "zv", true, false, "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nA: 1\r\nVia: zv\r\n"},
      // add without replace adds a second line
      {"Set-Cookie", "b=2", false, true, "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"},
      // Content-Length goes right after the first line
      {"Content-Length", "12", true, false, "HTTP/1.1 200 OK\r\nA: 1\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nA: 1\r\n"},
      // a last line without CR LF is replaced through the end
      {"A", "2", true, false, "HTTP/1.1 200 OK\r\nA: 1", "HTTP/1.1 200 OK\r\nA: 2\r\n"},
      // absent with an empty value: only the empty line is dropped
      {"Via", "", true, false, "HTTP/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Name) + " in " + c.Before);
    std::string block = c.Before;
    // Replace decides what happens to a line that is present, Add whether a second one may join
    // it. With both false an existing field wins, yet with Replace alone an absent field is still
    // appended, as the Via row shows.
    SetHeaderField(c.Name, c.Value, c.Replace, block, c.Add);
    EXPECT_EQ(block, c.After);
  }
}

// Removal takes the whole line with its CR LF and ignores the case of the name. A last line
// without CR LF is left alone, unlike in SetHeaderField, which replaces such a line through the
// end of the text.
TEST(HeaderUtils, RemoveHeaderField) {
  const struct {
    const char* Name;
    const char* Before;
    const char* After;
  } Cases[] = {
      {"location", "HTTP/1.1 302 X\r\nContent-Location: /c\r\nLocation: /l\r\nB: 2\r\n",
       "HTTP/1.1 302 X\r\nContent-Location: /c\r\nB: 2\r\n"},
      {"location", "HTTP/1.1 302 X\r\nContent-Location: /c\r\n",
       "HTTP/1.1 302 X\r\nContent-Location: /c\r\n"},
      {"B", "X\r\nB: no line end", "X\r\nB: no line end"},
      {"b", "X\r\nB: 1\r\n", "X\r\n"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Before);
    std::string block = c.Before;
    RemoveHeaderField(c.Name, block);
    EXPECT_EQ(block, c.After);
  }
}

// With Remove set, the pair goes together with the separator that follows it, so taking "a" from
// "a=1; b=2" leaves "b=2". Taking the last pair leaves the earlier semicolon: "a=1;". A cookie
// with an empty value gives the same answer as a missing one, and the text then stays unchanged.
TEST(HeaderUtils, GetCookieValue) {
  const struct {
    const char* Text;
    const char* Name;
    bool Remove;
    const char* Value;
    const char* Left;
  } Cases[] = {
      {"Cookie: a=1; b=2", "a", false, "1", "a=1; b=2"},
      {"Cookie: a=1; b=2", "a", true, "1", "b=2"},
      {"a=1; b=2", "b", false, "2", "a=1; b=2"},
      {"a=1; b=2", "b", true, "2", "a=1;"},
      {"a=1; b=2", "c", true, "", "a=1; b=2"},
      {"a=1,b=2", "a", false, "1", "a=1,b=2"},
      {"xa=9; a=1", "a", false, "1", "xa=9; a=1"},  // a whole name only
      {"xa=9", "a", false, "", "xa=9"},
      {"a=; b=2", "a", true, "", "a=; b=2"},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(std::string(c.Text) + " / " + c.Name);
    std::string text = c.Text;
    EXPECT_EQ(GetCookieValue(text, c.Name, c.Remove), c.Value);
    EXPECT_EQ(text, c.Left);
  }
}

TEST(HeaderUtils, SplitContentType) {
  // The marker value shows whether the output was written: without a charset parameter the
  // caller's string keeps what it held before.
  std::string charset = "unset";
  EXPECT_EQ(SplitContentType("Text/HTML; Charset=UTF-8", &charset), "text/html");
  EXPECT_EQ(charset, "utf-8");
  charset = "unset";
  EXPECT_EQ(SplitContentType("TEXT/CSS", &charset), "text/css");
  EXPECT_EQ(charset, "unset");
  EXPECT_EQ(SplitContentType("a/b; charset=x; q=1", &charset), "a/b");
  EXPECT_EQ(charset, "x");
  // The type is cut exactly at the semicolon, so the space before it stays in the result. The
  // format parameter is no charset, hence "x" survives from the call above.
  EXPECT_EQ(SplitContentType("text/plain ; format=flowed", &charset), "text/plain ");
  EXPECT_EQ(charset, "x");
  // The charset output is optional.
  EXPECT_EQ(SplitContentType("a/b;charset=y"), "a/b");
}

}  // namespace
}  // namespace zv
