// The engine's half of the administration message codec: a request document into a request
// record with the sender's credentials, and a reply record into the reply document (the fixed
// ERROR and WARNING_TYPE replies come with protocol/admin_messages.h). Runs on the service
// thread; documents and records are private to one request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "protocol/admin_messages.h"
#include "protocol/qb_type_list.h"

namespace zv {

// The codec's and the dispatcher's own texts, sent in `errorMessage` / `warningMessage`.
inline constexpr std::string_view kEmptyRequestText = "Error While Reading from Request Stream";
inline constexpr std::string_view kNotARequestText = "Error";
inline constexpr std::string_view kParseErrorText = "Parse Error in XML Request";
inline constexpr std::string_view kWrongPasswordText = "Authentication Error: wrong password!";
inline constexpr std::string_view kUnsupportedCommandText = "Unsupported Command";
inline constexpr std::string_view kCommandFailedText = "XML command processing error!";
// The text of a reply field whose value XML cannot carry.
inline constexpr std::string_view kInvalidXmlDataText = "Invalid XML data!";

// Reads a request document. Returns the request record, or an ERROR reply record carrying the
// reason (empty body, "type" not exactly "request", or a document that is not well-formed, is
// too large, carries a DOCTYPE, lacks an element or holds anything but text in one). The
// credentials are written to `userName` and `password` as soon as they have been read.
std::unique_ptr<QBData> ParseAdminRequest(std::string_view body, std::string& userName,
                                          std::string& password);

// The reply document of a record: root "message" with "type" = "response", "responseType" and
// one "data" child per field in the type's order. Takes and frees the record.
std::string BuildAdminResponse(std::unique_ptr<QBData> reply);

}  // namespace zv
