/*
 * Runs the parser and the reply builder of the administration codec on hand-made documents. On the
 * request side a helper joins strings into an envelope, the parser turns it into a record plus a
 * user and a password, and the tests read the record back by field name. On the reply side a
 * filled record is handed over to the builder, and the text that comes out is compared directly or
 * loaded again with the XML reader. The fixture holds the type vocabulary and the two credential
 * strings that the parser writes into.
 */
#include "engine/admin/admin_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/xml/xml_document.h"
#include "protocol/protocol_words.h"

namespace zv {
namespace {

class AdminCodecTest : public ::testing::Test {
 protected:
  // Joins its arguments in as they are, without escaping, so a case can put markup, entity
  // references or broken bytes into the envelope. A caller that wants a literal "&" has to write
  // the entity itself: the password "s&amp;cret" below is read back as "s&cret".
  static std::string Request(const std::string& type, const std::string& requestType,
                             const std::string& data, const std::string& password = "pw") {
    return "<message><type>" + type + "</type><adminlogindata><username>admin</username>"
           "<password>" + password + "</password></adminlogindata><requestType>" +
           requestType + "</requestType><data>" + data + "</data></message>";
  }

  // gtest builds a new fixture object for each test, so no test sees a vocabulary that an earlier
  // one used.
  QBTypeList FVocabulary;
  // Output arguments of the parser. The loop over failing requests reuses them, so they may still
  // hold something from an earlier case and are not looked at there.
  std::string FUser, FPassword;
};

// The "type" text is compared with its case, so "REQUEST" is refused, while the next test shows a
// lower-case request type being accepted. The "missing field" case sends only the path of a
// command whose complete form also has selectFile. In "too large" the padding alone is as long as
// the limit, so the envelope around it takes the document past it.
TEST_F(AdminCodecTest, ParseFailuresGiveTheCodecTexts) {
  const struct {
    const char* Name;
    std::string Body;
    std::string_view Text;
  } Cases[] = {
      {"empty body", "", kEmptyRequestText},
      {"not xml", "hello", kParseErrorText},
      {"unclosed", "<message><type>request</type>", kParseErrorText},
      {"type is response", Request("response", "CHECK_CONNECTION", ""), kNotARequestText},
      {"type upper case", Request("REQUEST", "CHECK_CONNECTION", ""), kNotARequestText},
      {"no type", "<m><adminlogindata><username/><password/></adminlogindata>"
                  "<requestType>CHECK_CONNECTION</requestType><data/></m>", kParseErrorText},
      {"no login", "<m><type>request</type><requestType>CHECK_CONNECTION</requestType>"
                   "<data/></m>", kParseErrorText},
      {"no password", "<m><type>request</type><adminlogindata><username/></adminlogindata>"
                      "<requestType>CHECK_CONNECTION</requestType><data/></m>", kParseErrorText},
      {"no data", "<m><type>request</type><adminlogindata><username/><password/>"
                  "</adminlogindata><requestType>CHECK_CONNECTION</requestType></m>",
       kParseErrorText},
      {"missing field", Request("request", "GET_FOLDER_LIST", "<path>/</path>"), kParseErrorText},
      {"element inside a field",
       Request("request", "CHANGE_ADMIN_PASSWORD", "<adminPassword><b/></adminPassword>"),
       kParseErrorText},
      {"element inside the password", Request("request", "CHECK_CONNECTION", "", "<x/>"),
       kParseErrorText},
      {"doctype", "<!DOCTYPE m [<!ENTITY e \"request\">]>" + Request("&e;", "CHECK_CONNECTION", ""),
       kParseErrorText},
      // A value the reply could never carry back (a name stored from it would blank every list
      // that holds it) and a password cut short at a NUL.
      {"invalid utf-8 in a field",
       Request("request", "ADD_NEW_RPROXY_SERVER", "<serverName>\xC3\x28</serverName>"),
       kParseErrorText},
      {"NUL reference in the password", Request("request", "CHECK_CONNECTION", "", "pw&#0;x"),
       kParseErrorText},
      {"too large", Request("request", "CHECK_CONNECTION",
                            "<pad>" + std::string(platform::kMaxXmlInputBytes, 'x') + "</pad>"),
       kParseErrorText},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const auto record = ParseAdminRequest(c.Body, FUser, FPassword);
    // A fatal check, because the error text is worth comparing only when the record is an error
    // reply.
    ASSERT_TRUE(IsErrorReply(*record));
    EXPECT_EQ(record->GetValue(qbw::errorMessage), c.Text);
  }
}

TEST_F(AdminCodecTest, ParseReadsCredentialsTypeAndFields) {
  // The request type is sent in lower case and comes back in its catalogue spelling. Of the two
  // path elements the first one counts, and the element that the type does not have is dropped
  // without failing the parse.
  const auto record = ParseAdminRequest(
      Request("request", "get_folder_list",
              "<selectFile>TRUE</selectFile><extra>x</extra><path>/a b</path><path>second</path>",
              "s&amp;cret"),
      FUser, FPassword);
  EXPECT_EQ(FUser, "admin");
  EXPECT_EQ(FPassword, "s&cret");
  EXPECT_EQ(record->type()->name, "GET_FOLDER_LIST");
  EXPECT_EQ(record->GetValue(qbw::path), "/a b");
  EXPECT_EQ(record->GetValue(qbw::selectFile), "TRUE");
  EXPECT_EQ(record->GetValue("extra"), qbw::NotFound);
}

TEST_F(AdminCodecTest, UnknownTypeParsesToTheEmptyType) {
  const auto record =
      ParseAdminRequest(Request("request", "NO_SUCH", "<x>1</x>"), FUser, FPassword);
  // The parser does not treat an unknown command as a parse error. It leaves a record whose type
  // name is empty, for the caller to recognise and answer.
  EXPECT_FALSE(IsErrorReply(*record));
  EXPECT_EQ(record->type()->name, "");
}

TEST_F(AdminCodecTest, EveryReplyListsItsFieldsInCatalogueOrder) {
  for (const auto& type : FVocabulary.ResponseTypes()) {
    SCOPED_TRACE(type->name);
    auto reply = std::make_unique<QBData>(type->name, false);
    // Each value is made from its field's name, so two fields written in the wrong order or under
    // the wrong tag would show up in the comparison.
    for (const auto& field : type->fieldNames) reply->SetValue(field, field + "-value");
    const std::string saved = BuildAdminResponse(std::move(reply));

    platform::XmlDocument doc;
    ASSERT_EQ(doc.Load(saved), platform::XmlLoadStatus::Ok);
    EXPECT_EQ(doc.Root().Name(), "message");
    EXPECT_EQ(doc.Root().Child("type").Text(), "response");
    EXPECT_EQ(doc.Root().Child("responseType").Text(), type->name);
    // The children of "data" follow one another in the type's order and nothing else is there.
    std::string expected = "<data>";
    for (const auto& field : type->fieldNames) {
      expected += "<" + field + ">" + field + "-value</" + field + ">";
    }
    // A type without fields is written as the self-closing "<data/>", so the text begun above is
    // replaced as a whole. With fields a and b the expected text is
    // "<data><a>a-value</a><b>b-value</b></data>".
    expected += type->fieldNames.empty() ? "" : "</data>";
    if (type->fieldNames.empty()) expected = "<data/>";
    EXPECT_NE(saved.find(expected), std::string::npos) << saved;
  }
}

TEST_F(AdminCodecTest, ReplyShapes) {
  struct Case {
    const char* Name;
    std::unique_ptr<QBData> Reply;
    const char* Document;
  };
  // Not const, since the loop moves each reply out of its row into the builder. The comparison
  // covers the whole document, so the declaration and the absence of blanks between elements are
  // part of what is fixed here.
  Case Cases[] = {
      {"error", MakeErrorReply(kWrongPasswordText),
       "<message><type>response</type><responseType>ERROR</responseType><data><errorMessage>"
       "Authentication Error: wrong password!</errorMessage></data></message>"},
      {"warning", MakeWarningReply(kCommandFailedText),
       "<message><type>response</type><responseType>WARNING_TYPE</responseType><data>"
       "<warningMessage>XML command processing error!</warningMessage></data></message>"},
      {"no reply type", std::make_unique<QBData>("SET_NPAT_LOG_SETTINGS", false),
       "<message><type>response</type><responseType/><data/></message>"},
  };
  for (auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BuildAdminResponse(std::move(c.Reply)),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + c.Document);
  }
}

TEST_F(AdminCodecTest, ValueXmlCannotCarryBecomesInvalidXmlData) {
  auto reply = std::make_unique<QBData>(qbw::GET_FOLDER_LIST, false);
  reply->SetValue(qbw::result, "true");
  // The control character 0x01 is valid UTF-8 but not allowed in XML 1.0, whereas the 0xFF below
  // can occur nowhere in UTF-8. The two values therefore fail for different reasons and get the
  // same replacement.
  reply->SetValue(qbw::pathList, std::string("bad\x01", 4));
  reply->SetValue(qbw::fileList, "\xFF");
  platform::XmlDocument doc;
  ASSERT_EQ(doc.Load(BuildAdminResponse(std::move(reply))), platform::XmlLoadStatus::Ok);
  const platform::XmlElement data = doc.Root().Child("data");
  // The replacement is made per field: the good value beside the two bad ones is kept, and the
  // document still loads.
  EXPECT_EQ(data.Child("result").Text(), "true");
  EXPECT_EQ(data.Child("pathList").Text(), kInvalidXmlDataText);
  EXPECT_EQ(data.Child("fileList").Text(), kInvalidXmlDataText);
}

}  // namespace
}  // namespace zv
