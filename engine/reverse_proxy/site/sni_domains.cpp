// A site's SNI domain list: lookups, edits, the settings-file sections, and the TLS context of
// one domain.
#include "engine/reverse_proxy/site/sni_domains.h"

#include <cassert>
#include <algorithm>

#include "engine/core/path_utils.h"
#include "engine/core/settings_file.h"
#include "platform/net/ssl_context.h"
#include "platform/os/files.h"
#include "platform/vcl/exceptions.h"
#include "platform/vcl/string_list.h"
#include "platform/vcl/sys_utils.h"

namespace zv {

namespace {

// Session time-out and cache size of every context.
constexpr int kSessionTimeoutSeconds = 300;
constexpr long kSessionCacheSize = 20480;
// The same section holds the domain count and names and, in older files, the single certificate's
// own keys, which loading falls back to.
constexpr char kSection[] = "EncryptionSettings";
constexpr char kDefaultName[] = "*";

// The context pointer belongs to the listener that built it, so a copy that shared it could
// outlive the context. Each copy starts with null instead.
std::unique_ptr<EncryptionSettings> CopyWithoutContext(const EncryptionSettings& from) {
  auto copy = std::make_unique<EncryptionSettings>(from);
  copy->context = nullptr;
  return copy;
}

}  // namespace

SNIDomainsInfoContainer::SNIDomainsInfoContainer(std::string siteName)
    : FName(std::move(siteName)) {}

// The caller holds FLock. upper_bound puts an equal name after those already there, and keeps the
// order that the binary search in FindLocked relies on: "b.com" added to "*", "a.com", "c.com"
// goes in at index 2.
void SNIDomainsInfoContainer::InsertLocked(std::string name,
                                           std::unique_ptr<EncryptionSettings> settings) {
  const auto at = std::upper_bound(FDomains.begin(), FDomains.end(), name,
                                   [](const std::string& n, const Entry& e) { return n < e.first; });
  FDomains.emplace(at, std::move(name), std::move(settings));
}

std::vector<SNIDomainsInfoContainer::Entry>::const_iterator SNIDomainsInfoContainer::FindLocked(
    const std::string& lowerName) const {
  // lower_bound gives the first entry not less than the name, which may be a different one:
  // looking for "b.com" in "*", "a.com", "c.com" lands on "c.com". The equality test below turns
  // that into "not found".
  const auto at = std::lower_bound(
      FDomains.begin(), FDomains.end(), lowerName,
      [](const Entry& e, const std::string& n) { return e.first < n; });
  return at != FDomains.end() && at->first == lowerName ? at : FDomains.end();
}

std::vector<SNIDomainsInfoContainer::Entry>::iterator SNIDomainsInfoContainer::FindLocked(
    const std::string& lowerName) {
  // as_const selects the const overload; without it this method would call itself without end. The
  // offset then turns the const iterator into a mutable one, and a failed search still yields
  // end().
  const auto found = std::as_const(*this).FindLocked(lowerName);
  return FDomains.begin() + (found - FDomains.cbegin());
}

std::unique_ptr<SNIDomainsInfoContainer> SNIDomainsInfoContainer::Clone() const {
  auto copy = std::make_unique<SNIDomainsInfoContainer>(FName);
  // Only the source needs its lock, as no other thread can see the new copy yet. Its records are
  // appended in the source's order, so they are already sorted.
  LockHold hold(FLock);
  for (const auto& [name, settings] : FDomains)
    copy->FDomains.emplace_back(name, CopyWithoutContext(*settings));
  return copy;
}

void SNIDomainsInfoContainer::RestoreFrom(const SNIDomainsInfoContainer& copy) {
  std::vector<Entry> records;
  {
    // The two lists' locks are taken one after the other, never together, so no lock order between
    // two containers is needed.
    LockHold hold(copy.FLock);
    for (const auto& [name, settings] : copy.FDomains)
      records.emplace_back(name, CopyWithoutContext(*settings));
  }
  LockHold hold(FLock);
  // After the swap `records` holds the old entries. It was declared before the lock holder, so
  // they are freed only once FLock is released. References to the old entries are invalid from
  // then on.
  FDomains.swap(records);
}

// The pointer is used after FLock is released, so whoever built the contexts must keep them alive
// for as long as a caller may use one.
platform::TSslContext* SNIDomainsInfoContainer::FindContext(const std::string& serverName) const {
  const std::string name = platform::LowerCase(serverName);
  LockHold hold(FLock);
  auto found = FindLocked(name);
  // A listed name without a context is treated like an unknown one. If "shop.com" is listed with a
  // null context, the client gets the context of "*", which may itself be null.
  if (found == FDomains.end() || found->second->context == nullptr)
    found = FindLocked(kDefaultName);
  return found == FDomains.end() ? nullptr : found->second->context;
}

bool SNIDomainsInfoContainer::AddDomain(const std::string& domain) {
  const std::string name = platform::LowerCase(domain);
  LockHold hold(FLock);
  if (FindLocked(name) != FDomains.end()) return false;
  auto settings = std::make_unique<EncryptionSettings>();
  settings->acceptedHosts = name;
  // Set explicitly because the struct's own default is true.
  settings->useSSLv2 = false;
  InsertLocked(name, std::move(settings));
  return true;
}

bool SNIDomainsInfoContainer::RemoveDomain(const std::string& domain) {
  const std::string name = platform::LowerCase(domain);
  // The default entry must stay, since FindContext and GetDomainSettings fall back to it.
  if (name == kDefaultName) return false;
  LockHold hold(FLock);
  const auto found = FindLocked(name);
  if (found == FDomains.end()) return false;
  FDomains.erase(found);
  return true;
}

// Every check comes before the first change, so a false result leaves the list as it was. The
// passed settings are consumed either way.
bool SNIDomainsInfoContainer::RenameDomain(const std::string& oldDomain,
                                           const std::string& newDomain,
                                           std::unique_ptr<EncryptionSettings> settings) {
  const std::string oldName = platform::LowerCase(oldDomain);
  const std::string newName = platform::LowerCase(newDomain);
  LockHold hold(FLock);
  // "*" renamed to "*" is let through, which is how the default entry's record gets replaced.
  if (FDomains.empty() || (oldName == kDefaultName && newName != kDefaultName)) return false;
  const auto found = FindLocked(oldName);
  if (found == FDomains.end()) return false;
  if (!settings) {
    // A renamed domain keeps nothing of its old files; its accepted hosts follow the new name.
    settings = std::make_unique<EncryptionSettings>();
    settings->acceptedHosts = newName;
    settings->useSSLv2 = false;
  }
  // Erased before the insertion, which could move the vector's elements and invalidate `found`.
  // The new name may also sort to another position.
  FDomains.erase(found);
  InsertLocked(newName, std::move(settings));
  return true;
}

bool SNIDomainsInfoContainer::GetDomainSettings(const std::string& domain,
                                                EncryptionSettings& out) const {
  assert(FLock.HeldByCurrentThread() && "GetDomainSettings needs the caller to hold Lock()");
  auto found = FindLocked(platform::LowerCase(domain));
  if (found == FDomains.end()) found = FindLocked(kDefaultName);
  if (found == FDomains.end()) return false;
  // The copy includes the raw context pointer, and `out` is left untouched when nothing is found.
  out = *found->second;
  return true;
}

bool SNIDomainsInfoContainer::SetDomainCertificate(const std::string& domain,
                                                   const std::string& certFile,
                                                   const std::string& keyFile) {
  LockHold hold(FLock);
  // There is no fallback to "*" here: an unknown name must not change the default certificate.
  const auto found = FindLocked(platform::LowerCase(domain));
  if (found == FDomains.end()) return false;
  found->second->certFile = certFile;
  found->second->privateKey = keyFile;
  return true;
}

std::string SNIDomainsInfoContainer::GetDomainNames() const {
  LockHold hold(FLock);
  std::vector<std::string> names;
  names.reserve(FDomains.size());
  for (const auto& entry : FDomains) names.push_back(entry.first);
  return platform::CommaTextOf(names);
}

void SNIDomainsInfoContainer::LoadSNIDomains() {
  // Taken before FLock, as the lock order demands. If the file is not available, the current list
  // stays.
  IniHold file(FName);
  platform::TMemIniFile* ini = file.get();
  if (!ini) return;
  auto readRecord = [ini](const std::string& section, const std::string& hostsDefault) {
    auto settings = std::make_unique<EncryptionSettings>();
    settings->certFile = ini->ReadString(section, "CertFile", "");
    settings->privateKey = ini->ReadString(section, "PrivateKey", "");
    settings->caFile = ini->ReadString(section, "CAFile", "");
    settings->caPath = ini->ReadString(section, "CAPath", "");
    settings->acceptedHosts = ini->ReadString(section, "AcceptedHosts", hostsDefault);
    // A switch missing from the file reads as on, unlike the SSL 2 switch of a domain made by
    // AddDomain.
    settings->useSSLv2 = ini->ReadBool(section, "UseSSLv2", true);
    settings->useSSLv3 = ini->ReadBool(section, "UseSSLv3", true);
    settings->useTLSv1 = ini->ReadBool(section, "UseTLSv1", true);
    return settings;
  };
  LockHold hold(FLock);
  FDomains.clear();
  try {
    // With the key absent the count is -1, the loop does not run, and the default entry is built
    // below from the older keys.
    const int count = ini->ReadInteger(kSection, "SNIDomainCount", -1);
    for (int i = 0; i < count; ++i) {
      const std::string stored =
          platform::LowerCase(ini->ReadString(kSection, "SNIDomainName" + std::to_string(i), ""));
      // The older default entry was stored as "localhost".
      const std::string name = stored == "localhost" ? kDefaultName : stored;
      // The section is looked up by the stored name, not the mapped one: "localhost" is read from
      // "SNIDomain-localhost" but listed as "*".
      InsertLocked(name, readRecord("SNIDomain-" + stored, stored));
    }
    if (FindLocked(kDefaultName) == FDomains.end())
      InsertLocked(kDefaultName, readRecord(kSection, "localhost"));
  } catch (const platform::Exception&) {
    // What was added stays.
  }
}

bool SNIDomainsInfoContainer::SaveSNIDomains() const {
  IniHold file(FName);
  platform::TMemIniFile* ini = file.get();
  if (!ini) return false;
  LockHold hold(FLock);
  try {
    // The count limits what loading reads: after a drop from three domains to two, only
    // SNIDomainName0 and SNIDomainName1 are used, whatever other keys the file still holds.
    ini->WriteInteger(kSection, "SNIDomainCount", static_cast<int>(FDomains.size()));
    for (std::size_t i = 0; i < FDomains.size(); ++i) {
      const auto& [name, settings] = FDomains[i];
      ini->WriteString(kSection, "SNIDomainName" + std::to_string(i), name);
      const std::string section = "SNIDomain-" + name;
      ini->WriteString(section, "CertFile", settings->certFile);
      ini->WriteString(section, "PrivateKey", settings->privateKey);
      ini->WriteString(section, "CAFile", settings->caFile);
      ini->WriteString(section, "CAPath", settings->caPath);
      ini->WriteString(section, "AcceptedHosts", settings->acceptedHosts);
      ini->WriteBool(section, "UseSSLv2", settings->useSSLv2);
      ini->WriteBool(section, "UseSSLv3", settings->useSSLv3);
      ini->WriteBool(section, "UseTLSv1", settings->useTLSv1);
    }
    UpdateIniFile(ini);
  } catch (const platform::Exception&) {
    return false;
  }
  return true;
}

// Only fills in the properties; the files are first checked and used in InitDomainContext, which
// must run afterwards.
void ConfigureDomainContext(platform::TSslContext& context, const EncryptionSettings& domain) {
  context.SslVersionMethod = platform::sslV23_SERVER;
  context.SslVerifyPeer = false;
  context.SslVerifyDepth = 9;
  context.SslVerifyPeerModes = platform::SslVerifyMode_PEER;
  context.SslSessionTimeout = kSessionTimeoutSeconds;
  context.SslSessionCacheSize = kSessionCacheSize;
  context.SslCertFile = ResolveProgramPath(domain.certFile);
  context.SslPrivKeyFile = ResolveProgramPath(domain.privateKey);
  context.SslCAFile = ResolveProgramPath(domain.caFile);
  context.SslCAPath = ResolveProgramPath(domain.caPath);
  // OpenSSL's internal session cache is neither searched nor filled, so resumption depends on an
  // external cache.
  context.SslSessionCacheModes = platform::sslSESS_CACHE_SERVER |
                                 platform::sslSESS_CACHE_NO_INTERNAL_LOOKUP |
                                 platform::sslSESS_CACHE_NO_INTERNAL_STORE;
  // The protocol switches are kept in the settings, but TLS 1.2 is the floor whatever they say.
  context.SslOptions = platform::sslOpt_CIPHER_SERVER_PREFERENCE;
}

bool ServedWithDefaultCertificate(const std::string& name, const EncryptionSettings& domain) {
  // Both files must be empty. A name with only a certificate does not qualify, and
  // InitDomainContext then reports its missing key.
  return name != kDefaultName && domain.certFile.empty() && domain.privateKey.empty();
}

std::string InitDomainContext(platform::TSslContext& context) {
  if (!platform::FileExists(context.SslCertFile) || !platform::FileExists(context.SslPrivKeyFile)) {
    // When both files are missing, the certificate is the one reported.
    const std::string& missing =
        platform::FileExists(context.SslCertFile) ? context.SslPrivKeyFile : context.SslCertFile;
    return missing.empty() ? std::string("no certificate or private key file is set")
                           : "\"" + missing + "\" does not exist";
  }
  try {
    // The files exist but may still be unusable, for example when the key does not match; the
    // library's error becomes the returned text, so a caller need not catch it.
    context.InitContext();
  } catch (const std::exception& e) {
    return "\"" + context.SslCertFile + "\" or \"" + context.SslPrivKeyFile +
           "\" cannot be used: " + e.what();
  }
  return "";
}

}  // namespace zv
