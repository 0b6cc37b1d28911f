// Reading and writing the fields of the administration commands, and refusing a command.
//
// Every command reads the fields it uses through the readers below, and reads them all before
// it changes anything. A field that is empty, or that the request type lacks ("notFound"),
// takes the command's default (a flag: false). Any other text must be what the field holds:
// a number, one that is not negative where the field counts or measures, a port (1..65535), an
// address, one of the field's modes, or "true"/"false" (any letter case). A text that is not is
// refused by throwing FieldRefused; the dispatcher then answers as a refused command does,
// logs one line naming the command, the field and the value, and saves nothing. The settings
// files are read leniently elsewhere; only commands are held to this.
//
// A refused command answers `result` "false" where its reply has that field (and the reason in
// `errorMessage` where it has that one), the processing-error warning where it has none, stores
// nothing and logs why on one line.
//
// Threads: the service thread (the dispatcher). Stateless.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol_words.h"

namespace zv {

class QBData;
struct KeepAliveSettings;

// A field the command uses holds a text it cannot take. what(): the field, its value (cut to
// kRefusedValueChars) and why, for the log line.
class FieldRefused : public std::runtime_error {
 public:
  FieldRefused(std::string_view field, std::string_view value, std::string_view problem);
  // Item `number` (from 1) of a list field, `item`, holds a part (`part`'s field, or the whole
  // item where that is empty) the list cannot take: "field "F" item N "ITEM": its PART is
  // "VALUE": PROBLEM".
  FieldRefused(std::string_view field, size_t number, std::string_view item,
               const FieldRefused& part, std::string (*shown)(std::string_view) = nullptr);

 private:
  std::string FField, FValue, FProblem;
};
inline constexpr size_t kRefusedValueChars = 64;

// A flag: "true" or "false" in any letter case; not given: false.
bool ReadBool(const QBData& request, std::string_view field);
// A comma list of flags, each "true" or "false" in any letter case, or empty (false); returned
// as sent.
std::string ReadFlagList(const QBData& request, std::string_view field);
// A number (the integers the protocol writes: blanks before it, a sign, "$" or "0x" for hex);
// not given: `defaultValue`. One beyond the type's range is refused like any other text.
int32_t ReadInt(const QBData& request, std::string_view field, int32_t defaultValue);
// A number that counts or measures (a size, a time, a limit): a negative one is refused too.
int32_t ReadUnsigned(const QBData& request, std::string_view field, int32_t defaultValue);
int64_t ReadUnsigned64(const QBData& request, std::string_view field, int64_t defaultValue,
                       int64_t largest = INT64_MAX);
// A number its GET writes as an unsigned 32-bit value (a limit, a period, a time-out the engine
// compares as unsigned): 0..4294967295, returned as that 32-bit value, so the 4294967295 a GET
// shows for a stored -1 is taken back as -1. A negative text is refused.
int32_t ReadUnsigned32(const QBData& request, std::string_view field, int32_t defaultValue);
// A number the command cannot do without: not given is refused too.
int64_t NeedInt64(const QBData& request, std::string_view field);
int32_t NeedUnsigned(const QBData& request, std::string_view field);
int64_t NeedUnsigned64(const QBData& request, std::string_view field);
// A port, 1..65535; not given: `defaultValue` (0 where the command keeps what it had).
int32_t ReadPort(const QBData& request, std::string_view field, int32_t defaultValue);
int32_t NeedPort(const QBData& request, std::string_view field);
// One of the modes `first`..`last` the field reference lists; not given: `defaultValue`.
int32_t ReadMode(const QBData& request, std::string_view field, int32_t defaultValue, int32_t first,
                 int32_t last);
// A numeric IP address: dotted IPv4, or also IPv6 where `ipv6` is set; not given: "" (the
// field's own meaning of empty, such as every address). Returned as sent.
std::string ReadAddress(const QBData& request, std::string_view field, bool ipv6 = false);
std::string NeedAddress(const QBData& request, std::string_view field);
// A host: a host name (IsHostName) or a numeric IP address (IPv4 or IPv6); not given: "".
// Returned as sent.
std::string ReadHost(const QBData& request, std::string_view field);
// The name of something the command adds: empty (or only blanks) is refused. Returned as sent.
std::string ReadName(const QBData& request, std::string_view field);
// A client-address pattern as every client-address list takes it (IsValidIPRule): not given is
// refused too. Returned as sent.
std::string NeedAddressPattern(const QBData& request, std::string_view field);
// Why a client-address list refuses an item that is not a pattern.
extern const std::string kNotAnAddressPattern;
// `text` in double quotes, cut to kRefusedValueChars (then followed by "..."), for a refusal.
std::string QuotedValue(std::string_view text);

// ---- List fields whose items hold values: server entries, levels, addresses ----
// One item, or one "*"-separated part of an item, read by the rules of the field readers above:
// `part` names it in the refusal ("" where the item is the value itself); an empty text takes
// `defaultValue` (a flag: false).
int32_t ReadIntPart(std::string_view part, const std::string& text, int32_t defaultValue);
int32_t ReadUnsignedPart(std::string_view part, const std::string& text, int32_t defaultValue);
// A number from `low` to `high`.
int32_t ReadNumberPart(std::string_view part, const std::string& text, int32_t defaultValue,
                       int32_t low, int32_t high);
// "Yes" or "No" in any letter case (the flags of the server entries).
bool ReadYesNoPart(std::string_view part, const std::string& text);
// A numeric IP address (dotted IPv4, or also IPv6 where `ipv6` is set); empty is refused too.
std::string ReadAddressPart(std::string_view part, const std::string& text, bool ipv6);
// The items of a comma-list field (none when it is not given), each handed to `read`, which
// reads its parts with the readers above: the first one refused refuses the command, naming the
// field, the item's number and text, the part and its value (each as `shown` writes it for the
// log, where given: a server entry without the passwords of its URLs).
std::vector<std::string> ReadListItems(const QBData& request, std::string_view field,
                                       const std::function<void(const std::string&)>& read,
                                       std::string (*shown)(std::string_view) = nullptr);

// The gzip levels of both proxies' compression commands (`compressionLevels`): each one digit,
// 0..9 (0: not compressed), or empty (also 0). Returned as sent.
std::vector<std::string> ReadCompressionLevels(const QBData& request);
// The verify periods of both proxies' cache commands (`frequencyLevels`): each a number of
// seconds of 0 or more, or empty (2 seconds). Returned as sent.
std::vector<std::string> ReadVerifyPeriods(const QBData& request);

// The keep-alive and time-out fields of both proxies' option commands, with their defaults.
void ReadKeepAlive(const QBData& request, KeepAliveSettings& keepAlive);
// The thread and socket sizes of both proxies' option commands, with their defaults, into a
// site's or a content proxy's listener settings.
template <class ListenerSizes>
void ReadListenerSizes(const QBData& request, ListenerSizes& sizes) {
  sizes.ClientsPerThread = ReadUnsigned(request, qbw::clientsPerThread, 32);
  sizes.MaxThreadsPooled = ReadUnsigned(request, qbw::maxThreadsPooled, 512);
  sizes.TCPWindowSize = ReadUnsigned(request, qbw::TCPWindowSize, 65536);
  sizes.ReceiveBufferSize = ReadUnsigned(request, qbw::receiveBufferSize, 8192);
  sizes.SendBufferSize = ReadUnsigned(request, qbw::sendBufferSize, 8192);
  sizes.SendBulkSize = ReadUnsigned(request, qbw::sendBulkSize, 1460);
}
// A log's rotation: every `day` days, or with 0 days every `hour` hours (0: never). Both are 0
// when either is not given.
void ReadLogRotation(const QBData& request, std::string_view dayField, std::string_view hourField,
                     int32_t& day, int32_t& hour);

std::string_view BoolWord(bool value);

// Logs why a command's input was refused, naming the site or content proxy (a command of the
// content proxies has "CPROXY" in its type) the request names: control characters of the
// request's texts are shown as "?", so a value cannot forge further log lines.
void LogRefusal(const QBData& request, const std::string& why);
// Logs one line of the same form about a command that was not refused: what became of a change
// it made ("Remote Admin: TYPE for site "S": what"). Not counted as a refusal.
void LogCommandNote(const QBData& request, const std::string& what);
// The number of refusals logged so far: the dispatcher compares it before and after a command,
// and a command that refused saves nothing.
std::uint64_t RefusalsLogged();
// Why the settings of the site or content proxy the request names were not saved: its file
// did not load at start (nothing is written over such a file), or it could not be written.
std::string NotSavedReason(const QBData& request);
// Refuses the command: logged, and `result` "false" where the reply has one.
void Refuse(const QBData& request, QBData& reply, const std::string& why);
// Refuses a command that would change the site or content proxy the request names while its
// settings file is one that did not load at start: nothing may be written over that file, and a
// change made in memory would outlive the mended file. True when it refused.
bool RefuseUnloaded(const QBData& request, QBData& reply);

}  // namespace zv
