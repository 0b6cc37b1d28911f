/*
 * Checks two string holders, SettingText and CommonText, by the text they read back and by
 * Owned(), which tells a text the object holds itself from one it shares with a constant. Tables
 * of cases run construction, assignment and copying, while c_str() comparisons show whether
 * storage was shared or reused, which equal text alone cannot prove. The shared constants sit at
 * namespace scope, so they outlive the holders that refer to them, and tests confirm that
 * assignments leave their text unchanged.
 */
#include "platform/loop/setting_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zv::platform {
namespace {

const std::string kDefault = "80";

TEST(SettingTextTest, ReadsAssignsAndHoldsABlockOnlyForAValueOfItsOwn) {
  struct Case {
    const char* name;
    const char* value;   // assigned after construction; nullptr: nothing assigned
    bool withDefault;
    const char* expected;
    bool owned;
  };
  const Case cases[] = {
      {"empty", nullptr, false, "", false},
      {"default", nullptr, true, "80", false},
      {"the default again", "80", true, "80", false},
      {"another value over the default", "8080", true, "8080", true},
      {"empty over the default", "", true, "", false},
      {"a value", "a host name longer than fifteen", false, "a host name longer than fifteen", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingText text = c.withDefault ? SettingText(kDefault) : SettingText();
    // The "80" case assigns a literal stored apart from kDefault, yet Owned() must stay false, so
    // the match goes by content, not address. Assigning "" must read as empty and not fall back to
    // "80".
    if (c.value != nullptr) text = c.value;
    EXPECT_EQ(text.str(), c.expected);
    EXPECT_EQ(text.empty(), std::string(c.expected).empty());
    EXPECT_EQ(text.size(), std::string(c.expected).size());
    EXPECT_TRUE(text == c.expected);
    EXPECT_EQ(text.Owned(), c.owned);
    const std::string& read = text;  // reads as a std::string
    EXPECT_EQ(read, c.expected);
    // A copy has the same value; the default stays shared, a value of its own is copied.
    SettingText copy(text);
    EXPECT_EQ(copy.str(), c.expected);
    EXPECT_EQ(copy.Owned(), c.owned);
    if (c.owned) {
      EXPECT_NE(copy.c_str(), text.c_str());
    }
    // Clearing a holder that still shares the default must also give an empty text, not "80".
    text.clear();
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(text.Owned());
    EXPECT_EQ(copy.str(), c.expected);  // the copy kept its own
  }
}

TEST(SettingTextTest, ANewValueReusesItsBlockAndTheDefaultIsNeverWritten) {
  SettingText text(kDefault);
  text = std::string("first value, long enough for a block");
  const char* block = text.c_str();
  // At 33 characters this fits the room the 36-character first value needed; a longer text could
  // move the buffer and break the pointer check.
  text = "second, shorter value for a block";
  EXPECT_EQ(text.c_str(), block);  // assigned into the same string
  EXPECT_EQ(text.str(), "second, shorter value for a block");
  text = text.str();  // its own value: nothing changes
  EXPECT_EQ(text.c_str(), block);
  EXPECT_EQ(kDefault, "80");
  SettingText other(kDefault);
  other = text;  // a copy of a value of its own
  EXPECT_TRUE(other.Owned());
  // The temporary ends with this statement, so the pointer match below holds only if the
  // assignment passes on the reference to kDefault.
  other = SettingText(kDefault);  // back to the shared default
  EXPECT_FALSE(other.Owned());
  EXPECT_EQ(other.c_str(), kDefault.c_str());
}

TEST(SettingTextTest, ConcatenatesAndPrintsLikeAString) {
  SettingText user(kDefault);
  user = "me";
  const SettingText pass(kDefault);
  EXPECT_EQ(user + ":" + pass, "me:80");
  EXPECT_EQ("user " + user, "user me");
  EXPECT_EQ(std::string("[") + user + "]", "[me]");
  EXPECT_TRUE(user != "you");
  std::ostringstream out;
  out << user << pass;
  EXPECT_EQ(out.str(), "me80");
  EXPECT_EQ(user[1], 'e');
}

// Used as a template argument, so the array needs static storage duration; a local array would not
// compile.
const std::string kCommonWords[] = {"GET", "HEAD", "keep-alive"};

TEST(SettingTextTest, ACommonValueIsTheSharedConstantAndAnyOtherATextOfItsOwn) {
  struct Case {
    const char* name;
    const char* first;   // assigned first
    const char* second;  // then this
    bool owned;          // after the second
  };
  const Case cases[] = {
      {"a common value", "GET", "HEAD", false},
      {"a common value after one of its own", "OPTIONS", "keep-alive", false},
      {"one of its own after a common value", "GET", "PROPFIND", true},
      {"a common value's prefix is not common", "HEAD", "HE", true},
      {"a longer text that starts with one", "GET", "GETS", true},
      {"empty after one of its own", "OPTIONS", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommonText<kCommonWords> text;
    text = c.first;
    text = std::string(c.second);
    EXPECT_EQ(text.str(), c.second);
    EXPECT_EQ(std::string_view(text), c.second);
    EXPECT_EQ(text.Owned(), c.owned);
    // Only a listed value reaches the pointer check: "HEAD" matches entry 1, while "HE", "GETS"
    // and "" match none and rest on Owned().
    for (const std::string& common : kCommonWords) {
      if (common == c.second) {
        EXPECT_EQ(text.c_str(), common.c_str());  // the constant itself
      }
    }
    CommonText<kCommonWords> copy(text);
    EXPECT_TRUE(copy == text);
    EXPECT_EQ(copy.Owned(), c.owned);
    // Starts on "keep-alive" so that the assignment has to replace a shared constant.
    CommonText<kCommonWords> assigned(kCommonWords[2]);
    assigned = text;
    EXPECT_EQ(assigned.str(), c.second);
    EXPECT_EQ(assigned.Owned(), c.owned);
  }
  EXPECT_EQ(kCommonWords[0], "GET");  // the constants are never written
  EXPECT_EQ(kCommonWords[1], "HEAD");
}

}  // namespace
}  // namespace zv::platform
