// Feeds arbitrary bytes to the request parser and writes whatever it returns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/admin/admin_codec.h"

namespace {

void ParseAndEcho(std::string_view body) {
  std::string user, password;
  auto record = zv::ParseAdminRequest(body, user, password);
  // Echo every parsed value back, as a reply of the same name would carry it.
  auto reply = std::make_unique<zv::QBData>(record->type()->name, false);
  for (size_t i = 0; i < record->values().size(); ++i) {
    reply->SetValue(record->type()->fieldNames[i], record->values()[i]);
  }
  reply->SetValue("errorMessage", password);
  (void)zv::BuildAdminResponse(std::move(reply));
  (void)zv::BuildAdminResponse(std::move(record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zv::QBTypeList vocabulary;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ParseAndEcho(input);
  // The same bytes as the "data" of a well-formed envelope reach the field reader.
  ParseAndEcho(
      "<message><type>request</type><adminlogindata><username>a</username><password>p"
      "</password></adminlogindata><requestType>CHANGE_ADMIN_SETTINGS</requestType><data>" +
      std::string(input) + "</data></message>");
  return 0;
}
