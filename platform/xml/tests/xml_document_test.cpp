/*
 * Covers loading, reading, building and saving XML, with one rule throughout: only valid UTF-8
 * made of characters that XML 1.0 allows gets in, whether raw, by reference or through SetText.
 * Load reports a status and leaves a root only on Ok. Elements are handles that convert to false
 * when they stand for nothing; Child and Text on such a handle give another empty result, so calls
 * can be chained without checks between them. ToXmlText turns arbitrary bytes into text that meets
 * the rule.
 */
#include "platform/xml/xml_document.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::platform {
namespace {

TEST(XmlDocumentTest, LoadStatusTable) {
  // "<m>" and "</m>" take 7 bytes, so kMaxXmlInputBytes - 7 letters fill the limit exactly and one
  // more passes it. A reference is judged by the character it names, so "&#0;" fails in text and
  // in attributes, but inside CDATA or a comment it is no reference at all.
  const struct {
    const char* Name;
    std::string Text;
    XmlLoadStatus Status;
  } Cases[] = {
      {"plain", "<m><a>1</a></m>", XmlLoadStatus::Ok},
      {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><m/>", XmlLoadStatus::Ok},
      {"empty", "", XmlLoadStatus::Malformed},
      {"unclosed", "<m><a>1</m>", XmlLoadStatus::Malformed},
      {"text only", "hello", XmlLoadStatus::Malformed},
      {"two roots", "<a/><b/>", XmlLoadStatus::Malformed},
      {"doctype", "<!DOCTYPE m [<!ENTITY x \"y\">]><m>&x;</m>", XmlLoadStatus::Doctype},
      {"external entity",
       "<!DOCTYPE m [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><m>&x;</m>",
       XmlLoadStatus::Doctype},
      {"utf-8 text and references", "<m a=\"&#xE9;\">\xC3\xA9 &#x1F600; &#9;\t\r\n</m>",
       XmlLoadStatus::Ok},
      {"references as CDATA text", "<m><![CDATA[&#0;]]><!-- &#1; --></m>", XmlLoadStatus::Ok},
      {"invalid utf-8", "<m>\xC3\x28</m>", XmlLoadStatus::Malformed},
      {"stray byte", "<m>\xFF\xFE</m>", XmlLoadStatus::Malformed},
      {"overlong slash", "<m>\xC0\xAF</m>", XmlLoadStatus::Malformed},
      {"raw control", "<m>a\x01" "b</m>", XmlLoadStatus::Malformed},
      {"raw non-character", "<m>\xEF\xBF\xBF</m>", XmlLoadStatus::Malformed},
      {"NUL reference", "<m>ab&#0;cd</m>", XmlLoadStatus::Malformed},
      {"control reference", "<m>&#x1b;</m>", XmlLoadStatus::Malformed},
      {"surrogate reference", "<m>&#xD800;</m>", XmlLoadStatus::Malformed},
      {"non-character reference", "<m>&#65535;</m>", XmlLoadStatus::Malformed},
      {"reference beyond unicode", "<m>&#x7FFFFFFFFF;</m>", XmlLoadStatus::Malformed},
      {"bad reference in an attribute", "<m a=\"&#0;\"/>", XmlLoadStatus::Malformed},
      {"at the limit", "<m>" + std::string(kMaxXmlInputBytes - 7, 'a') + "</m>", XmlLoadStatus::Ok},
      {"over the limit", "<m>" + std::string(kMaxXmlInputBytes - 6, 'a') + "</m>",
       XmlLoadStatus::TooLarge},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    XmlDocument doc;
    EXPECT_EQ(doc.Load(c.Text), c.Status);
    // A refused document must not expose a partly read tree.
    EXPECT_EQ(static_cast<bool>(doc.Root()), c.Status == XmlLoadStatus::Ok);
  }
}

TEST(XmlDocumentTest, TextReadsOnlyEmptyOrOneTextNode) {
  XmlDocument doc;
  ASSERT_EQ(doc.Load("<m><empty/><open></open><t>a &amp; b</t><c><![CDATA[<x>]]></c>"
                     "<blank> </blank><nested><x/></nested><mixed>a<x/></mixed>"
                     "<two>a<![CDATA[b]]></two><u>\xC3\xA9</u></m>"),
            XmlLoadStatus::Ok);
  const XmlElement root = doc.Root();
  EXPECT_EQ(root.Name(), "m");
  // An element without child nodes reads as "", which differs from the nullopt of an element that
  // holds another element or more than one node, or is not there. Text next to a CDATA section
  // counts as two nodes.
  const struct {
    const char* Element;
    std::optional<std::string> Text;
  } Cases[] = {
      {"empty", ""},  {"open", ""},         {"t", "a & b"},        {"c", "<x>"},
      {"blank", " "}, {"nested", std::nullopt}, {"mixed", std::nullopt},
      {"two", std::nullopt}, {"u", "\xC3\xA9"}, {"missing", std::nullopt},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Element);
    EXPECT_EQ(root.Child(c.Element).Text(), c.Text);
  }
}

TEST(XmlDocumentTest, ChildIsFirstOfExactName) {
  XmlDocument doc;
  // Names compare by exact case: "a" skips the "A" in front of it and takes the first of the two
  // "a" elements.
  ASSERT_EQ(doc.Load("<m><A>upper</A><a>first</a><a>second</a></m>"), XmlLoadStatus::Ok);
  EXPECT_EQ(doc.Root().Child("a").Text(), "first");
  EXPECT_EQ(doc.Root().Child("A").Text(), "upper");
  EXPECT_FALSE(doc.Root().Child("b"));
  EXPECT_FALSE(XmlElement().Child("a"));
}

TEST(XmlDocumentTest, BuildSaveAndReadBack) {
  XmlDocument doc;
  XmlElement root = doc.CreateRoot("message");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root.AppendChild("type").SetText("response"));
  XmlElement data = root.AppendChild("data");
  EXPECT_TRUE(data.AppendChild("quoted").SetText("<a href=\"x\">&'</a>"));
  EXPECT_TRUE(data.AppendChild("empty").SetText(""));
  EXPECT_TRUE(data.AppendChild("utf8").SetText("gr\xC3\xBC\xC3\x9F"));
  EXPECT_FALSE(data.AppendChild("bad utf8").SetText("x"));  // not a name: empty handle
  const std::string saved = doc.Save();
  // rfind with start 0 can match only at the beginning, so this is a starts-with test. It also
  // fixes that no line break stands between the declaration and the root.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><message>", 0), 0u) << saved;

  XmlDocument back;
  ASSERT_EQ(back.Load(saved), XmlLoadStatus::Ok);
  EXPECT_EQ(back.Root().Child("type").Text(), "response");
  EXPECT_EQ(back.Root().Child("data").Child("quoted").Text(), "<a href=\"x\">&'</a>");
  EXPECT_EQ(back.Root().Child("data").Child("empty").Text(), "");
  EXPECT_EQ(back.Root().Child("data").Child("utf8").Text(), "gr\xC3\xBC\xC3\x9F");
}

TEST(XmlDocumentTest, SetTextRefusesWhatXmlCannotCarry) {
  // Some rows are well-formed bit patterns with a forbidden value: ED A0 80 would be U+D800, EF BF
  // BF is U+FFFF, and F4 90 80 80 would be U+110000, one past the last code point.
  const struct {
    const char* Name;
    std::string Text;
    bool Ok;
  } Cases[] = {
      {"tab newline", "a\tb\nc", true},
      {"control byte", std::string("a\x01z"), false},
      {"nul", std::string("a\0z", 3), false},
      {"lone continuation", "\x80", false},
      {"truncated sequence", "\xC3", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"non-character", "\xEF\xBF\xBF", false},
      {"astral", "\xF0\x9F\x98\x80", true},
      {"beyond unicode", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    XmlDocument doc;
    XmlElement root = doc.CreateRoot("m");
    root.SetText("old");
    EXPECT_EQ(root.SetText(c.Text), c.Ok);
    // A refused SetText does not keep "old": the element is left with empty text, which Text gives
    // as "" and not as nullopt.
    EXPECT_EQ(root.Text(), c.Ok ? std::optional<std::string>(c.Text) : std::string());
  }
}

TEST(XmlDocumentTest, ToXmlTextReplacesEachByteThatStartsNoCharacter) {
  // One literal is split after \x01 because a hex escape takes in the hex digits that follow:
  // "\x01b" would be the single byte 0x1B.
  const struct {
    std::string In, Out;
  } Cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80\t\r\n", "plain \xC3\xA9 \xF0\x9F\x98\x80\t\r\n"},
      {"a\x01" "b\x7F", "a?b\x7F"},
      {"\xFF\xC3", "??"},
      {"\xC0\xAF", "??"},                  // overlong "/"
      {"\xED\xA0\x80x", "???x"},           // a surrogate
      {"\xEF\xBF\xBF", "???"},              // U+FFFF
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.In);
    // Replacement goes byte by byte: ED A0 80 starts no character, and neither do A0 and 80 after
    // it, so three marks come out. C3 at the end of a text lacks its second byte and gives one
    // mark. 0x7F is allowed and stays.
    const std::string out = ToXmlText(c.In, '?');
    EXPECT_EQ(out, c.Out);
    EXPECT_TRUE(IsXmlText(out));
  }
}

}  // namespace
}  // namespace zv::platform
