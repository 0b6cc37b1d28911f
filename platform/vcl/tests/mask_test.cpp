/*
 * Runs MatchesMask over a table of masks and texts, and checks that TMask refuses a mask whose set
 * is unclosed or empty.
 */
#include "platform/vcl/mask.h"

#include <gtest/gtest.h>

#include "platform/vcl/exceptions.h"

namespace zv::platform {
namespace {

TEST(MaskTest, Matching) {
  const struct {
    const char* mask;
    const char* text;
    bool matches;
  } cases[] = {
      {"*", "", true},           {"*", "anything", true},     {"/images/*", "/Images/a.gif", true},
      {"/images/*", "/img/a", false}, {"a?c", "abc", true},   {"a?c", "ac", false},
      {"*.htm", "x.HTM", true},  {"*.htm", "x.html", false},  {"[a-c]*", "Bob", true},
      {"[a-c]*", "dan", false},  {"[!a-c]*", "dan", true},    {"[!a-c]*", "bob", false},
      {"[xyz]1", "Y1", true},    {"a*b*c", "aXbYc", true},    {"a*b*c", "aXbY", false},
      {"**a", "ba", true},       {"", "", true},              {"", "a", false},
      {"/a/*", "/a/", true},     {"a[0-9][0-9]", "a42", true}, {"a[0-9]", "a4x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " ~ " + c.text);
    EXPECT_EQ(MatchesMask(c.text, c.mask), c.matches);
  }
}

TEST(MaskTest, MalformedMaskThrows) {
  for (const char* bad : {"[abc", "a[", "[]", "x[!]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TMask{bad}, EMaskException);
  }
}

}  // namespace
}  // namespace zv::platform
