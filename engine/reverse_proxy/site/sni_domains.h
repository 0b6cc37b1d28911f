// A site's SNI domains: the server names its HTTPS listener serves, each with its own
// certificate and key (`EncryptionSettings`), and the default entry "*" for clients that send no
// name or a name without an entry. Stored in the site's settings file (section
// "EncryptionSettings" and one "SNIDomain-<name>" section per domain); copied by each HTTPS
// listener when it starts.
//
// Names are lower-cased in every operation (renames and certificate assignment included), so
// "Shop.Example.com" finds "shop.example.com". The list always holds "*" once loaded.
//
// Threads and locks: the site's list is used on the service thread (settings, administration
// commands, listener creation); FLock guards FDomains against the listener copying it. Every
// operation takes FLock itself except GetDomainSettings, whose caller holds it (Lock()).
// Lock order: the settings-file lock, then FLock.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vcl/critical_section.h"

namespace zv {

namespace platform {
class TSslContext;
}

// One domain's TLS settings. The protocol switches are kept and stored, but TLS 1.2 is the
// floor whatever they say.
struct EncryptionSettings {
  std::string certFile;
  std::string privateKey;
  std::string caFile;
  std::string caPath;
  std::string acceptedHosts;
  bool useSSLv2 = true;
  bool useSSLv3 = true;
  bool useTLSv1 = true;
  // Built by an HTTPS listener for its own copy of the record; not owned by the record.
  platform::TSslContext* context = nullptr;
};

// A name other than "*" whose certificate and key are both empty (a name just added, or one
// saved so): the listener and its workers build no context for it, and its clients get the
// certificate of "*". One such name never keeps the listener down.
bool ServedWithDefaultCertificate(const std::string& name, const EncryptionSettings& domain);

// Sets a new TLS context of an HTTPS listener or worker from one SNI domain's record: TLS 1.2
// floor and OpenSSL's default ciphers (the stored protocol switches ask for nothing weaker),
// peer not verified, sessions only in the listener's cache. Relative file paths are taken under
// the program folder.
void ConfigureDomainContext(platform::TSslContext& context, const EncryptionSettings& domain);
// Initialises a context that ConfigureDomainContext set up, as an HTTPS listener does for each
// domain: "" when it is ready, else why not (a certificate or key file that is not set or does
// not exist, or what the TLS library says of the files).
std::string InitDomainContext(platform::TSslContext& context);

class SNIDomainsInfoContainer {
 public:
  explicit SNIDomainsInfoContainer(std::string siteName);
  SNIDomainsInfoContainer(const SNIDomainsInfoContainer&) = delete;
  SNIDomainsInfoContainer& operator=(const SNIDomainsInfoContainer&) = delete;

  const std::string& Name() const { return FName; }
  // A copy with the same name and records, without contexts (for an HTTPS listener).
  std::unique_ptr<SNIDomainsInfoContainer> Clone() const;
  // The context of the entry of `serverName` (letter case ignored), else (no entry, or one
  // without a context) of "*", else null.
  platform::TSslContext* FindContext(const std::string& serverName) const;
  // False when the name is listed; else adds it with empty files, accepted hosts = the name,
  // SSL 2 off, SSL 3 and TLS 1.0 on.
  bool AddDomain(const std::string& name);
  // False for "*" and for names not listed.
  bool RemoveDomain(const std::string& name);
  // Renames (and with `settings`, replaces the record of) a domain. False when the list is
  // empty, when "*" would get another name, or when the old name is not listed.
  bool RenameDomain(const std::string& oldName, const std::string& newName,
                    std::unique_ptr<EncryptionSettings> settings);
  // Copies the record of `name`, else of "*", into `out` (false when neither exists). The
  // caller holds Lock() around the call and its use of the copy.
  bool GetDomainSettings(const std::string& name, EncryptionSettings& out) const;
  // Sets the certificate and key files of a listed domain; false otherwise.
  bool SetDomainCertificate(const std::string& name, const std::string& certFile,
                            const std::string& keyFile);
  // Puts back the records a Clone of this list held when it was made (an administration
  // change that could not be saved is undone so).
  void RestoreFrom(const SNIDomainsInfoContainer& copy);
  // The names as comma text, in list order ("*" first).
  std::string GetDomainNames() const;

  // Load and save of the site's settings file (store name = the site's name). Loading replaces
  // the list; a file that predates SNI domains gives one "*" entry built from the older keys.
  void LoadSNIDomains();
  // False when the settings file could not be written.
  bool SaveSNIDomains() const;

  platform::TCriticalSection& Lock() const { return FLock; }
  // Entries in list order; the caller holds Lock().
  const std::vector<std::pair<std::string, std::unique_ptr<EncryptionSettings>>>& Entries() const {
    return FDomains;
  }

 private:
  using Entry = std::pair<std::string, std::unique_ptr<EncryptionSettings>>;
  // Inserts at the sorted position (ordinal order of the names); duplicates are kept.
  void InsertLocked(std::string name, std::unique_ptr<EncryptionSettings> settings);
  std::vector<Entry>::const_iterator FindLocked(const std::string& lowerName) const;
  std::vector<Entry>::iterator FindLocked(const std::string& lowerName);

  std::string FName;
  mutable platform::TCriticalSection FLock;
  std::vector<Entry> FDomains;  // sorted by name; guarded by FLock
};

}  // namespace zv
