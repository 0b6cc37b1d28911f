/*
 * Turns the text fields of administration requests into checked values, and words, logs and counts
 * the refusals. Number and address readers end in NumberText and AddressText, which return a
 * default or empty text for a field not given, or throw when the caller needs one. Text that is
 * given but wrong throws FieldRefused, and ReadListItems rethrows it with the item's number.
 * Handlers that find a problem themselves call Refuse, which logs the reason and answers "false".
 * The count of refusals is shared by the whole program and has no lock.
 */
#include "engine/admin/site_command_fields.h"

#include <limits>
#include <vector>

#include "engine/core/address_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/proxy/settings/general_settings.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "protocol/protocol_words.h"
#include "protocol/qb_type_list.h"
#include "protocol/shared_utils.h"

namespace zv {

namespace {

// The text of a field that was given: empty and "notFound" (a field the type lacks) are not.
bool Given(const std::string& text) {
  // The word is compared exactly, so a sent value that equals it also counts as not given.
  return !text.empty() && text != qbw::NotFound;
}

// Both limits are inclusive and apply to given text only. The default is returned unchecked, so a
// caller may pass one outside the range to recognise a missing field, as ReadLogRotation does with
// -1. `kind` is the predicate of the refusal, such as: not a number.
int64_t NumberText(std::string_view field, const std::string& text, int64_t defaultValue,
                   int64_t low, int64_t high, bool required, const std::string& kind) {
  if (!Given(text)) {
    if (required) throw FieldRefused(field, text, kind + ", and one is needed");
    return defaultValue;
  }
  int64_t value = 0;
  // The limits are tested only once the text has parsed, because `value` means nothing before
  // that.
  if (!platform::TryStrToInt64(text, value) || value < low || value > high) {
    throw FieldRefused(field, text, kind);
  }
  return value;
}

int64_t ReadNumber(const QBData& request, std::string_view field, int64_t defaultValue, int64_t low,
                   int64_t high, bool required, const std::string& kind) {
  return NumberText(field, request.GetValue(field), defaultValue, low, high, required, kind);
}

constexpr char kNotAFlag[] = "neither \"true\" nor \"false\"";

bool IsFlagWord(std::string_view text) {
  // Letter case does not matter: "TRUE" is a flag word too.
  return platform::SameText(text, qbw::True) || platform::SameText(text, qbw::False);
}

constexpr char kNumber[] = "not a number";
constexpr char kUnsigned[] = "not a number of 0 or more";
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Starting at 1 means a sent "0" is refused, which leaves a default of 0 free to mean that no port
// was given.
constexpr int32_t kLowestPort = 1;
constexpr int32_t kHighestPort = 65535;

// The limits fit in 32 bits, so the cast loses nothing.
int32_t Port(const QBData& request, std::string_view field, int32_t defaultValue, bool required) {
  return static_cast<int32_t>(ReadNumber(request, field, defaultValue, kLowestPort, kHighestPort,
                                         required, "not a port (1..65535)"));
}

// Returns the address exactly as sent, without normalising it, so two spellings of one IPv6
// address stay different texts.
std::string AddressText(std::string_view field, const std::string& text, bool ipv6,
                        bool required) {
  const std::string_view kind = ipv6 ? "not an IP address" : "not an IPv4 address";
  if (!Given(text)) {
    if (required) throw FieldRefused(field, text, std::string(kind) + ", and one is needed");
    return std::string();
  }
  // The dotted form is accepted in both cases; `ipv6` only adds the second form.
  if (!IsDottedIPAddress(text) && !(ipv6 && IsIPv6Address(text))) {
    throw FieldRefused(field, text, kind);
  }
  return text;
}

std::string Address(const QBData& request, std::string_view field, bool ipv6, bool required) {
  return AddressText(field, request.GetValue(field), ipv6, required);
}

std::string NumberRange(int64_t low, int64_t high) {
  return "not a number from " + std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

// Built during start-up, so other files' static initialisers must not rely on it.
const std::string kNotAnAddressPattern = std::string("not an address pattern: ") + kIPRuleShape;

// A text of exactly kRefusedValueChars is shown whole. The dots stand outside the quotation marks,
// so they cannot be taken for part of the value.
std::string QuotedValue(std::string_view text) {
  if (text.size() <= kRefusedValueChars) return "\"" + std::string(text) + "\"";
  return "\"" + std::string(text.substr(0, kRefusedValueChars)) + "\"...";
}

// For a field named port with the text 70000 the message reads: field "port" is "70000": not a
// port (1..65535). The three pieces are also kept apart, so the list form below can build a new
// message from them.
FieldRefused::FieldRefused(std::string_view field, std::string_view value, std::string_view problem)
    : std::runtime_error("field \"" + std::string(field) + "\" is " + QuotedValue(value) + ": " +
                         std::string(problem)),
      FField(field),
      FValue(value),
      FProblem(problem) {}

namespace {

// `shown` gets the whole text and the cut comes after it, so it can work on a complete item; null
// means the text is shown as it is.
std::string Shown(std::string_view text, std::string (*shown)(std::string_view)) {
  return QuotedValue(shown != nullptr ? shown(text) : std::string(text));
}

}  // namespace

// Wraps the refusal of one list item. With a named part the message reads like: item 2 "a*b": its
// port is "b": not a number. With an empty name it goes straight to the problem. The message of
// `part` is not reused, because it quotes the value without passing it through `shown`. FValue
// keeps the item unaltered.
FieldRefused::FieldRefused(std::string_view field, size_t number, std::string_view item,
                           const FieldRefused& part, std::string (*shown)(std::string_view))
    : std::runtime_error("field \"" + std::string(field) + "\" item " + std::to_string(number) +
                         " " + Shown(item, shown) + ": " +
                         (part.FField.empty() ? part.FProblem
                                              : "its " + part.FField + " is " +
                                                    Shown(part.FValue, shown) + ": " +
                                                    part.FProblem)),
      FField(field),
      FValue(item),
      FProblem(part.FProblem) {}

// A missing field means false, so a caller cannot tell "not sent" from "false" by the result.
bool ReadBool(const QBData& request, std::string_view field) {
  const std::string text = request.GetValue(field);
  if (!Given(text)) return false;
  if (!IsFlagWord(text)) throw FieldRefused(field, text, kNotAFlag);
  return platform::SameText(text, qbw::True);
}

std::string ReadFlagList(const QBData& request, std::string_view field) {
  const std::string text = request.GetValue(field);
  if (!Given(text)) return std::string();
  const std::vector<std::string> items = platform::ParseCommaText(text);
  for (size_t i = 0; i < items.size(); ++i) {
    // Empty items pass. For "true,maybe" the second item is refused, but the exception carries the
    // whole field text as its value.
    if (!items[i].empty() && !IsFlagWord(items[i])) {
      throw FieldRefused(
          field, text,
          "item " + std::to_string(i + 1) + " " + QuotedValue(items[i]) + " is " + kNotAFlag);
    }
  }
  // The list goes back as sent; the parsed items served for the check only.
  return text;
}

int32_t ReadInt(const QBData& request, std::string_view field, int32_t defaultValue) {
  return static_cast<int32_t>(
      ReadNumber(request, field, defaultValue, kInt32Min, kInt32Max, false, kNumber));
}

int32_t ReadUnsigned(const QBData& request, std::string_view field, int32_t defaultValue) {
  return static_cast<int32_t>(
      ReadNumber(request, field, defaultValue, 0, kInt32Max, false, kUnsigned));
}

// Accepts 0 to 4294967295 and keeps the bits in a signed type: 4294967295 comes back as -1.
// Whoever shows the value must cast it to unsigned first.
int32_t ReadUnsigned32(const QBData& request, std::string_view field, int32_t defaultValue) {
  constexpr int64_t kUInt32Max = std::numeric_limits<uint32_t>::max();
  const int64_t value = ReadNumber(request, field, defaultValue, 0, kUInt32Max, false,
                                   NumberRange(0, kUInt32Max));
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int64_t ReadUnsigned64(const QBData& request, std::string_view field, int64_t defaultValue,
                       int64_t largest) {
  // With no real upper limit the short wording is used; otherwise the refusal names the range.
  return ReadNumber(request, field, defaultValue, 0, largest, false,
                    largest == kInt64Max ? kUnsigned : NumberRange(0, largest));
}

int64_t NeedInt64(const QBData& request, std::string_view field) {
  // The 0 is never returned: a field that is not given throws before the default is reached.
  return ReadNumber(request, field, 0, kInt64Min, kInt64Max, true, kNumber);
}

int32_t NeedUnsigned(const QBData& request, std::string_view field) {
  return static_cast<int32_t>(ReadNumber(request, field, 0, 0, kInt32Max, true, kUnsigned));
}

int64_t NeedUnsigned64(const QBData& request, std::string_view field) {
  return ReadNumber(request, field, 0, 0, kInt64Max, true, kUnsigned);
}

int32_t ReadPort(const QBData& request, std::string_view field, int32_t defaultValue) {
  return Port(request, field, defaultValue, false);
}

int32_t NeedPort(const QBData& request, std::string_view field) {
  return Port(request, field, 0, true);
}

// `first` and `last` are both valid modes. With -1 and 1, a sent "2" is refused as: not one of the
// modes -1..1.
int32_t ReadMode(const QBData& request, std::string_view field, int32_t defaultValue, int32_t first,
                 int32_t last) {
  return static_cast<int32_t>(
      ReadNumber(request, field, defaultValue, first, last, false,
                 "not one of the modes " + std::to_string(first) + ".." + std::to_string(last)));
}

std::string ReadAddress(const QBData& request, std::string_view field, bool ipv6) {
  return Address(request, field, ipv6, false);
}

// Takes IPv4 only and has no empty result, in contrast to ReadAddress.
std::string NeedAddress(const QBData& request, std::string_view field) {
  return Address(request, field, false, true);
}

std::string ReadHost(const QBData& request, std::string_view field) {
  const std::string text = request.GetValue(field);
  if (!Given(text)) return std::string();
  if (!IsHostNameOrAddress(text)) {
    throw FieldRefused(field, text, "neither a host name nor an IP address");
  }
  return text;
}

std::string ReadName(const QBData& request, std::string_view field) {
  std::string text = request.GetValue(field);
  // Trimming serves the test only: a name of blanks is refused, but blanks around a real name are
  // returned with it.
  if (platform::Trim(text).empty()) throw FieldRefused(field, text, "an empty name");
  return text;
}

// The Part readers take text already cut from a list item, not a request field; `part` is the name
// the refusal gives to that piece.
int32_t ReadIntPart(std::string_view part, const std::string& text, int32_t defaultValue) {
  return static_cast<int32_t>(
      NumberText(part, text, defaultValue, kInt32Min, kInt32Max, false, kNumber));
}

int32_t ReadUnsignedPart(std::string_view part, const std::string& text, int32_t defaultValue) {
  return static_cast<int32_t>(NumberText(part, text, defaultValue, 0, kInt32Max, false, kUnsigned));
}

int32_t ReadNumberPart(std::string_view part, const std::string& text, int32_t defaultValue,
                       int32_t low, int32_t high) {
  return static_cast<int32_t>(
      NumberText(part, text, defaultValue, low, high, false, NumberRange(low, high)));
}

// Only empty text counts as not given here, so the word for a missing field is refused like any
// other wrong text.
bool ReadYesNoPart(std::string_view part, const std::string& text) {
  if (text.empty()) return false;
  if (!platform::SameText(text, "Yes") && !platform::SameText(text, "No")) {
    throw FieldRefused(part, text, "neither \"Yes\" nor \"No\"");
  }
  return platform::SameText(text, "Yes");
}

std::string ReadAddressPart(std::string_view part, const std::string& text, bool ipv6) {
  // An address is required, so empty text throws, whereas the number parts fall back to a default.
  return AddressText(part, text, ipv6, true);
}

// `read` only judges an item: it throws FieldRefused to reject one, and the items are returned as
// parsed. A field not given yields an empty list without calling it.
std::vector<std::string> ReadListItems(const QBData& request, std::string_view field,
                                       const std::function<void(const std::string&)>& read,
                                       std::string (*shown)(std::string_view)) {
  const std::string text = request.GetValue(field);
  if (!Given(text)) return {};
  std::vector<std::string> items = platform::ParseCommaText(text);
  for (size_t i = 0; i < items.size(); ++i) {
    try {
      read(items[i]);
    } catch (const FieldRefused& part) {
      // Adds the list field's name and the item's number, counted from 1. Exceptions of other
      // types pass through unchanged.
      throw FieldRefused(field, i + 1, items[i], part, shown);
    }
  }
  return items;
}

std::vector<std::string> ReadCompressionLevels(const QBData& request) {
  // Kept as sent, and the sites read a level's digits: "$9" or "+5" would not be 9 or 5 there.
  return ReadListItems(request, qbw::compressionLevels, [](const std::string& level) {
    // An empty item passes; "10" fails on its length and "x" on its character.
    if (!level.empty() && (level.size() != 1 || level[0] < '0' || level[0] > '9')) {
      throw FieldRefused("", level, "not a level from 0 to 9 in one digit");
    }
  });
}

std::vector<std::string> ReadVerifyPeriods(const QBData& request) {
  constexpr int32_t kDefaultSeconds = 2;
  return ReadListItems(request, qbw::frequencyLevels, [](const std::string& seconds) {
    // The number is dropped: the call is there for its exception. An empty item is therefore
    // accepted and stays empty in the returned list, not "2".
    ReadUnsignedPart("", seconds, kDefaultSeconds);
  });
}

std::string NeedAddressPattern(const QBData& request, std::string_view field) {
  std::string text = request.GetValue(field);
  // There is no test for a missing field here; IsValidIPRule alone decides whether the text will
  // do.
  if (!IsValidIPRule(text)) throw FieldRefused(field, text, kNotAnAddressPattern);
  return text;
}

// Fields are assigned as they are read, so a refusal half-way leaves the earlier ones changed. A
// caller whose settings must survive a refusal has to pass a copy.
void ReadKeepAlive(const QBData& request, KeepAliveSettings& keepAlive) {
  keepAlive.KeepAliveEnabled = ReadBool(request, qbw::keepAliveEnabled);
  keepAlive.KeepAliveTimeout = ReadUnsigned(request, qbw::keepAliveTimeout, 300);
  keepAlive.RequestTimeout = ReadUnsigned(request, qbw::requestTimeout, 10);
  keepAlive.KeepAliveMaxRequests = ReadUnsigned(request, qbw::keepAliveMaxRequests, 100);
  // The only one of these read over the full unsigned 32-bit range, so a large value is held as a
  // negative number.
  keepAlive.RequestTotalTime = ReadUnsigned32(request, qbw::requestTotalTime, 10);
  keepAlive.TransferTimeout = ReadUnsigned(request, qbw::clientTransferTimeout, 10);
  keepAlive.ServerTransferTimeout = ReadUnsigned(request, qbw::serverTransferTimeout, 60);
}

void ReadLogRotation(const QBData& request, std::string_view dayField, std::string_view hourField,
                     int32_t& day, int32_t& hour) {
  // A sent negative number throws, so -1 afterwards can only mean that the field was not given.
  day = ReadUnsigned(request, dayField, -1);
  hour = ReadUnsigned(request, hourField, -1);
  // Day and hour count only as a pair: day "7" with an empty hour gives 0 and 0.
  if (day < 0 || hour < 0) day = hour = 0;
}

std::string_view BoolWord(bool value) {
  return value ? qbw::True : qbw::False;
}

namespace {

bool IsContentProxyCommand(const QBData& request) {
  // Site and content proxy are told apart by the request type's name alone, so a new content proxy
  // command needs this word in its name to be logged correctly.
  return request.type()->name.find("CPROXY") != std::string::npos;
}

// Commands run on the service thread only.
std::uint64_t gRefusalsLogged = 0;

// "Remote Admin: TYPE for site "S"" + `what`, with every control character shown as "?".
std::string CommandLine(const QBData& request, const std::string& what) {
  // Engine-wide commands name no site.
  const std::string site = request.GetValue(qbw::serverName);
  const char* kind = IsContentProxyCommand(request) ? " for content proxy \"" : " for site \"";
  std::string line = "Remote Admin: " + request.type()->name +
                     (site == qbw::NotFound ? "" : kind + site + "\"") + what;
  for (char& c : line) {
    // Keeps one command on one log line even when a value holds a line break. Without the cast,
    // bytes above 0x7F would be negative where char is signed, and UTF-8 letters would turn into
    // "?".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return line;
}

}  // namespace

std::uint64_t RefusalsLogged() { return gRefusalsLogged; }

void LogRefusal(const QBData& request, const std::string& why) {
  // Logged first and counted afterwards, so the count never runs ahead of the log.
  ShowErrorBox(CommandLine(request, " refused: " + why), false);
  ++gRefusalsLogged;
}

// Same line format as a refusal, but it does not raise the count.
void LogCommandNote(const QBData& request, const std::string& what) {
  ShowErrorBox(CommandLine(request, ": " + what), false);
}

std::string NotSavedReason(const QBData& request) {
  const std::string name = request.GetValue(qbw::serverName);
  // A request without a server name has no settings file of its own to look up and gets the
  // general reason.
  const std::string file = name == qbw::NotFound ? std::string() : NotLoadedSettingsFile(name);
  if (file.empty()) return "the settings file could not be written";
  return "nothing was written: its settings file \"" + file +
         "\" did not load at start; mend the file, then start the " +
         (IsContentProxyCommand(request) ? "content proxy" : "site") + " by command";
}

// Does not end the command: the caller must return by itself and must have put back what it
// changed.
void Refuse(const QBData& request, QBData& reply, const std::string& why) {
  LogRefusal(request, why);
  reply.SetValue(qbw::result, qbw::False);
}

// True means the refusal has been logged and answered, so the caller should stop. False leaves
// both the log and the reply untouched.
bool RefuseUnloaded(const QBData& request, QBData& reply) {
  const std::string name = request.GetValue(qbw::serverName);
  if (name == qbw::NotFound || NotLoadedSettingsFile(name).empty()) return false;
  Refuse(request, reply, NotSavedReason(request));
  return true;
}

}  // namespace zv
