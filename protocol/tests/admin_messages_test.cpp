/*
 * Checks both directions of the administration XML: BuildAdminRequest turns a QBData into a
 * request document, and ParseAdminResponse turns a reply document into a record or a refusal text.
 * The built request is loaded again with XmlDocument, so most assertions follow the element tree
 * and not the raw text. Records are created by type name, which needs the fixture's type list to
 * be alive.
 */
#include "protocol/admin_messages.h"

#include <gtest/gtest.h>

#include "platform/xml/xml_document.h"
#include "protocol/protocol_words.h"

namespace zv {
namespace {

class AdminMessagesTest : public ::testing::Test {
 protected:
  // No test names this member; it is there so that a type list exists before the first QBData
  // looks up its type.
  QBTypeList FVocabulary;
};

TEST_F(AdminMessagesTest, RequestDocumentCarriesLoginTypeAndFieldsInOrder) {
  QBData request(qbw::RESTART_RPROXY_SERVER, true);
  request.SetValue(qbw::serverName, "Shop & <Co>");
  request.SetValue(qbw::serverType, "secure");
  const std::optional<std::string> body = BuildAdminRequest(request, "", "p\"w");
  ASSERT_TRUE(body);
  platform::XmlDocument doc;
  ASSERT_EQ(doc.Load(*body), platform::XmlLoadStatus::Ok);
  const platform::XmlElement root = doc.Root();
  EXPECT_EQ(root.Name(), "message");
  EXPECT_EQ(root.Child("type").Text(), "request");
  EXPECT_EQ(root.Child("adminlogindata").Child("username").Text(), "");
  EXPECT_EQ(root.Child("adminlogindata").Child("password").Text(), "p\"w");
  EXPECT_EQ(root.Child("requestType").Text(), "RESTART_RPROXY_SERVER");
  EXPECT_EQ(root.Child("data").Child("serverName").Text(), "Shop & <Co>");
  // The parser hands back unescaped text, so only the raw document shows the escaping itself, and
  // that serverType directly follows serverName.
  EXPECT_NE(body->find("<serverName>Shop &amp; &lt;Co&gt;</serverName><serverType>secure"),
            std::string::npos);
  // A byte that is no UTF-8 cannot travel: nothing is built.
  request.SetValue(qbw::serverName, "\xff");
  EXPECT_FALSE(BuildAdminRequest(request, "", ""));
  // XML 1.0 does not allow the control character U+0001 even in escaped form, so a password
  // holding it is refused too.
  EXPECT_FALSE(BuildAdminRequest(QBData(qbw::CHECK_CONNECTION, true), "", "\x01"));
}

TEST_F(AdminMessagesTest, ReplyDocuments) {
  const std::string status =
      "<message><type>response</type><responseType>RPROXY_SERVER_ACTIVE</responseType><data>"
      "<serverRunning>true</serverRunning></data></message>";
  std::string_view refusal;
  const auto reply = ParseAdminResponse(status, refusal);
  EXPECT_EQ(reply->type()->name, "RPROXY_SERVER_ACTIVE");
  EXPECT_EQ(reply->GetValue(qbw::serverRunning), "true");
  EXPECT_EQ(reply->GetValue(qbw::secureServerRunning), "");  // absent element
  EXPECT_EQ(reply->GetValue(qbw::result), "notFound");        // not a field of this type

  const struct {
    const char* Name;
    std::string Body;
    std::string_view Error;
  } Refused[] = {
      {"type in capitals",
       "<m><type>RESPONSE</type><responseType>CHECK_CONNECTION</responseType></m>",
       kReplyNotAResponseText},
      {"broken", "<m><type>response</type>", kReplyUnreadableText},
      {"no responseType", "<m><type>response</type></m>", kReplyUnreadableText},
      {"no type", "<m><responseType>X</responseType></m>", kReplyUnreadableText},
      {"element in a field",
       "<m><type>response</type><responseType>CHECK_CONNECTION</responseType><data><result><b/>"
       "</result></data></m>",
       kReplyUnreadableText},
      {"doctype", "<!DOCTYPE m><m><type>response</type><responseType>X</responseType></m>",
       kReplyUnreadableText},
      {"empty", "", kReplyUnreadableText},
  };
  for (const auto& c : Refused) {
    SCOPED_TRACE(c.Name);
    // Cleared for each row, or the text left by the previous refusal could satisfy the comparison
    // below.
    refusal = "";
    EXPECT_EQ(ParseAdminResponse(c.Body, refusal), nullptr);
    EXPECT_EQ(refusal, c.Error);
  }
  // No "data" at all: every field empty; an unknown reply type has no fields.
  EXPECT_EQ(ParseAdminResponse("<m><type>response</type><responseType>CHECK_CONNECTION"
                               "</responseType></m>",
                               refusal)
                ->GetValue(qbw::result),
            "");
  // An unknown type name is not a refusal: a record still comes back, which is why the result can
  // be dereferenced.
  EXPECT_EQ(ParseAdminResponse("<m><type>response</type><responseType>NOPE</responseType></m>",
                               refusal)
                ->type()
                ->fieldCount,
            0);
}

}  // namespace
}  // namespace zv
