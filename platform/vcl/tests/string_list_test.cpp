/*
 * Pins down the string list and its comma text form: how items are quoted and split, how a sorted
 * list places or refuses items, and how lines, name=value pairs and files are handled.
 * ParseCommaText must undo what CommaTextOf writes. The list tests then use comma text to compare
 * a list's whole content at once.
 */
#include "platform/vcl/string_list.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/vcl/exceptions.h"

namespace zv::platform {
namespace {

using Items = std::vector<std::string>;

TEST(CommaTextTest, WriteQuotesBlanksCommasAndQuotes) {
  // A single empty item is written as two quotes, because an empty text already stands for no
  // items; with two empty items the comma is enough. A quote inside an item is doubled, and bytes
  // above 127 need no quotes.
  const struct {
    Items items;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a,b"},
      {{"a b", "c"}, "\"a b\",c"},
      {{"a,b"}, "\"a,b\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"", ""}, ","},
      {{"a", "", "b"}, "a,,b"},
      {{"tab\there"}, "\"tab\there\""},
      {{"\xff\xfe"}, "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CommaTextOf(c.items), c.text);
    EXPECT_EQ(ParseCommaText(c.text), c.items) << "round trip";
  }
}

TEST(CommaTextTest, ReadRules) {
  const struct {
    const char* text;
    Items items;
  } cases[] = {
      {"a b", {"a", "b"}},                 // an unquoted blank separates
      {"  a ,  b  ", {"a", "b"}},          // blanks around items are skipped
      {"a,", {"a", ""}},                   // a final comma adds an empty item
      {",a", {"", "a"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"unterminated", {"unterminated"}},
      {"\"a\"b", {"a", "b"}},              // text after a closing quote starts the next item
      {"a\tb", {"a", "b"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCommaText(c.text), c.items);
  }
}

TEST(StringListTest, SortedDuplicatesAndCase) {
  TStringList list;
  list.SetSorted(true);
  list.SetDuplicates(TDuplicates::dupIgnore);
  // Add returns the place the item takes: "A" sorts before "b" and gets 0. For an ignored
  // duplicate it returns the place of the item already there.
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("A"), 0);
  EXPECT_EQ(list.Add("c"), 2);
  EXPECT_EQ(list.Add("B"), 1) << "case-insensitive duplicate ignored";
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.CommaText(), "A,b,c");
  int index = -1;
  EXPECT_TRUE(list.Find("C", index));
  EXPECT_EQ(index, 2);
  // When nothing is found, Find still sets the index to where the text would go: "bb" belongs
  // between "b" at 1 and "c" at 2.
  EXPECT_FALSE(list.Find("bb", index));
  EXPECT_EQ(index, 2);

  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("B"), -1);
  list.Add("B");
  EXPECT_EQ(list.CommaText(), "A,B,b,c");

  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add("b");
  EXPECT_EQ(list.Count(), 5);
  list.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(list.Add("c"), EStringListError);
  // A sorted list picks the place itself, so an insert at a given index is refused.
  EXPECT_THROW(list.Insert(0, "x"), EStringListError);
}

TEST(StringListTest, ObjectsTextAndValues) {
  TStringList list;
  int one = 1, two = 2;
  list.AddObject("first", &one);
  list.AddObject("second", &two);
  EXPECT_EQ(list.Objects(1), &two);
  EXPECT_EQ(list.IndexOfObject(&one), 0);
  EXPECT_EQ(list.IndexOf("SECOND"), 1);
  EXPECT_THROW(list.Strings(2), EStringListError);
  EXPECT_EQ(list.Text(), "first\r\nsecond\r\n");

  // CRLF, LF and CR each end one line, and the CR at the very end adds no empty item.
  list.SetText("a=1\r\nb=2\nc\r");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Values("B"), "2");
  EXPECT_EQ(list.Names(0), "a");
  EXPECT_EQ(list.Names(2), "");
  list.SetValue("a", "9");
  EXPECT_EQ(list.Strings(0), "a=9");
  // Setting an empty value removes the whole line, name included.
  list.SetValue("a", "");
  EXPECT_EQ(list.IndexOfName("a"), -1);
  list.SetValue("d", "4");
  EXPECT_EQ(list.Strings(list.Count() - 1), "d=4");
}

TEST(StringListTest, FileRoundTripAndSort) {
  char pattern[] = "/tmp/zv_list_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string path = std::string(pattern) + "/list.txt";
  TStringList list;
  list.SetCommaText("pear,Apple,\"fig tree\"");
  ASSERT_TRUE(list.SaveToFile(path));
  TStringList back;
  ASSERT_TRUE(back.LoadFromFile(path));
  EXPECT_EQ(back.ToVector(), list.ToVector());
  back.Sort();
  EXPECT_EQ(back.CommaText(), "Apple,\"fig tree\",pear");
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.Assign(list);
  EXPECT_EQ(sorted.CommaText(), "Apple,\"fig tree\",pear");
  EXPECT_FALSE(back.LoadFromFile(path + ".missing"));
  unlink(path.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace zv::platform
