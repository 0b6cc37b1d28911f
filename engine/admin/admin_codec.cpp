/*
 * Turns an admin request's XML into a record, and a reply record back into XML. A body that is
 * empty, malformed, incomplete or not a request comes back as an error reply record. The parsing
 * helpers throw ParseFailure from any depth, and ParseAdminRequest turns it into that reply. In
 * both directions the record type's field names decide which data elements are handled.
 */
#include "engine/admin/admin_codec.h"

#include <optional>

#include "platform/xml/xml_document.h"
#include "protocol/protocol_words.h"

namespace zv {

namespace {

// A missing element or one holding anything but text ends the parse.
struct ParseFailure {};

std::string TextOf(const platform::XmlElement& parent, std::string_view name) {
  std::optional<std::string> text = parent.Child(name).Text();
  if (!text) throw ParseFailure{};
  return std::move(*text);
}

platform::XmlElement ChildOf(const platform::XmlElement& parent, std::string_view name) {
  platform::XmlElement child = parent.Child(name);
  if (!child) throw ParseFailure{};
  return child;
}

std::unique_ptr<QBData> ParseDocument(std::string_view body, std::string& userName,
                                      std::string& password) {
  platform::XmlDocument doc;
  if (doc.Load(body) != platform::XmlLoadStatus::Ok) throw ParseFailure{};
  const platform::XmlElement root = doc.Root();

  // Checked before the login is read, so on this return userName and password keep the caller's
  // values.
  if (TextOf(root, qbw::type) != qbw::request) return MakeErrorReply(kNotARequestText);

  const platform::XmlElement login = ChildOf(root, qbw::adminlogindata);
  userName = TextOf(login, qbw::username);
  password = TextOf(login, qbw::password);

  auto record = std::make_unique<QBData>(TextOf(root, qbw::requestType), true);
  const platform::XmlElement data = ChildOf(root, qbw::data);
  // One missing field fails the whole request, while elements the type does not name are ignored.
  // By now userName and password are filled, and they stay so when the result is an error reply.
  for (const std::string& field : record->type()->fieldNames) {
    record->SetValue(field, TextOf(data, field));
  }
  return record;
}

}  // namespace

std::unique_ptr<QBData> ParseAdminRequest(std::string_view body, std::string& userName,
                                          std::string& password) {
  if (body.empty()) return MakeErrorReply(kEmptyRequestText);
  try {
    return ParseDocument(body, userName, password);
  } catch (const ParseFailure&) {
    return MakeErrorReply(kParseErrorText);
  }
}

std::string BuildAdminResponse(std::unique_ptr<QBData> reply) {
  platform::XmlDocument doc;
  platform::XmlElement root = doc.CreateRoot(qbw::message);
  root.AppendChild(qbw::type).SetText(qbw::response);
  if (!root.AppendChild(qbw::responseType).SetText(reply->type()->name)) {
    root.Child(qbw::responseType).SetText(kInvalidXmlDataText);
  }
  platform::XmlElement data = root.AppendChild(qbw::data);
  const auto& fields = reply->type()->fieldNames;
  // Names and values pair by index. A value SetText refuses is replaced by a fixed text, so its
  // element still appears and the remaining fields are still written.
  for (size_t i = 0; i < fields.size(); ++i) {
    platform::XmlElement element = data.AppendChild(fields[i]);
    if (!element.SetText(reply->values()[i])) element.SetText(kInvalidXmlDataText);
  }
  reply.reset();
  return doc.Save();
}

}  // namespace zv
