// Reading and writing the fields of the reverse-proxy site commands, and refusing a command.
//
// Conventions: a boolean field is true when its text is "true" in any letter case; a number
// read with a default takes it when the text is not an integer. A refused command answers
// `result` "false" where its reply has that field, stores nothing and logs why on one line.
//
// Threads: the service thread (the dispatcher). Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

class QBData;

bool ReadBool(const QBData& request, std::string_view field);
int32_t ReadInt(const QBData& request, std::string_view field, int32_t defaultValue);
std::string_view BoolWord(bool value);

// Logs why a command's input was refused, naming the site or content proxy (a command of the
// content proxies has "CPROXY" in its type) the request names: control characters of the
// request's texts are shown as "?", so a value cannot forge further log lines.
void LogRefusal(const QBData& request, const std::string& why);
// Why the settings of the site or content proxy the request names were not saved: its file
// did not load at start (nothing is written over such a file), or it could not be written.
std::string NotSavedReason(const QBData& request);
// Refuses the command: logged, and `result` "false" where the reply has one.
void Refuse(const QBData& request, QBData& reply, const std::string& why);

}  // namespace zv
