// What every part of a site's settings store stands on: the site's identity (SiteIdentity: its
// name, the section of its site-wide keys and its two ports) and, for a reverse-proxy site, the
// URL rule table (SiteSettingsBase).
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/critical_section.h"

namespace zv {

class ReverseProxyURLPermissions;

struct URLRuleMatchData;

// Rules are shared-owned: a connection or listener that holds a rule keeps it alive while an
// administration command removes it from the table.
using URLRulePtr = std::shared_ptr<ReverseProxyURLPermissions>;
using URLRuleList = std::vector<URLRulePtr>;

// A new stamp of a set of settings, from one sequence for the whole process: a holder of settings
// takes one when it is made and again under its lock after every change, so a reader that kept
// a copy with its stamp can tell, by one load, that the copy is still current. No two stamps are
// alike, so a stamp also tells one object from another made later at the same address.
uint64_t NextSettingsStamp();

// The rule table as matchers see it: the rules in table order, the match data of each (Match[i]
// belongs to Rules[i]) and the default rule, all as of one change. Immutable once published.
struct URLRuleTableSnapshot {
  URLRuleList Rules;
  std::vector<std::shared_ptr<const URLRuleMatchData>> Match;
  URLRulePtr DefaultRule;
};

// The site's URL rule table with its own critical section (the site's rule-list lock).
// Writers call LockList, change the returned table (and the default rule), call ListChanged,
// then UnlockList. A rule whose pattern or matching switches change calls RuleChanged.
// Readers never take the lock: every change publishes a new immutable snapshot, swapped in
// atomically, so a request's scan over the rules never waits for a writer, and a writer that
// is slow (or blocked on the settings file) delays no request.
class TZvThreadList {
 public:
  TZvThreadList();
  ~TZvThreadList();
  TZvThreadList(const TZvThreadList&) = delete;
  TZvThreadList& operator=(const TZvThreadList&) = delete;

  // Enters the rule-list lock (re-entrant) and returns the table.
  URLRuleList& LockList();
  // Leaves the rule-list lock once.
  void UnlockList();
  // The default rule that the next ListChanged publishes, or none. The caller holds the lock.
  void SetDefaultRule(URLRulePtr rule);
  const URLRulePtr& LockedDefaultRule() const { return FDefaultRule; }
  // Publishes the table, the default rule and each rule's current match data as the new
  // snapshot. The caller holds the lock; each rule's match lock is taken in turn.
  void ListChanged();
  // Publishes again after one rule's match data changed (takes the lock itself).
  void RuleChanged();

  // The whole table as of its last change, without any lock.
  std::shared_ptr<const URLRuleTableSnapshot> Published() const;
  // The rules as of the last change, without any lock. Keep the returned pointer in a variable
  // while iterating: `for (x : *Snapshot())` would iterate a table the next change may free.
  std::shared_ptr<const URLRuleList> Snapshot() const;
  // The published default rule, without any lock.
  URLRulePtr DefaultRule() const;
  // The rule-list lock itself, for AcquireLock/ReleaseLock.
  platform::TCriticalSection* GetLock() { return &FLock; }

 private:
  platform::TCriticalSection FLock;
  URLRuleList FList;         // guarded by FLock
  URLRulePtr FDefaultRule;   // guarded by FLock
  std::atomic<std::shared_ptr<const URLRuleTableSnapshot>> FPublished;
};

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

// A reverse-proxy site's identity with its URL rule table and default rule.
class SiteSettingsBase : public SiteIdentity {
 public:
  explicit SiteSettingsBase(const std::string& proxyName);
  virtual ~SiteSettingsBase();

  TZvThreadList& GetURLRuleTable() { return FURLRules; }
  // The rule named "*://*", or none (the published table; no lock).
  URLRulePtr GetDefaultRule();

 protected:
  TZvThreadList FURLRules;
};

}  // namespace zv
