// What every part of a site's settings store stands on: the site's identity (SiteIdentity: its
// name, the section of its site-wide keys and its two ports) and the stamps of its settings. A
// reverse-proxy site adds its URL rule table (SiteSettingsBase, engine/reverse_proxy/rules).
//
// The setting families (access lists, firewall, compression, country and cache, general
// settings, server pools) are separate classes, each with its own lock and a value struct for
// its settings, that a store holds as members and hands the identity to; the reverse-proxy
// store is ReverseProxyPermissions, and the content proxy's store can hold the families it needs.
//
// Lock order of a site (outermost first). Every path takes them in this order only:
//   1. the process-wide settings-file lock (held by an IniHold or a SettingsFileBatch;
//      re-entrant);
//   2. the rule-list lock (the TZvThreadList's own section), taken by writers of the table only;
//   3. the server-pool lock (BackendServerPools);
//   4. the locks of one URL rule (one at a time), or the lock of one family.
// A step that must hold a lock of a later level while it opens the settings file takes a hold of
// the settings-file lock first (SettingsFileHold), so no two locks are taken in the other order.
// Family locks are leaves: none is held while another lock is taken; a family that calls another
// (the access lists block clients through the firewall family) does so after leaving its own.
// Matching a request takes none of these locks: it reads the table's published snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vcl/critical_section.h"

namespace zv {

// A new stamp of a set of settings, from one sequence for the whole process: a holder of settings
// takes one when it is made and again under its lock after every change, so a reader that kept
// a copy with its stamp can tell, by one load, that the copy is still current. No two stamps are
// alike, so a stamp also tells one object from another made later at the same address.
uint64_t NextSettingsStamp();

// The identity of a site or content proxy: its name (which selects its settings file), the
// section of its own keys and its listening ports (two for a site; one for a content proxy,
// which gives the same port twice). The ports are guarded by the identity's own lock.
class SiteIdentity {
 public:
  explicit SiteIdentity(const std::string& proxyName, std::string section = "HTTPServerData");
  SiteIdentity(const SiteIdentity&) = delete;
  SiteIdentity& operator=(const SiteIdentity&) = delete;

  // The site's name; selects its settings file through OpenIniFile.
  const std::string& GetProxyName() const { return FProxyName; }
  // "HTTPServerData" (a site) or "CProxyServerData" (a content proxy): the section of every
  // key of the store.
  const std::string& GetSiteSectionName() const { return FSiteSectionName; }

  // The listening ports as decimal text. Empty before they are set.
  std::string GetHTTPPortText();
  std::string GetHTTPSPortText();
  void SetPortTexts(int32_t httpPort, int32_t httpsPort);
  // The ports as numbers, 80 and 443 when the text is not a number.
  int32_t GetHTTPPortNumber();
  int32_t GetHTTPSPortNumber();
  // The distinct listening ports, in the order HTTP, HTTPS.
  std::vector<int32_t> GetPortNumbers();

 private:
  const std::string FProxyName;
  const std::string FSiteSectionName;
  platform::TCriticalSection FPortLock;
  std::string FHTTPPort;   // guarded by FPortLock
  std::string FHTTPSPort;  // guarded by FPortLock
};

}  // namespace zv
