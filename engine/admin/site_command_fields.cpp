#include "engine/admin/site_command_fields.h"

#include "engine/core/settings_file.h"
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

namespace {

bool IsContentProxyCommand(const QBData& request) {
  return request.type()->name.find("CPROXY") != std::string::npos;
}

}  // namespace

void LogRefusal(const QBData& request, const std::string& why) {
  // Engine-wide commands name no site.
  const std::string site = request.GetValue(qbw::serverName);
  const char* kind = IsContentProxyCommand(request) ? " for content proxy \"" : " for site \"";
  std::string line = "Remote Admin: " + request.type()->name +
                     (site == qbw::NotFound ? "" : kind + site + "\"") + " refused: " + why;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  ShowErrorBox(line, false);
}

std::string NotSavedReason(const QBData& request) {
  const std::string name = request.GetValue(qbw::serverName);
  const std::string file = name == qbw::NotFound ? std::string() : NotLoadedSettingsFile(name);
  if (file.empty()) return "the settings file could not be written";
  return "nothing was written: its settings file \"" + file +
         "\" did not load at start; mend the file, then start the " +
         (IsContentProxyCommand(request) ? "content proxy" : "site") + " by command";
}

void Refuse(const QBData& request, QBData& reply, const std::string& why) {
  LogRefusal(request, why);
  reply.SetValue(qbw::result, qbw::False);
}

}  // namespace zv
