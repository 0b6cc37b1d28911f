// The dynamic-DNS updater: settings, the per-domain update decision, the services' update
// requests and replies, and the stamped status logs.
#include "engine/wan/dyn_dns.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "engine/core/address_utils.h"
#include "engine/core/header_constants.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/core/text_utils.h"
#include "engine/core/time_utils.h"
#include "engine/wan/wan_address_getter.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"
#include "platform/xml/xml_document.h"

namespace zv {

namespace {

constexpr char kSection[] = "DynamicDNS";
// AddStatusLine also searches for this text to recognise a repeated line, so it has to stay
// distinct from the other status texts.
constexpr char kNoChange[] = "> No change in DNS status";
constexpr std::size_t kMaxStatusLines = 1000;  // one more is appended after trimming
constexpr char kProxyAuthRequired[] =
    "! Proxy authentication required. See Options menu for entering proxy credentials.";
constexpr char kBlocked[] = "! The hostname specified has been blocked for update abuse.";
constexpr char kUnknownError[] = "! An unknown error occured.";
constexpr char kUnstorablePassword[] =
    "! The password cannot be stored in the settings file; nothing was changed.";

// The names passed in end with a blank, so Key("Type ", 0) gives "Type 0". Loading and saving both
// build their keys here, which keeps them in agreement.
std::string Key(std::string_view name, std::size_t index) {
  return std::string(name) + std::to_string(index);
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock adds
  // a terminating NUL. "user:pass" has 9 bytes, which needs 4 * 3 + 1 = 13.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<int>(plain.size()));
  // The returned length leaves out the NUL, so this cuts it off; otherwise it would end up inside
  // the header.
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

// A reply as one status line can show it: what is no XML character becomes "?" (the log is sent
// to the console in XML, and one such byte would blank the whole log there), and line breaks and
// tabs become blanks (so a reply cannot add lines of its own to the log as the console shows it).
std::string ShownReply(std::string_view body) {
  std::string shown = platform::ToXmlText(body, '?');
  // Each break becomes one blank, so the length stays the same: "good\r\n" ends as "good" and two
  // blanks.
  for (char& c : shown) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return shown;
}

// The request paths appended later begin with a slash, so a configured base may end with none, one
// or several.
std::string TrimSlash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// Keeps the unreserved characters of a URL and writes each other byte as % and two hex digits. "a
// b&c" becomes "a%20b%26c", so a value can neither end its parameter nor add another one. Text in
// UTF-8 is encoded byte by byte.
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed: without the cast, a byte from 0x80 up would be negative and the shift
    // below would index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
        u == '.' || u == '_' || u == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high four bits come first: '&' is 0x26 and gives "26".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// ================================================================================================
// DynDNSWebClient

DynDNSWebClient::DynDNSWebClient(dynDNSContainer& container, std::string name)
    : owner(container), domainName(std::move(name)) {
  requestClient = std::make_unique<platform::TSslHttpCli>();
  requestClient->Agent = ProductUserAgent;
  requestClient->Connection = "close";
  requestClient->SslContext = &sslContext;
  // The component's own Basic authentication is switched off, because the header is added by the
  // callback below.
  requestClient->Options = platform::httpoNoBasicAuth;
  requestClient->OnBeforeHeaderSend = [this](platform::THttpCli*, std::string&,
                                             std::vector<std::string>& headers) {
    // `authorization` is empty for type 2, which carries its credentials in the URL; no header is
    // sent then.
    if (!authorization.empty()) headers.push_back("Authorization: " + authorization);
  };
  requestClient->OnDocData = [this](platform::THttpCli*, const char* data, int length) {
    OnDocData(data, length);
  };
  requestClient->OnRequestDone = [this](platform::THttpCli*, platform::THttpRequest request,
                                        std::uint16_t error) { OnRequestDone(request, error); };
  // Only the interval is set here. Launch switches the timer on once a request is under way.
  timeoutTimer.SetInterval(kDynDNSRequestTimeoutMs);
  timeoutTimer.OnTimer = [this](platform::TTimer*) { OnTimeout(); };
}

DynDNSWebClient::~DynDNSWebClient() {
  timeoutTimer.SetEnabled(false);
  // The callbacks capture this object, so they are cleared before Abort(); a completion raised by
  // the abort could otherwise run on an object being destroyed.
  requestClient->OnRequestDone = nullptr;
  requestClient->OnBeforeHeaderSend = nullptr;
  requestClient->OnDocData = nullptr;
  requestClient->Abort();
}

// Sends a request, or replaces the one in progress. The client is idle (startTime 0), running
// (startTime set) or waiting for an aborted request to complete (restartPending). Only an idle
// client launches directly.
void DynDNSWebClient::Start(const std::string& address, const std::string& auth) {
  // The same request already under way answers for both: sent again, the service would count
  // one update twice (and the first may already have reached it when it is aborted).
  const bool same = restartPending
                        ? address == pendingAddress && auth == pendingAuthorization
                        : startTime != 0 && address == requestClient->URL && auth == authorization;
  if (same) return;
  // A request still running is aborted and its completion is not reported: the client is busy
  // until that completion arrives, so the new request starts from there.
  if (startTime != 0 || restartPending) {
    // There is one pending slot and the newest request wins. If B and then C are asked for while A
    // is being aborted, only C is sent.
    pendingAddress = address;
    pendingAuthorization = auth;
    restartPending = true;
    timeoutTimer.SetEnabled(false);
    // When a restart is already pending the abort has been issued, and replacing the pending
    // values above is enough.
    if (startTime != 0) {
      // Cleared before Abort(). Should the completion arrive inside that call, OnRequestDone
      // launches the new request and sets startTime, and clearing it afterwards would mark that
      // request as not running.
      startTime = 0;
      requestClient->Abort();
    }
    return;
  }
  Launch(address, auth);
}

// Starts a request on an idle client. All state of the previous request has to be reset first,
// because the callbacks rely on it.
void DynDNSWebClient::Launch(const std::string& address, const std::string& auth) {
  requestClient->URL = address;
  authorization = auth;
  // OnDocData takes the number of bytes kept from the stream's write position, so the old reply
  // has to go. clear() resets the error flags, which str() leaves alone.
  receiveStream.str({});
  receiveStream.clear();
  timedOut = false;
  cutShort = false;
  try {
    if (!PrepareClientContext(sslContext, address))
      throw platform::Exception("no TLS context for the update address");
    requestClient->GetASync();
  } catch (const platform::Exception&) {
    // A request that cannot be started is reported like one that failed, so it ends in a status
    // line and a retry. startTime is still 0, which leaves the client idle.
    owner.HandleUpdateReply(domainName, false, static_cast<std::uint16_t>(platform::httperrBadURL),
                            0, {});
    return;
  }
  // A value other than 0 marks the request as running; OnTimeout and OnRequestDone do nothing for
  // a request without it, apart from a pending restart.
  startTime = platform::Now();
  timeoutTimer.SetEnabled(true);
}

// Only marks the request and aborts it. The report to the container comes from OnRequestDone,
// which passes the mark on, so a timed-out request is reported through the same path as any other.
void DynDNSWebClient::OnTimeout() {
  timeoutTimer.SetEnabled(false);
  if (startTime == 0) return;
  timedOut = true;
  requestClient->Abort();
}

// Collects the reply up to kMaxUpdateReplyBytes and then hangs up. With room for 10 more bytes, a
// block of 9 is stored whole, while blocks of 10 or 25 fill the room and end the request.
void DynDNSWebClient::OnDocData(const char* data, int length) {
  if (cutShort) return;
  const auto kept = static_cast<std::size_t>(receiveStream.tellp());
  const std::size_t room = kMaxUpdateReplyBytes - kept;
  if (static_cast<std::size_t>(length) < room) {
    receiveStream.write(data, length);
    return;
  }
  receiveStream.write(data, static_cast<std::streamsize>(room));
  // Enough of the reply is here: the rest is neither read nor waited for.
  cutShort = true;
  // cutShort is set before this call, because OnRequestDone needs it to tell this abort from a
  // failure.
  requestClient->Abort();
}

// Receives the end of each request, whether answered, failed or aborted. A pending restart comes
// first, then completions nobody waits for are dropped, and only what is left is reported to the
// container.
void DynDNSWebClient::OnRequestDone(platform::THttpRequest, std::uint16_t errorCode) {
  timeoutTimer.SetEnabled(false);
  // This completion belongs to the aborted request, so its outcome is discarded and the waiting
  // request takes its place.
  if (restartPending) {
    restartPending = false;
    Launch(pendingAddress, pendingAuthorization);
    return;
  }
  if (startTime == 0) return;
  // The client counts as idle before the container hears of the outcome.
  startTime = 0;
  // The container may destroy this client while handling the reply: copy what it needs first.
  const std::string name = domainName;
  const bool wasTimedOut = timedOut;
  // The hang-up after a reply's first bytes is no failure of the request.
  if (cutShort) errorCode = 0;
  const int status = requestClient->StatusCode();
  const std::string body = receiveStream.str();
  owner.HandleUpdateReply(name, wasTimedOut, errorCode, status, body);
}

// ================================================================================================
// dynDNSContainer

dynDNSContainer::dynDNSContainer(DynDnsHost& host) : owner(host) { LoadSettings(); }

dynDNSContainer::~dynDNSContainer() {
  // Saving has to come before the domains are destroyed; afterwards it would write a DomainCount
  // of 0.
  SaveSettings();
  while (!domains.empty()) domains.pop_back();
}

// Builds a domain with its own HTTP client. The client keeps a reference to this container, so it
// must not outlive it, and its own copy of the name, by which HandleUpdateReply finds the domain
// again.
std::unique_ptr<dynDNSContainer::dynDNSDomain> dynDNSContainer::MakeDomain(
    const std::string& name) {
  auto domain = std::make_unique<dynDNSDomain>();
  domain->name = name;
  domain->updateClient = std::make_unique<DynDNSWebClient>(*this, name);
  return domain;
}

void dynDNSContainer::LoadSettings() {
  IniHold hold("Default");
  if (!hold) return;
  const platform::TMemIniFile& ini = *hold;
  try {
    // Both start with the address of the last run, so an unchanged address after a restart does
    // not count as a change.
    currentIP = previousIP = ini.ReadString(kSection, "LastWANIP", "");
    portSetting = ini.ReadString(kSection, "HTTPPort", "8245");
    dynDNSUpdateURL = ini.ReadString(kSection, "DynDNSUpdateURL", kDefaultDynDNSUpdateURL);
    noIPUpdateURL = ini.ReadString(kSection, "NoIPUpdateURL", kDefaultNoIPUpdateURL);
    tzoUpdateURL = ini.ReadString(kSection, "TZOUpdateURL", kDefaultTZOUpdateURL);
    const int count = ini.ReadInteger(kSection, "DomainCount", 0);
    // Entries are numbered from 0; a count of zero or less loads none.
    for (int i = 0; i < count; ++i) {
      const auto index = static_cast<std::size_t>(i);
      auto domain = MakeDomain(ini.ReadString(kSection, Key("Domain Name ", index), ""));
      domain->userName = ini.ReadString(kSection, Key("User Name ", index), "");
      // Applying the same inversion again undoes the one made by SaveSettings.
      domain->password = InvertTextBytes(ini.ReadString(kSection, Key("Password ", index), ""));
      // A service SET_DYNAMIC_DNS_PARAMETERS lacks: said once on standard error, 0 used.
      domain->type = ReadIntegerWithin(ini, kSection, Key("Type ", index), 0, 0, kLastDynDNSType);
      domain->autoDetectIP = ini.ReadString(kSection, Key("Auto Detect IP ", index), "0") == "1";
      domain->manualIP = ini.ReadString(kSection, Key("Manual IP ", index), "0.0.0.0");
      // An unreadable date counts as 0, a day in 1899, so the domain is overdue and the next
      // CheckForUpdates updates it.
      double lastUpdate = 0;
      if (!platform::TryStrToFloat(ini.ReadString(kSection, Key("Last Update ", index), "0"),
                                   lastUpdate))
        lastUpdate = 0;
      domain->lastUpdate = lastUpdate;
      // A domain joins the list only when all its values have been read, so an exception on the
      // way leaves no half-filled entry.
      domains.push_back(std::move(domain));
    }
  } catch (const platform::Exception&) {
    // The values read so far stay.
  }
}

// Returns false when the settings file is not available or writing it fails, and true also when
// nothing had to be written.
bool dynDNSContainer::SaveSettings() {
  IniHold hold("Default");
  if (!hold) return false;
  platform::TMemIniFile& ini = *hold;
  try {
    // Kept for the comparison at the end, which decides whether the file is written at all.
    const std::string before = ini.GetText();
    // LoadSettings reads only the entries below this count, so it is the count that ends the list
    // after a domain has been deleted.
    ini.WriteString(kSection, "DomainCount", std::to_string(domains.size()));
    ini.WriteString(kSection, "HTTPPort", portSetting);
    ini.WriteString(kSection, "LastWANIP", currentIP);
    ini.WriteString(kSection, "DynDNSUpdateURL", dynDNSUpdateURL);
    ini.WriteString(kSection, "NoIPUpdateURL", noIPUpdateURL);
    ini.WriteString(kSection, "TZOUpdateURL", tzoUpdateURL);
    for (std::size_t i = 0; i < domains.size(); ++i) {
      const dynDNSDomain& d = *domains[i];
      ini.WriteString(kSection, Key("Domain Name ", i), d.name);
      ini.WriteString(kSection, Key("User Name ", i), d.userName);
      ini.WriteString(kSection, Key("Password ", i), InvertTextBytes(d.password));
      ini.WriteString(kSection, Key("Type ", i), std::to_string(d.type));
      ini.WriteString(kSection, Key("Auto Detect IP ", i), d.autoDetectIP ? "1" : "0");
      ini.WriteString(kSection, Key("Manual IP ", i), d.manualIP);
      ini.WriteString(kSection, Key("Last Update ", i), platform::FloatToStr(d.lastUpdate));
    }
    // Unchanged settings are not written: a command that changes nothing cannot fail on a full
    // disk.
    if (ini.GetText() != before) UpdateIniFile(hold);
  } catch (const platform::Exception& e) {
    ShowErrorBox(std::string("Dynamic DNS settings not saved: ") + e.what(), false);
    return false;
  }
  return true;
}

// Decides for each domain whether its service has to be told. An overdue domain or a pending retry
// updates regardless of the address; otherwise a changed address updates the domains that detect
// it automatically, and an unchanged one only leaves a status line.
void dynDNSContainer::CheckForUpdates(const std::string& wanAddress) {
  currentIP = wanAddress;
  const platform::TDateTime now = platform::Now();
  // Domains may not change while this runs: an update only starts a request.
  for (const auto& domain : domains) {
    // DaysBetween counts whole days, so 27 days and 23 hours still give 27 and do not qualify; a
    // full 28 days do.
    if (platform::DaysBetween(now, domain->lastUpdate) > 27 || retryAll) {
      UpdateDomain(*domain, domain->autoDetectIP ? Source::WAN : Source::Manual);
    } else if (!platform::SameText(currentIP, previousIP)) {
      // A domain with a manual address is not affected by a new WAN address and gets neither a
      // request nor a status line.
      if (domain->autoDetectIP) UpdateDomain(*domain, Source::WAN);
    } else {
      AddStatusLine(*domain, kNoChange);
    }
  }
  // Has to follow the loop: the comparison above and the "changed from" line in UpdateDomain both
  // need the old address.
  previousIP = currentIP;
}

// Logs each step and starts the request if the data allows it. It returns before the service
// answers; the outcome arrives in HandleUpdateReply. Each early return leaves a status line that
// says why nothing was sent.
void dynDNSContainer::UpdateDomain(dynDNSDomain& domain, Source source) {
  const bool wan = source == Source::WAN;
  const std::string address = wan ? currentIP : domain.manualIP;
  const std::string previous = wan ? previousIP : domain.lastManualIP;
  if (address.empty()) {
    AddStatusLine(domain, wan ? "! Real IP could not be determined!" : "! Manual IP not set!");
    return;
  }
  // A private, loopback or link-local address is never reported as the public one.
  if (wan && !IsWANAddress(address)) {
    AddStatusLine(domain, "! Real IP could not be determined!");
    return;
  }
  // Equal addresses occur on a retry or an overdue update, where "has changed" would be wrong;
  // they get the same line as a first update.
  if (previous.empty() || previous == address) {
    AddStatusLine(domain, "> Your IP is initially set to " + address);
  } else {
    AddStatusLine(domain, "> Your IP has changed from " + previous + " to " + address);
  }
  static constexpr const char* kWanNames[] = {"Dyndns", "no-ip", "TZO"};
  static constexpr const char* kManualNames[] = {"dyndns", "no-ip", "tzo"};
  // A type outside 0 to 2 has no name to show. It skips this line and ends in the default branch
  // of the switch below.
  if (domain.type >= 0 && domain.type <= 2) {
    const auto t = static_cast<std::size_t>(domain.type);
    const platform::TDateTime now = platform::Now();
    AddStatusLine(domain, std::string("> Updating ") + (wan ? kWanNames[t] : kManualNames[t]) +
                              " (" + platform::FormatDateTime("yyyy-mm-dd hh:nn:ss", now) + ")");
  }
  if (domain.userName.empty() || domain.password.empty() || domain.name.empty()) {
    AddStatusLine(domain, "! Domain/username/password cannot be empty!");
    return;
  }
  AddStatusLine(domain, "> Connecting to update server...");
  // auth stays empty for type 2, whose user name and password travel as URL parameters.
  std::string url, auth;
  switch (domain.type) {
    case 0:
      // Name and address are encoded, so a name such as "a&b" goes out as "a%26b" and cannot start
      // a parameter of its own.
      url = TrimSlash(dynDNSUpdateURL) + "/nic/update?system=dyndns&wildcards=nochg&hostname=" +
            PercentEncode(domain.name) + "&myip=" + PercentEncode(address);
      auth = BasicAuthorization(domain.userName, domain.password);
      break;
    case 1:
      url = TrimSlash(noIPUpdateURL) + "/nic/update?hostname=" + PercentEncode(domain.name) +
            "&myip=" + PercentEncode(address);
      auth = BasicAuthorization(domain.userName, domain.password);
      break;
    case 2:
      url = TrimSlash(tzoUpdateURL) + "/webclient/tzoperl.html?tzoname=" +
            PercentEncode(domain.name) + "&email=" + PercentEncode(domain.userName) +
            "&tzokey=" + PercentEncode(domain.password) + "&ipaddress=" + PercentEncode(address) +
            "&system=tzodns&info=1";
      break;
    default:
      break;  // an empty address: the client reports it unusable, which ends in a status line
  }
  // Has to come before Start, which may send at once. Setting it for each request picks up changes
  // to the upstream proxy without a restart.
  owner.ApplyProxyChain(domain.updateClient->Client());
  // Remembered only when a request is made, so an attempt refused above does not count as the
  // previous address.
  if (!wan) domain.lastManualIP = domain.manualIP;
  domain.updateClient->Start(url, auth);
}

// Appends a line in the form "stamp*text". GetNewStatusLines relies on the stamps to find what a
// reader has not seen yet, so lines may be added only through here.
void dynDNSContainer::AddStatusLine(dynDNSDomain& domain, const std::string& text) {
  auto& lines = domain.statusLines;
  // Periodic checks without a change would otherwise fill the log. The last line begins with its
  // stamp, so the text is searched for and not compared as a whole.
  if (text == kNoChange && !lines.empty() && lines.back().find(kNoChange) != std::string::npos)
    return;
  // With 1001 lines the oldest is removed, and the new one brings the log back to 1001, which is
  // its largest size.
  if (lines.size() > kMaxStatusLines) lines.erase(lines.begin());
  // Stamps strictly increase, so a reader that remembers the last stamp it saw misses no line
  // added within the same clock step.
  std::int64_t stamp = platform::StrToInt64Def(CurrentTimeStamp(), 0);
  // If the clock gives 500 and the last line has 500 or 507, the new stamp is 501 or 508. A clock
  // set back therefore does not break the order either.
  if (!lines.empty()) stamp = std::max(stamp, StampOfLine(lines.back()) + 1);
  lines.push_back(std::to_string(stamp) + "*" + text);
}

void dynDNSContainer::CheckRequestTimeouts() {
  for (auto it = domains.rbegin(); it != domains.rend(); ++it) (*it)->updateClient->CheckTimeout();
}

// Turns the outcome of a request into status lines and one of three effects: Retry makes the next
// check contact the services again, Done records the success, and Keep leaves the retry flag and
// the last update as they are.
void dynDNSContainer::HandleUpdateReply(const std::string& domainName, bool timedOut,
                                        std::uint16_t errorCode, int statusCode,
                                        const std::string& body) {
  dynDNSDomain* domain = FindLast(domainName);
  // The outcome is dropped when no domain has that name.
  if (!domain) return;
  enum class Effect { Retry, Done, Keep };
  Effect effect = Effect::Keep;
  auto add = [&](const std::string& text) { AddStatusLine(*domain, text); };
  auto contains = [&](std::string_view word) { return body.find(word) != std::string::npos; };
  // Tested before errorCode, because a timed-out request ends through an abort and the time-out is
  // what the user should read.
  if (timedOut) {
    add("! Connection timeout. Please check your Internet connection and try again later.");
    effect = Effect::Retry;
  } else if (errorCode != 0) {
    add("! Host is unreachable. Winsock error #" + std::to_string(errorCode) +
        ". Please check your Internet connection and try again later.");
    effect = Effect::Retry;
  } else if (domain->type == 2) {
    // Services of type 2 are judged by the status code alone; the others answer 200 with a word in
    // the body, which is searched for below.
    switch (statusCode) {
      case 200: add("> IP updated."); effect = Effect::Done; break;
      case 407: add(kProxyAuthRequired); effect = Effect::Keep; break;
      case 304: add("> IP has not changed."); effect = Effect::Done; break;
      case 401: add("! The username or password specified is incorrect."); effect = Effect::Retry; break;
      case 414: add(kBlocked); effect = Effect::Retry; break;
      case 480: add("! The user account is disabled or expired."); effect = Effect::Retry; break;
      default: add(kUnknownError); effect = Effect::Retry; break;
    }
  } else if (statusCode == 407) {
    // The upstream proxy refused the request, not the service, so the effect stays Keep and the
    // retry flag is not touched.
    add(kProxyAuthRequired);
  } else if (statusCode != 200) {
    if (contains("abuse")) add(kBlocked);
    else if (contains("badauth")) add("! The username or password specified is incorrect.");
    else add(kUnknownError);
    // The reply is logged even for an unknown error, so the administrator can see what the service
    // said.
    add("! Server returned: " + ShownReply(body));
    effect = Effect::Retry;
  } else if (contains("good")) {
    // The word may stand anywhere in the body, since an address or other text can follow it. The
    // words are tried in this order and the first match decides.
    add("> IP updated.");
    add("< Server returned: " + ShownReply(body));
    effect = Effect::Done;
  } else if (contains("nochg")) {
    add("> IP has not changed.");
    add("< Server returned: " + ShownReply(body));
    effect = Effect::Done;
  } else if (contains("nohost")) {
    add("> The hostname specified does not exist.");
    add("< Server returned: " + ShownReply(body));
    effect = Effect::Retry;
  } else if (contains("abuse")) {
    add(kBlocked);
    effect = Effect::Retry;
  } else if (contains("badauth")) {
    add("! The username or password specified are incorrect.");
    effect = Effect::Retry;
  }
  if (effect == Effect::Retry) {
    // One flag serves all domains, so the next CheckForUpdates updates every domain, not just this
    // one.
    retryAll = true;
  } else if (effect == Effect::Done) {
    retryAll = false;
    // Starts the count of days in CheckForUpdates afresh. "nochg" counts as well, because the
    // service has confirmed the address.
    domain->lastUpdate = platform::Now();
  }
}

// Compares names exactly, including case, and returns null when there is no match. The pointer is
// valid only until the domain is deleted.
dynDNSContainer::dynDNSDomain* dynDNSContainer::FindFirst(const std::string& name) const {
  for (const auto& d : domains)
    if (d->name == name) return d.get();
  return nullptr;
}

dynDNSContainer::dynDNSDomain* dynDNSContainer::FindLast(const std::string& name) const {
  for (auto it = domains.rbegin(); it != domains.rend(); ++it)
    if ((*it)->name == name) return it->get();
  return nullptr;
}

std::vector<std::string> dynDNSContainer::GetDomainNames() const {
  std::vector<std::string> names;
  names.reserve(domains.size());
  for (const auto& d : domains) names.push_back(d->name);
  return names;
}

// Only adds the domain in memory; it sends nothing, and saving is left to the caller.
void dynDNSContainer::AddDomain(const std::string& name) {
  auto domain = MakeDomain(name);
  // With an empty address a manual update stops at "Manual IP not set!" instead of sending a
  // made-up one.
  domain->manualIP.clear();
  domains.push_back(std::move(domain));
}

void dynDNSContainer::DeleteDomain(const std::string& name) {
  for (auto it = domains.begin(); it != domains.end(); ++it) {
    if ((*it)->name == name) {
      // Destroys the domain's client too, which aborts a request still running without reporting
      // it. The iterator is invalid afterwards, so the loop has to end here.
      domains.erase(it);
      return;
    }
  }
}

std::string dynDNSContainer::GetDomainUserName(const std::string& name) const {
  const dynDNSDomain* d = FindFirst(name);
  return d ? d->userName : std::string();
}

std::string dynDNSContainer::GetDomainPassword(const std::string& name) const {
  const dynDNSDomain* d = FindFirst(name);
  return d ? d->password : std::string();
}

std::string dynDNSContainer::GetDomainManualIP(const std::string& name) const {
  const dynDNSDomain* d = FindFirst(name);
  return d ? d->manualIP : std::string();
}

std::string dynDNSContainer::GetDomainType(const std::string& name) const {
  const dynDNSDomain* d = FindFirst(name);
  return d ? std::to_string(d->type) : std::string();
}

bool dynDNSContainer::GetDomainAutoDetectIP(const std::string& name) const {
  const dynDNSDomain* d = FindFirst(name);
  // An unknown name reads as automatic detection, unlike the other getters, which return an empty
  // text.
  return d ? d->autoDetectIP : true;
}

// Stores the parameters and, if one of them really changed, starts an update with the new values.
// An unknown name is ignored. Saving is left to the caller.
void dynDNSContainer::SetDomainParameters(const std::string& name, const std::string& userName,
                                          const std::string& password, const std::string& type,
                                          bool autoDetectIP, const std::string& manualIP) {
  dynDNSDomain* d = FindFirst(name);
  if (!d) return;
  // The file keeps the password byte-inverted on one line: one whose inverted bytes hold a line
  // break could never be written, and every later save of the section would fail with it.
  if (!platform::TMemIniFile::IsStorableValue(InvertTextBytes(password))) {
    AddStatusLine(*d, kUnstorablePassword);
    return;
  }
  // Text that is no number becomes type 0. The range is not checked here; the administration
  // command has limited it before.
  const std::int32_t newType = platform::StrToIntDef(type, 0);
  // Has to be worked out before the assignments below. Sending the same values again therefore
  // causes no request to the service.
  const bool changed = d->userName != userName || d->password != password || d->type != newType ||
                       d->autoDetectIP != autoDetectIP || d->manualIP != manualIP;
  d->userName = userName;
  d->password = password;
  d->type = newType;
  d->autoDetectIP = autoDetectIP;
  d->manualIP = manualIP;
  if (changed) UpdateDomain(*d, autoDetectIP ? Source::WAN : Source::Manual);
}

// Returns the lines added since the last read as one comma-separated text, without their stamps,
// and moves the marker. The result is empty for an unknown name, an empty log or when nothing is
// new; the marker then stays where it was.
std::string dynDNSContainer::GetNewStatusLines(const std::string& name) {
  dynDNSDomain* d = FindFirst(name);
  if (!d) return {};
  // A marker that is empty or no number counts as 0, so reading begins with the oldest line.
  const std::int64_t marker = platform::StrToInt64Def(d->readMarker, 0);
  if (d->statusLines.empty()) return {};
  int first = -1;
  try {
    first = FindFirstLineAfterStamp(d->statusLines, 0, 0, marker);
  } catch (const platform::Exception&) {
    return {};
  }
  if (first < 0) return {};
  std::vector<std::string> texts;
  for (std::size_t i = static_cast<std::size_t>(first); i < d->statusLines.size(); ++i) {
    const std::string& line = d->statusLines[i];
    // The first star ends the stamp, and later ones belong to the text: "500*> IP updated." gives
    // "> IP updated.".
    const std::size_t star = line.find('*');
    texts.push_back(star == std::string::npos ? line : line.substr(star + 1));
  }
  // The marker moves to the newest line returned, not to the clock: a line added later within
  // the same clock step is still new for the next read.
  d->readMarker = d->statusLines.back().substr(0, d->statusLines.back().find('*'));
  return platform::CommaTextOf(texts);
}

void dynDNSContainer::ResetStatusReadMarker(const std::string& name) {
  // With "0" the next GetNewStatusLines returns the whole log again, which a console needs when it
  // opens the domain anew.
  if (dynDNSDomain* d = FindFirst(name)) d->readMarker = "0";
}

}  // namespace zv
