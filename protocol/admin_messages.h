// The administration documents as both sides see them: the fixed ERROR and WARNING_TYPE reply
// records, and the administration program's half of the codec (request record into the request
// document, reply document into the reply record). The engine's half is in engine/admin.
// Documents and records are private to one exchange; callable from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xml/xml_document.h"
#include "protocol/qb_type_list.h"

namespace zv {

// A reply record of type ERROR with `errorMessage` = text.
std::unique_ptr<QBData> MakeErrorReply(std::string_view text);
// A reply record of type WARNING_TYPE with `warningMessage` = text.
std::unique_ptr<QBData> MakeWarningReply(std::string_view text);
// True when the record is an ERROR reply.
bool IsErrorReply(const QBData& record);

// The reasons a reply document is refused, as the administration program shows them.
inline constexpr std::string_view kReplyNotAResponseText = "Error in Types";
inline constexpr std::string_view kReplyUnreadableText =
    "Last command response contains invalid characters.";

// The request document: root "message" with "type" = "request", "adminlogindata" (username,
// password), "requestType" and one "data" child per field in the type's order. Nothing when a
// text cannot be carried by XML (invalid UTF-8, a character XML 1.0 forbids).
std::optional<std::string> BuildAdminRequest(const QBData& request, std::string_view userName,
                                             std::string_view password);

// Reads a reply document into a record of the reply type it names (an unknown name gives the
// empty type); a field without its element stays empty. Refused with nothing returned and
// `refusal` set: kReplyNotAResponseText when "type" is not exactly "response";
// kReplyUnreadableText for a document that is not well-formed, too large, carries a DOCTYPE,
// lacks "type" or "responseType" or holds anything but text in a field.
// `maxBytes`: the largest answer read.
std::unique_ptr<QBData> ParseAdminResponse(std::string_view body, std::string_view& refusal,
                                           std::size_t maxBytes = platform::kMaxXmlInputBytes);

}  // namespace zv
