#include "engine/reverse_proxy/rules/server_pools.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "engine/core/address_utils.h"
#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "engine/core/text_utils.h"
#include "engine/core/zv_string.h"
#include "engine/proxy/settings/family_util.h"
#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/mem_ini_file.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {


namespace {

const char* const kServersKey = "Servers";
const char* const kSettingsKey = "Settings";
const char* const kRedirServersKey = "Redirection Servers";
const char* const kLegacySection = "ServerData";
const char* const kAbsent = "---";

const char* YesNo(bool value) {
  return value ? "Yes" : "No";
}

// A route entry as the readers parse it.
struct RouteFields {
  std::string Host, Port, Path, PingURL;
  int32_t Capacity = 50, PingTime = -2, MaxConnections = 128, ConnectionCount = 0, FailureCount = 0;
  bool Tls = false;
};

RouteFields ParseRoute(const std::string& entry) {
  RouteFields f;
  ParseRouteServerEntry(entry, f.Host, f.Port, f.Path, f.Capacity, f.PingTime, f.MaxConnections,
                        f.ConnectionCount, f.FailureCount, f.Tls, f.PingURL);
  return f;
}

struct RedirFields {
  std::string Host, Port, Path, RedirectCode, PingURL;
  int32_t Capacity = 50, PingTime = -2, FailureCount = 0;
  bool UseSsl = false, RelativeRedirect = false;
};

RedirFields ParseRedir(const std::string& entry) {
  RedirFields f;
  ParseRedirServerEntry(entry, f.Host, f.Port, f.Path, f.Capacity, f.PingTime, f.UseSsl,
                        f.RelativeRedirect, f.RedirectCode, f.PingURL, f.FailureCount);
  return f;
}

bool RecordTls(const ReverseProxyRouteData& record) {
  return record.ConnectionOptions && record.ConnectionOptions->UseSsl;
}

// The address as written (scheme, host, ":", port and path); lower-cased it is the record's
// Address.
std::string RouteAddressAsWritten(bool tls, const std::string& host, const std::string& port,
                                  const std::string& path) {
  return std::string(tls ? "ssl://" : "http://") + ServerHostPortPath(host, port, path);
}

std::string RedirAddressAsWritten(bool tls, const std::string& host, const std::string& port,
                                  const std::string& path) {
  return std::string(tls ? "rdssl://" : "rdhttp://") + ServerHostPortPath(host, port, path);
}

void SetRouteIdentity(ReverseProxyRouteData& record) {
  record.Address = platform::LowerCase(
      RouteAddressAsWritten(RecordTls(record), record.Host, record.Port, record.Path));
  record.ServerId = MakeServerId(record.Address);
}

void SetRedirIdentity(ReverseProxyRedirData& record) {
  record.Address = platform::LowerCase(
      RedirAddressAsWritten(record.UseSsl, record.Host, record.Port, record.Path));
  record.ServerId = MakeServerId(record.Address);
}

RouteDataPtr MakeRouteRecord(const RouteFields& f) {
  auto record = std::make_shared<ReverseProxyRouteData>();
  record->Host = f.Host;
  record->Port = f.Port;
  record->Path = f.Path;
  record->HostIsIP = IsDottedIPAddress(record->Host);
  record->Capacity = f.Capacity;
  record->PingTime = f.PingTime;
  record->MaxConnections = f.MaxConnections;
  record->ConnectionCount = f.ConnectionCount;
  record->FailureCount = f.FailureCount;
  record->PingURL = f.PingURL;
  return record;
}

RedirDataPtr MakeRedirRecord(const RedirFields& f) {
  auto record = std::make_shared<ReverseProxyRedirData>();
  record->Host = f.Host;
  record->Port = f.Port;
  record->Path = f.Path;
  record->Capacity = f.Capacity;
  record->PingTime = f.PingTime;
  record->UseSsl = f.UseSsl;
  record->RelativeRedirect = f.RelativeRedirect;
  record->RedirectCode = f.RedirectCode;
  record->PingURL = f.PingURL;
  record->FailureCount = f.FailureCount;
  return record;
}

// The comparison of an administration edit: everything but the live counters.
bool SameRoute(const ReverseProxyRouteData& record, const RouteFields& f) {
  return RecordTls(record) == f.Tls && record.Host == f.Host && record.Port == f.Port &&
         record.Path == f.Path && record.MaxConnections == f.MaxConnections &&
         record.Capacity == f.Capacity && record.PingURL == f.PingURL;
}

bool SameRedir(const ReverseProxyRedirData& record, const RedirFields& f) {
  return record.UseSsl == f.UseSsl && record.Host == f.Host && record.Port == f.Port &&
         record.Path == f.Path && record.Capacity == f.Capacity &&
         record.RelativeRedirect == f.RelativeRedirect && record.RedirectCode == f.RedirectCode &&
         record.PingURL == f.PingURL;
}

std::string RouteStoredEntry(const ReverseProxyRouteData& r, bool withTlsField) {
  std::string entry = ServerHostPortPath(r.Host, r.Port, r.Path) + "*" +
                      std::to_string(r.Capacity) + "*" + std::to_string(r.PingTime) + "*" +
                      std::to_string(r.MaxConnections) + "*" + std::to_string(r.ConnectionCount) +
                      "*" + std::to_string(r.FailureCount);
  if (withTlsField) entry += std::string("*") + YesNo(RecordTls(r));
  return entry + "*" + r.PingURL;
}

std::string RedirStoredEntry(const ReverseProxyRedirData& r) {
  return ServerHostPortPath(r.Host, r.Port, r.Path) + "*" + std::to_string(r.Capacity) + "*" +
         std::to_string(r.PingTime) + "*" + YesNo(r.UseSsl) + "*" + YesNo(r.RelativeRedirect) +
         "*" + r.RedirectCode + "*" + r.PingURL + "*" + std::to_string(r.FailureCount);
}

// Reads a pool key from the site section, falling back to the older "ServerData" section when
// the site section does not have it.
std::vector<std::string> ReadPoolKey(platform::TMemIniFile& ini, const std::string& section,
                                     const char* key) {
  platform::TStringList list;
  list.SetCommaText(ini.ReadString(section, key, kAbsent));
  if (list.CommaText() == kAbsent) {
    list.SetCommaText(ini.ReadString(kLegacySection, key, ""));
    ini.DeleteKey(kLegacySection, key);
  }
  return list.ToVector();
}

// Whether the pool server an entry is bound to already failed for this request. The server
// is compared by its record's address, not by the entry's text: an entry written another way
// (a path without its "/", another case, the scheme a request named) is still that server, and
// a server tried again for every failure would take one request round without end.
bool IsExcluded(const ServerExclusionList& exclusions, const std::string& address) {
  if (exclusions.empty()) return false;  // the common case: no server failed this request
  for (const std::string& excluded : exclusions) {
    if (excluded == address) return true;
  }
  return false;
}

// Per-thread draws in 0..32767, as the C library's rand() gives them.
thread_local uint32_t tSelectionRandomState = 1;

uint32_t SelectionRandom() {
  tSelectionRandomState = tSelectionRandomState * 1103515245u + 12345u;
  return (tSelectionRandomState / 65536u) % 32768u;
}

// A draw in 0..total-1 (0 for a total of 0). A total the generator's 15 bits cover takes one
// draw, as the C library's rand() % total would; a larger one joins three draws, so that
// every part of a line of large capacities can be drawn (one draw would reach only its first
// 32768).
uint64_t SelectionDraw(uint64_t total) {
  if (total == 0) return 0;
  if (total <= 32768u) return SelectionRandom() % total;
  uint64_t wide = SelectionRandom();
  wide = (wide << 15) | SelectionRandom();
  wide = (wide << 15) | SelectionRandom();
  return wide % total;
}

uint32_t U(int32_t value) {
  return static_cast<uint32_t>(value);
}

// A port text the system can connect to: a decimal number from 1 to 65535. Anything else is
// refused rather than cut down to 16 bits.
bool IsValidPortText(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (const char c : port) {  // at most five digits
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool RouteUsable(const ReverseProxyRouteData& r, int32_t failureLimit) {
  return U(r.ConnectionCount) < U(r.MaxConnections) && U(r.FailureCount) < U(failureLimit);
}

bool RouteMatchesServer(const ReverseProxyRouteData& r, const std::string& host,
                        const std::string& port, const std::string& path, bool exactPath) {
  if (!platform::SameText(r.Host, host) || !platform::SameText(r.Port, port)) return false;
  return exactPath ? platform::SameText(r.Path, path) : HasPrefixNoCase(path, r.Path);
}

}  // namespace

std::string MakeServerId(const std::string& address) {
  const std::string text = "ZVD:" + address;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char buffer[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02X", digest[i]);
    hex += buffer;
  }
  return hex;
}

std::string ServerHostPortPath(const std::string& host, const std::string& port,
                               const std::string& path) {
  return host + ":" + JoinURLPath(port, path);
}

// ---- ReverseProxyRouteData ----

ReverseProxyRouteData::ReverseProxyRouteData()
    : ConnectionOptions(std::make_shared<const HTTPClientConnectionOptions>()) {}

ReverseProxyRouteData::~ReverseProxyRouteData() = default;

// ---- BackendServerPools ----

BackendServerPools::BackendServerPools(SiteIdentity& site, TZvThreadList& rules)
    : FSite(site), FRules(rules) {}

BackendServerPools::~BackendServerPools() {
  FLock.Enter();
  FTargetPool.clear();
  FRedirPool.clear();
  FLock.Leave();
}

void BackendServerPools::SeedSelectionRandom(uint32_t seed) {
  tSelectionRandomState = seed;
}

void BackendServerPools::ReportServerEntryProblem(const std::string& entry, const char* key,
                                                  bool redirection) const {
  const std::string problem = ServerEntryProblem(entry, redirection);
  if (!problem.empty()) ReportSettingsProblem(FSite.GetProxyName(), FSite.GetSiteSectionName(), key, problem);
}

void BackendServerPools::LoadServerPools() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  LockHold hold(FLock);
  std::vector<std::string> servers, settings, redirs;
  try {
    servers = ReadPoolKey(*ini, FSite.GetSiteSectionName(), kServersKey);
    settings = ReadPoolKey(*ini, FSite.GetSiteSectionName(), kSettingsKey);
  } catch (const platform::Exception&) {
    // What was read so far is used.
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    ReportServerEntryProblem(servers[i], kServersKey, false);
    RouteDataPtr record = MakeRouteRecord(ParseRoute(servers[i]));
    if (i < settings.size()) {
      auto options = std::make_shared<HTTPClientConnectionOptions>();
      options->LoadFromText(settings[i]);
      record->ConnectionOptions = std::move(options);
    }
    SetRouteIdentity(*record);
    FTargetPool.push_back(std::move(record));
  }
  try {
    redirs = ReadPoolKey(*ini, FSite.GetSiteSectionName(), kRedirServersKey);
  } catch (const platform::Exception&) {
  }
  for (const std::string& entry : redirs) {
    ReportServerEntryProblem(entry, kRedirServersKey, true);
    RedirDataPtr record = MakeRedirRecord(ParseRedir(entry));
    SetRedirIdentity(*record);
    FRedirPool.push_back(std::move(record));
  }
}

bool BackendServerPools::SaveServerPools() {
  bool saved = true;
  // "Servers" and "Settings" pair up by position: a server whose entry or settings one settings
  // line cannot hold (a line break) is left out of both. The texts are made under the pool lock
  // and written after it is left, so back-end choices never wait for the disk.
  std::vector<std::string> servers, settings, redirs;
  {
    LockHold hold(FLock);
    for (const RouteDataPtr& record : FTargetPool) {
      std::string server = RouteStoredEntry(*record, false);
      std::string options = record->ConnectionOptions->SettingsText();
      if (!platform::TMemIniFile::IsStorableValue(server) ||
          !platform::TMemIniFile::IsStorableValue(options)) {
        continue;
      }
      servers.push_back(std::move(server));
      settings.push_back(std::move(options));
    }
    for (const RedirDataPtr& record : FRedirPool) {
      std::string entry = RedirStoredEntry(*record);
      if (platform::TMemIniFile::IsStorableValue(entry)) redirs.push_back(std::move(entry));
    }
  }
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    ini->WriteString(s, kServersKey, platform::CommaTextOf(servers));
    ini->WriteString(s, kSettingsKey, platform::CommaTextOf(settings));
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    saved = families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  try {
    ini->WriteString(s, kRedirServersKey, platform::CommaTextOf(redirs));
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    saved = families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return saved;
}

std::string BackendServerPools::GetServersData() {
  LockHold hold(FLock);
  std::vector<std::string> entries;
  for (const RouteDataPtr& record : FTargetPool) entries.push_back(RouteStoredEntry(*record, true));
  return platform::CommaTextOf(entries);
}

std::string BackendServerPools::GetRedirectServersData() {
  LockHold hold(FLock);
  std::vector<std::string> entries;
  for (const RedirDataPtr& record : FRedirPool) entries.push_back(RedirStoredEntry(*record));
  return platform::CommaTextOf(entries);
}

namespace {

// One administration edit of a pool: at most one removal (the last record that no entry
// describes any more) and at most one addition (the first entry with a usable port that no
// record describes). `same` compares a record with parsed fields, `addressOf` gives a record's
// address as written and `make` builds the record of new fields (identity included).
template <typename Record, typename Fields, typename Same, typename AddressOf, typename Make>
void EditPool(std::vector<std::shared_ptr<Record>>& pool, const std::vector<Fields>& parsed,
              Same same, AddressOf addressOf, Make make, std::shared_ptr<Record>& removed,
              std::string& removedAddress, std::shared_ptr<Record>& added,
              std::string& addedAddress) {
  for (size_t i = pool.size(); i-- > 0;) {
    bool described = false;
    for (size_t j = parsed.size(); j-- > 0;) {
      if (same(*pool[i], parsed[j])) {
        described = true;
        break;
      }
    }
    if (!described) {
      removed = pool[i];
      removedAddress = addressOf(*removed);
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  for (const Fields& f : parsed) {
    if (!IsValidPortText(f.Port)) continue;
    bool present = false;
    for (size_t i = pool.size(); i-- > 0;) {
      if (same(*pool[i], f)) {
        present = true;
        break;
      }
    }
    if (present) continue;
    added = make(f);
    addedAddress = addressOf(*added);
    pool.push_back(added);
    break;
  }
}

}  // namespace

void BackendServerPools::SetServersData(const std::string& text, bool updateRules) {
  const std::vector<std::string> entries = platform::ParseCommaText(text);
  std::vector<RouteFields> parsed;
  parsed.reserve(entries.size());
  for (const std::string& entry : entries) parsed.push_back(ParseRoute(entry));

  LockHold hold(FLock);
  RouteDataPtr removed, added;
  std::string removedAddress, addedAddress;
  EditPool(
      FTargetPool, parsed, SameRoute,
      [](const ReverseProxyRouteData& r) {
        return RouteAddressAsWritten(RecordTls(r), r.Host, r.Port, r.Path);
      },
      [](const RouteFields& f) {
        RouteDataPtr record = MakeRouteRecord(f);
        auto options = std::make_shared<HTTPClientConnectionOptions>();
        options->UseSsl = f.Tls;
        record->ConnectionOptions = std::move(options);
        record->FailureCount = 0;
        SetRouteIdentity(*record);
        return record;
      },
      removed, removedAddress, added, addedAddress);
  if (updateRules && removed) RebindRuleEntries(removed, removedAddress, added, addedAddress);
}

void BackendServerPools::SetRedirectServersData(const std::string& text, bool updateRules) {
  const std::vector<std::string> entries = platform::ParseCommaText(text);
  std::vector<RedirFields> parsed;
  parsed.reserve(entries.size());
  for (const std::string& entry : entries) parsed.push_back(ParseRedir(entry));

  LockHold hold(FLock);
  RedirDataPtr removed, added;
  std::string removedAddress, addedAddress;
  EditPool(
      FRedirPool, parsed, SameRedir,
      [](const ReverseProxyRedirData& r) {
        return RedirAddressAsWritten(r.UseSsl, r.Host, r.Port, r.Path);
      },
      [](const RedirFields& f) {
        RedirDataPtr record = MakeRedirRecord(f);
        record->FailureCount = 0;
        SetRedirIdentity(*record);
        return record;
      },
      removed, removedAddress, added, addedAddress);
  if (updateRules && removed) RebindRuleRedirEntries(removed, removedAddress, added, addedAddress);
}

BackendServerPools::EditState BackendServerPools::KeepForEdit() {
  LockHold hold(FLock);
  EditState state{FTargetPool, {}, FRedirPool, {}};
  for (const RouteDataPtr& record : FTargetPool) {
    state.Options.push_back(record->ConnectionOptions);
  }
  const std::shared_ptr<const URLRuleList> rules = FRules.Snapshot();
  for (const URLRulePtr& rule : *rules) {
    state.Rules.push_back({rule, rule->GetTargetServers(), rule->GetTargetRedirServers()});
  }
  return state;
}

void BackendServerPools::PutBack(const EditState& state) {
  // Under the pool lock, as an edit: a choice sees the pools and entries before or after.
  LockHold hold(FLock);
  FTargetPool = state.Targets;
  for (size_t i = 0; i < FTargetPool.size(); ++i) {
    FTargetPool[i]->ConnectionOptions = state.Options[i];
  }
  FRedirPool = state.Redirs;
  for (const EditState::RuleEntries& kept : state.Rules) {
    kept.Rule->ReplaceTargetServers(kept.Targets);
    kept.Rule->ReplaceTargetRedirServers(kept.Redirs);
  }
}

namespace {

// Every entry of every rule that named the removed server (bound to it, or written with its
// address) now names and is bound to the added server, or is dropped when nothing was added.
// `entriesOf` copies a rule's entries of one kind and `replace` gives them back. The caller
// holds the pool lock; the rule's setter takes its own server-list lock.
template <typename Record, typename EntriesOf, typename Replace>
void RebindEntries(TZvThreadList& table, const std::shared_ptr<Record>& removed,
                   const std::string& removedAddress, const std::shared_ptr<Record>& added,
                   const std::string& addedAddress, EntriesOf entriesOf, Replace replace) {
  const std::shared_ptr<const URLRuleList> rules = table.Snapshot();
  for (const URLRulePtr& rule : *rules) {
    auto entries = entriesOf(*rule);
    bool changed = false;
    decltype(entries) rebound;
    for (auto& entry : entries) {
      const bool named =
          entry.Server == removed ||
          platform::SameText(entry.Text.substr(0, entry.Text.find('*')), removedAddress);
      if (!named) {
        rebound.push_back(std::move(entry));
        continue;
      }
      changed = true;
      // The entry names the added server from now on; its "*n" numbers stay as they were.
      if (added) {
        const size_t star = entry.Text.find('*');
        std::string text = addedAddress;
        if (star != std::string::npos) text += entry.Text.substr(star);
        rebound.push_back({std::move(text), added});
      }
    }
    if (changed) replace(*rule, std::move(rebound));
  }
}

}  // namespace

void BackendServerPools::RebindRuleEntries(const RouteDataPtr& removed,
                                           const std::string& removedAddress,
                                           const RouteDataPtr& added,
                                           const std::string& addedAddress) {
  RebindEntries(
      FRules, removed, removedAddress, added, addedAddress,
      [](ReverseProxyURLPermissions& rule) { return rule.GetTargetServers(); },
      [](ReverseProxyURLPermissions& rule, RouteServerEntryList entries) {
        rule.ReplaceTargetServers(std::move(entries));
      });
}

void BackendServerPools::RebindRuleRedirEntries(const RedirDataPtr& removed,
                                                const std::string& removedAddress,
                                                const RedirDataPtr& added,
                                                const std::string& addedAddress) {
  RebindEntries(
      FRules, removed, removedAddress, added, addedAddress,
      [](ReverseProxyURLPermissions& rule) { return rule.GetTargetRedirServers(); },
      [](ReverseProxyURLPermissions& rule, RedirServerEntryList entries) {
        rule.ReplaceTargetRedirServers(std::move(entries));
      });
}

RouteDataPtr BackendServerPools::FindTargetPoolServer(bool tls, const std::string& host,
                                                      const std::string& port,
                                                      const std::string& path) {
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) {
    if (RecordTls(*record) == tls && platform::SameText(record->Host, host) &&
        record->Port == port && platform::SameText(record->Path, path)) {
      return record;
    }
  }
  return nullptr;
}

RedirDataPtr BackendServerPools::FindRedirPoolServer(bool tls, const std::string& host,
                                                     const std::string& port,
                                                     const std::string& path) {
  LockHold hold(FLock);
  for (const RedirDataPtr& record : FRedirPool) {
    if (record->UseSsl == tls && platform::SameText(record->Host, host) && record->Port == port &&
        platform::SameText(record->Path, path)) {
      return record;
    }
  }
  return nullptr;
}

namespace {

// The target record a "serverURL" names: TLS unless the scheme is "http"; host, port and path
// compared exactly.
RouteDataPtr FindByServerURL(const std::vector<RouteDataPtr>& pool, const std::string& url) {
  std::string scheme, user, password, host, port, path;
  ParseURL(url, scheme, user, password, host, port, path);
  const bool tls = !platform::SameText(scheme, "http");
  for (const RouteDataPtr& record : pool) {
    if (RecordTls(*record) == tls && record->Host == host && record->Port == port &&
        record->Path == path) {
      return record;
    }
  }
  return nullptr;
}

}  // namespace

std::string BackendServerPools::GetServerSettings(const std::string& serverURL) {
  LockHold hold(FLock);
  RouteDataPtr record = FindByServerURL(FTargetPool, serverURL);
  return record ? record->ConnectionOptions->SettingsText() : std::string();
}

void BackendServerPools::SetServerSettings(const std::string& serverURL, const std::string& text) {
  LockHold hold(FLock);
  RouteDataPtr record = FindByServerURL(FTargetPool, serverURL);
  if (!record) return;
  // A new object in place of the old one: choices made before keep what they were given.
  auto options = std::make_shared<HTTPClientConnectionOptions>(*record->ConnectionOptions);
  options->LoadFromText(text);
  record->ConnectionOptions = std::move(options);
}

HTTPClientConnectionOptions BackendServerPools::GetServerConnectionOptions(const std::string& url) {
  std::string text = url;
  std::string defaultPort = "80";
  if (text.compare(0, 8, "https://") == 0) {
    text.replace(0, 5, "ssl");
    defaultPort = "443";
  }
  std::string scheme, user, password, host, port, path;
  ParseURL(text, scheme, user, password, host, port, path);
  const std::string key =
      scheme + "://" + host + ":" + JoinURLPath(port.empty() ? defaultPort : port, path);
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) {
    if (record->Address == key) return *record->ConnectionOptions;
  }
  return HTTPClientConnectionOptions();
}

// ---- failover settings ----

void BackendServerPools::LoadFailoverSettings() {
  IniHold ini(FSite.GetProxyName());
  if (!ini) return;
  LockHold hold(FLock);
  try {
    FFailover.MaxFailureLimit = ini->ReadInteger(FSite.GetSiteSectionName(), "Max Failure Limit", 3);
    FFailover.FailureExpirePeriod = ini->ReadInteger(FSite.GetSiteSectionName(), "Failure Expire Period", 600);
    FFailover.PreferredPingLimit = ini->ReadInteger(FSite.GetSiteSectionName(), "Preferred Server Ping Limit", 10);
  } catch (const platform::Exception&) {
  }
}

bool BackendServerPools::SaveFailoverSettings() {
  ServerFailoverSettings values;
  {
    LockHold hold(FLock);
    values = FFailover;
  }
  IniHold ini(FSite.GetProxyName());
  if (!ini) return false;
  const std::string& s = FSite.GetSiteSectionName();
  try {
    ini->WriteInteger(s, "Max Failure Limit", values.MaxFailureLimit);
    ini->WriteInteger(s, "Failure Expire Period", values.FailureExpirePeriod);
    ini->WriteInteger(s, "Preferred Server Ping Limit", values.PreferredPingLimit);
    UpdateIniFile(ini);
  } catch (const platform::Exception& e) {
    return families::ReportSaveFailure(FSite.GetProxyName(), e);
  }
  return true;
}

void BackendServerPools::GetServerFailoverSettings(int32_t& failureLimit, int32_t& failureExpiry,
                                                   int32_t& preferredPingLimit) {
  LockHold hold(FLock);
  failureLimit = FFailover.MaxFailureLimit;
  failureExpiry = FFailover.FailureExpirePeriod;
  preferredPingLimit = FFailover.PreferredPingLimit;
}

void BackendServerPools::SetServerFailoverSettings(int32_t failureLimit, int32_t failureExpiry,
                                                   int32_t preferredPingLimit) {
  LockHold hold(FLock);
  FFailover.MaxFailureLimit = failureLimit;
  FFailover.FailureExpirePeriod = failureExpiry;
  FFailover.PreferredPingLimit = preferredPingLimit;
}

int32_t BackendServerPools::GetFailureExpirePeriod() {
  LockHold hold(FLock);
  return FFailover.FailureExpirePeriod;
}

bool BackendServerPools::ResetServerFailureCountsIfDue(uint64_t wholeSeconds) {
  const int32_t period = GetFailureExpirePeriod();
  if (period <= 0 || wholeSeconds == 0 || wholeSeconds % static_cast<uint64_t>(period) != 0) {
    return false;
  }
  ResetServerFailureCounts();
  return true;
}

// ---- counters ----

void BackendServerPools::SetServerPingTime(const std::string& pingURL, int32_t milliseconds) {
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) {
    if (platform::SameText(record->PingURL, pingURL)) record->PingTime = milliseconds;
  }
  for (const RedirDataPtr& record : FRedirPool) {
    if (platform::SameText(record->PingURL, pingURL)) record->PingTime = milliseconds;
  }
}

void BackendServerPools::RecordServerPingFailure(const std::string& pingURL) {
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) {
    if (platform::SameText(record->PingURL, pingURL)) ++record->FailureCount;
  }
  for (const RedirDataPtr& record : FRedirPool) {
    if (platform::SameText(record->PingURL, pingURL)) ++record->FailureCount;
  }
}

void BackendServerPools::RecordServerFailure(const std::string& host, const std::string& port,
                                             const std::string& path, bool exactPath) {
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) {
    if (RouteMatchesServer(*record, host, port, path, exactPath)) ++record->FailureCount;
  }
}

void BackendServerPools::ResetServerFailureCounts() {
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) record->FailureCount = 0;
  for (const RedirDataPtr& record : FRedirPool) record->FailureCount = 0;
}

void BackendServerPools::ResetServerConnectionCounts() {
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) record->ConnectionCount = 0;
}

void BackendServerPools::CountServerConnection(const std::string& host, const std::string& port,
                                               const std::string& path, bool exactPath) {
  if (host.empty()) return;
  LockHold hold(FLock);
  for (const RouteDataPtr& record : FTargetPool) {
    if (RouteMatchesServer(*record, host, port, path, exactPath)) ++record->ConnectionCount;
  }
}

// ---- back-end choice ----

void BackendServerPools::BuildServerCandidates(const RouteServerEntryList& targets,
                                               const RedirServerEntryList& redirs,
                                               const ServerExclusionList& exclusions,
                                               ServerCandidates& out) {
  out.Clear();
  for (const RouteServerEntry& entry : targets) {
    if (entry.Server && IsValidPortText(entry.Server->Port) &&
        !IsExcluded(exclusions, entry.Server->Address)) {
      out.TotalCapacity += U(entry.Server->Capacity);
      out.Targets.push_back(&entry);
    }
  }
  for (const RedirServerEntry& entry : redirs) {
    if (entry.Server && IsValidPortText(entry.Server->Port) &&
        !IsExcluded(exclusions, entry.Server->Address)) {
      out.TotalCapacity += U(entry.Server->Capacity);
      out.Redirs.push_back(&entry);
    }
  }
}

void BackendServerPools::BuildPreferredCandidates(const ServerCandidates& candidates,
                                                  ServerCandidates& out) {
  out.Clear();
  auto inPingLimit = [this](int32_t pingTime) {
    return pingTime >= 0 && pingTime <= FFailover.PreferredPingLimit;
  };
  for (const RouteServerEntry* entry : candidates.Targets) {
    const ReverseProxyRouteData& r = *entry->Server;
    if (RouteUsable(r, FFailover.MaxFailureLimit) && U(r.Capacity) > 1 && inPingLimit(r.PingTime)) {
      out.TotalCapacity += U(r.Capacity);
      out.Targets.push_back(entry);
    }
  }
  for (const RedirServerEntry* entry : candidates.Redirs) {
    const ReverseProxyRedirData& r = *entry->Server;
    if (U(r.FailureCount) < U(FFailover.MaxFailureLimit) && U(r.Capacity) > 1 && inPingLimit(r.PingTime)) {
      out.TotalCapacity += U(r.Capacity);
      out.Redirs.push_back(entry);
    }
  }
}

namespace {

// The calling thread's candidate lists, reused by every choice it makes (a choice runs to its
// end before the next one starts on the same thread).
ServerCandidates& ThreadCandidates() {
  thread_local ServerCandidates all;
  return all;
}

ServerCandidates& ThreadPreferredCandidates() {
  thread_local ServerCandidates preferred;
  return preferred;
}

// Runs choose(all candidates) under the rule's server-list lock (the caller holds the pool lock).
template <class Choose>
void WithCandidates(BackendServerPools& pools, ReverseProxyURLPermissions* rule,
                    const ServerExclusionList& exclusions, Choose&& choose) {
  ServerCandidates& all = ThreadCandidates();
  if (rule == nullptr) {
    all.Clear();
    choose(static_cast<const ServerCandidates&>(all));
    return;
  }
  rule->VisitServerLists(
      [&](const RouteServerEntryList& targets, const RedirServerEntryList& redirs) {
        pools.BuildServerCandidates(targets, redirs, exclusions, all);
        choose(static_cast<const ServerCandidates&>(all));
      });
}

}  // namespace

void BackendServerPools::TakeTargetResult(const RouteDataPtr& recordPtr, ServerSelection& result) {
  const ReverseProxyRouteData& record = *recordPtr;
  result.Chosen = &record;
  result.Record = recordPtr;  // the same record as the thread's last choice: no count changes
  result.ConnectionOptions = record.ConnectionOptions;
  if (result.TextsFromRecord) return;
  result.Scheme.assign(RecordTls(record) ? std::string_view("ssl") : std::string_view("http"));
  result.Host = record.Host;
  result.Port = record.Port;
  result.Path = record.Path;
  result.ServerId = record.ServerId;
}

void BackendServerPools::TakeRedirResult(const ReverseProxyRedirData& record,
                                         ServerSelection& result) {
  result.Scheme = record.UseSsl ? "rdssl" : "rdhttp";
  result.Host = record.Host;
  result.Port = record.Port;
  result.Path = record.Path;
  result.ServerId = record.ServerId;
  result.Redirect = true;
  result.Chosen = nullptr;
  result.ConnectionOptions.reset();
  result.RedirectCode = record.RedirectCode;
  result.RelativeRedirect = record.RelativeRedirect;
}

void BackendServerPools::SelectBalancedServer(ReverseProxyURLPermissions* rule,
                                              const ServerExclusionList& exclusions,
                                              ServerSelection& result) {
  LockHold hold(FLock);
  try {
    WithCandidates(*this, rule, exclusions, [&](const ServerCandidates& all) {
      ServerCandidates& preferred = ThreadPreferredCandidates();
      BuildPreferredCandidates(all, preferred);
      ChooseBalanced(all, preferred, result);
    });
  } catch (const std::exception&) {
    // The result stays as the caller preset it.
  }
}

void BackendServerPools::ChooseBalanced(const ServerCandidates& all,
                                        const ServerCandidates& preferred,
                                        ServerSelection& result) {
  const uint32_t limit = U(FFailover.MaxFailureLimit);

  // First draw: only over the preferred servers (probed within the ping limit).
  if (!preferred.Targets.empty() || !preferred.Redirs.empty()) {
    const uint64_t r = SelectionDraw(preferred.TotalCapacity);
    uint64_t s = 0;
    for (const RouteServerEntry* entry : preferred.Targets) {
      const ReverseProxyRouteData& t = *entry->Server;
      s += U(t.Capacity);
      if (U(t.Capacity) != 1 && s > r && U(t.ConnectionCount) < U(t.MaxConnections) &&
          U(t.Capacity) > 1 && U(t.FailureCount) < limit) {
        TakeTargetResult(entry->Server, result);
        return;
      }
    }
    for (const RedirServerEntry* entry : preferred.Redirs) {
      const ReverseProxyRedirData& d = *entry->Server;
      s += U(d.Capacity);
      if (U(d.Capacity) != 1 && s > r && U(d.FailureCount) < limit) {
        TakeRedirResult(d, result);
        return;
      }
    }
  }
  if (all.Targets.empty() && all.Redirs.empty()) return;

  // Second draw over every candidate; servers of capacity 1 stand behind all others. The draw's
  // server, or the next usable one behind it on the line; the line wraps around, so a draw that
  // falls into an unusable server at its end goes on at its start: a usable server in front
  // of a failed one must not leave the client with the 503 page. A line without slices (every
  // capacity 0) holds no draw, and nothing is taken from it.
  const uint64_t r = SelectionDraw(all.TotalCapacity);
  const bool wraps = all.TotalCapacity != 0;
  uint64_t s = 0;
  for (int round = 0; round < (wraps ? 2 : 1); ++round) {
    // In the second round every server of the line is behind the draw.
    const auto reached = [&](uint64_t slice) {
      s += slice;
      return round == 1 || s > r;
    };
    for (const RouteServerEntry* entry : all.Targets) {
      const ReverseProxyRouteData& t = *entry->Server;
      if (U(t.Capacity) == 1) continue;
      if (reached(U(t.Capacity)) && RouteUsable(t, FFailover.MaxFailureLimit)) {
        TakeTargetResult(entry->Server, result);
        return;
      }
    }
    for (const RedirServerEntry* entry : all.Redirs) {
      const ReverseProxyRedirData& d = *entry->Server;
      if (U(d.Capacity) == 1) continue;
      if (reached(U(d.Capacity)) && U(d.FailureCount) < limit) {
        TakeRedirResult(d, result);
        return;
      }
    }
    for (const RouteServerEntry* entry : all.Targets) {
      const ReverseProxyRouteData& t = *entry->Server;
      if (U(t.Capacity) != 1) continue;
      if (reached(1) && RouteUsable(t, FFailover.MaxFailureLimit)) {
        TakeTargetResult(entry->Server, result);
        return;
      }
    }
    for (const RedirServerEntry* entry : all.Redirs) {
      const ReverseProxyRedirData& d = *entry->Server;
      if (U(d.Capacity) != 1) continue;
      if (reached(1) && U(d.FailureCount) < limit) {
        TakeRedirResult(d, result);
        return;
      }
    }
  }
}

namespace {

struct EntryURL {
  std::string Scheme, Host, Port, Path;
};

// Whether a path a request named is an entry's path (which ends with "/"), without regard to
// case, its last "/" optional. Only the entry's own place is reached: a shorter path would leave
// the part of the back end the rule publishes, and a longer one could climb back out of it
// ("..", encoded dots or separators that the back end decodes).
bool IsEntryPath(std::string_view requested, std::string_view entryPath) {
  if (!requested.empty() && requested.back() != '/' && requested.size() + 1 == entryPath.size()) {
    entryPath.remove_suffix(1);
  }
  return platform::SameText(requested, entryPath);
}

EntryURL SplitEntry(const std::string& text) {
  EntryURL url;
  int32_t numbers[5];
  ParseServerURLEntry(text, url.Scheme, url.Host, url.Port, url.Path, numbers[0], numbers[1],
                      numbers[2], numbers[3], numbers[4]);
  return url;
}

void ClearSelection(ServerSelection& result) {
  result.Chosen = nullptr;
  result.Scheme = "http";
  result.Host.clear();
  result.Port.clear();
  result.Path.clear();
  result.ServerId.clear();
}

}  // namespace

void BackendServerPools::SelectStickyServer(ReverseProxyURLPermissions* rule,
                                            const std::string& serverId,
                                            const ServerExclusionList& exclusions,
                                            ServerSelection& result) {
  bool taken = false;
  FLock.Enter();
  try {
    WithCandidates(*this, rule, exclusions, [&](const ServerCandidates& all) {
      const uint32_t limit = U(FFailover.MaxFailureLimit);
      for (const RouteServerEntry* entry : all.Targets) {
        const EntryURL url = SplitEntry(entry->Text);
        const bool tls = platform::SameText(url.Scheme, "ssl");
        for (const RouteDataPtr& record : FTargetPool) {
          const ReverseProxyRouteData& t = *record;
          if (platform::SameText(t.Host, url.Host) && platform::SameText(t.Port, url.Port) &&
              platform::SameText(t.Path, url.Path) && RecordTls(t) == tls && t.Capacity != 0 &&
              t.ServerId == serverId && U(t.FailureCount) < limit &&
              U(t.ConnectionCount) < U(t.MaxConnections)) {
            TakeTargetResult(record, result);
            taken = true;
            break;
          }
        }
        if (taken) break;
      }
      for (size_t i = 0; !taken && i < all.Redirs.size(); ++i) {
        const EntryURL url = SplitEntry(all.Redirs[i]->Text);
        const bool tls = platform::SameText(url.Scheme, "rdssl");
        for (const RedirDataPtr& record : FRedirPool) {
          const ReverseProxyRedirData& d = *record;
          if (platform::SameText(d.Host, url.Host) && platform::SameText(d.Port, url.Port) &&
              platform::SameText(d.Path, url.Path) && d.Capacity != 0 && d.ServerId == serverId &&
              d.UseSsl == tls && U(d.FailureCount) < limit) {
            TakeRedirResult(d, result);
            taken = true;
            break;
          }
        }
      }
    });
  } catch (const std::exception&) {
    taken = false;
  }
  FLock.Leave();
  if (taken) return;
  ClearSelection(result);
  SelectBalancedServer(rule, exclusions, result);
}

void BackendServerPools::SelectRequestedServer(ReverseProxyURLPermissions* rule,
                                               const ServerExclusionList& exclusions,
                                               bool noFallback, ServerSelection& result) {
  if (result.Path.empty()) result.Path = "/";
  bool taken = false;
  std::string takenPath;  // the entry's path (with its "/") of the server taken
  FLock.Enter();
  try {
    WithCandidates(*this, rule, exclusions, [&](const ServerCandidates& all) {
      const uint32_t limit = U(FFailover.MaxFailureLimit);
      auto entryMatchesRequest = [&result](const EntryURL& url) {
        return platform::SameText(url.Host, result.Host) &&
               platform::SameText(url.Port, result.Port) && IsEntryPath(result.Path, url.Path);
      };
      for (const RouteServerEntry* entry : all.Targets) {
        EntryURL url = SplitEntry(entry->Text);
        const bool tls = platform::SameText(url.Scheme, "ssl");
        EnsureTrailingSlash(url.Path);
        if (!entryMatchesRequest(url)) continue;
        for (const RouteDataPtr& record : FTargetPool) {
          const ReverseProxyRouteData& t = *record;
          if (platform::SameText(t.Host, url.Host) && platform::SameText(t.Port, url.Port) &&
              HasPrefixNoCase(url.Path, t.Path) && RecordTls(t) == tls && t.Capacity != 0 &&
              U(t.FailureCount) < limit && U(t.ConnectionCount) < U(t.MaxConnections)) {
            // The pool's server as the pool has it: its scheme, and with it its certificate
            // check, and its names, whatever the request wrote (a request that named "http"
            // for a TLS server must not be sent in plain text to it). The path stays the
            // request's.
            result.Chosen = &t;
            result.Record = record;
            result.ConnectionOptions = t.ConnectionOptions;
            result.Scheme.assign(RecordTls(t) ? std::string_view("ssl") : std::string_view("http"));
            result.Host = t.Host;
            result.Port = t.Port;
            takenPath = url.Path;
            taken = true;
            break;
          }
        }
        if (taken) break;
      }
      for (size_t i = 0; !taken && i < all.Redirs.size(); ++i) {
        EntryURL url = SplitEntry(all.Redirs[i]->Text);
        const bool tls = platform::SameText(url.Scheme, "rdssl");
        EnsureTrailingSlash(url.Path);
        if (!entryMatchesRequest(url)) continue;
        for (const RedirDataPtr& record : FRedirPool) {
          const ReverseProxyRedirData& d = *record;
          if (platform::SameText(d.Host, url.Host) && platform::SameText(d.Port, url.Port) &&
              HasPrefixNoCase(url.Path, d.Path) && d.Capacity != 0 && d.UseSsl == tls) {
            result.Redirect = true;
            result.RedirectCode = d.RedirectCode;
            result.RelativeRedirect = d.RelativeRedirect;
            result.ServerId = d.ServerId;
            takenPath = url.Path;
            taken = true;
            break;
          }
        }
      }
    });
  } catch (const std::exception&) {
    taken = false;
  }
  FLock.Leave();
  if (taken) {
    // The entry's own spelling of its path: another case would name another place on a
    // back end that tells case apart.
    result.Path.replace(0, std::min(takenPath.size(), result.Path.size()), takenPath, 0,
                        std::min(takenPath.size(), result.Path.size()));
    return;
  }
  ClearSelection(result);
  if (!noFallback) SelectBalancedServer(rule, exclusions, result);
}

}  // namespace zv
