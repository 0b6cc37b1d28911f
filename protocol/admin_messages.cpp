/*
 * Turns a request record into an XML document and an XML reply back into a record, and makes the
 * error and warning records. The field list of the record's type drives both directions: building
 * writes one element per listed field, and parsing looks up one element per listed field, so other
 * elements under the data element are ignored. Record types come from the global QBTypes; while
 * that is null, records have no fields and SetValue drops the text.
 */
#include "protocol/admin_messages.h"

#include "platform/xml/xml_document.h"
#include "protocol/protocol_words.h"

namespace zv {

std::unique_ptr<QBData> MakeErrorReply(std::string_view text) {
  auto reply = std::make_unique<QBData>(qbw::ERROR, false);
  reply->SetValue(qbw::errorMessage, text);
  return reply;
}

std::unique_ptr<QBData> MakeWarningReply(std::string_view text) {
  auto reply = std::make_unique<QBData>(qbw::WARNING_TYPE, false);
  reply->SetValue(qbw::warningMessage, text);
  return reply;
}

// Compares the name held by the type that was found, not the one received, so the letter case used
// in a reply document does not matter.
bool IsErrorReply(const QBData& record) { return record.type()->name == qbw::ERROR; }

std::optional<std::string> BuildAdminRequest(const QBData& request, std::string_view userName,
                                             std::string_view password) {
  platform::XmlDocument doc;
  platform::XmlElement root = doc.CreateRoot(qbw::message);
  bool ok = root.AppendChild(qbw::type).SetText(qbw::request);
  platform::XmlElement login = root.AppendChild(qbw::adminlogindata);
  ok = login.AppendChild(qbw::username).SetText(userName) && ok;
  ok = login.AppendChild(qbw::password).SetText(password) && ok;
  ok = root.AppendChild(qbw::requestType).SetText(request.type()->name) && ok;
  platform::XmlElement data = root.AppendChild(qbw::data);
  const auto& fields = request.type()->fieldNames;
  for (size_t i = 0; i < fields.size(); ++i) {
    // An unusable field name gives an empty handle, whose SetText returns false, so it fails the
    // whole request just as an unusable value does.
    ok = data.AppendChild(fields[i]).SetText(request.values()[i]) && ok;
  }
  if (!ok) return std::nullopt;
  return doc.Save();
}

std::unique_ptr<QBData> ParseAdminResponse(std::string_view body, std::string_view& refusal,
                                           std::size_t maxBytes) {
  // The reasons passed in are views of constants, so `refusal` stays valid after the return; on
  // success it is left untouched.
  const auto refuse = [&refusal](std::string_view why) {
    refusal = why;
    return nullptr;
  };
  platform::XmlDocument doc;
  if (doc.Load(body, maxBytes) != platform::XmlLoadStatus::Ok) return refuse(kReplyUnreadableText);
  const platform::XmlElement root = doc.Root();
  const std::optional<std::string> type = root.Child(qbw::type).Text();
  if (!type) return refuse(kReplyUnreadableText);
  if (*type != qbw::response) return refuse(kReplyNotAResponseText);
  const std::optional<std::string> replyType = root.Child(qbw::responseType).Text();
  if (!replyType) return refuse(kReplyUnreadableText);
  auto reply = std::make_unique<QBData>(*replyType, false);
  const platform::XmlElement data = root.Child(qbw::data);
  if (!data) return reply;
  for (const std::string& field : reply->type()->fieldNames) {
    // This match is case-sensitive, unlike the lookup of the reply type.
    const platform::XmlElement element = data.Child(field);
    if (!element) continue;
    const std::optional<std::string> text = element.Text();
    if (!text) return refuse(kReplyUnreadableText);
    reply->SetValue(field, *text);
  }
  return reply;
}

}  // namespace zv
