#include "engine/admin/site_command_fields.h"

#include "engine/core/system_utils.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/qb_type_list.h"

namespace zv {

bool ReadBool(const QBData& request, std::string_view field) {
  return platform::SameText(request.GetValue(field), qbw::True);
}

int32_t ReadInt(const QBData& request, std::string_view field, int32_t defaultValue) {
  return platform::StrToIntDef(request.GetValue(field), defaultValue);
}

std::string_view BoolWord(bool value) {
  return value ? qbw::True : qbw::False;
}

void LogRefusal(const QBData& request, const std::string& why) {
  // Engine-wide commands name no site.
  const std::string site = request.GetValue(qbw::serverName);
  std::string line = "Remote Admin: " + request.type()->name +
                     (site == qbw::NotFound ? "" : " for site \"" + site + "\"") + " refused: " + why;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  ShowErrorBox(line, false);
}

void Refuse(const QBData& request, QBData& reply, const std::string& why) {
  LogRefusal(request, why);
  reply.SetValue(qbw::result, qbw::False);
}

}  // namespace zv
