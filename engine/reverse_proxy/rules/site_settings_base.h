// The part of a site's settings store that every setting family stands on: the site's identity,
// the six family locks, the URL rule table (a TZvThreadList) and the default-rule reference.
//
// Each family of the store (access lists, logs, firewall, cache, pools, general settings, ...)
// is a class that derives `public virtual SiteSettingsBase`; `ReverseProxyPermissions` derives
// from all of them, so they share one identity, one set of locks and one rule table.
//
// Lock order of a site (outermost first). Every path takes them in this order only:
//   1. the process-wide settings-file lock (held from OpenIniFile to CloseIniFile; re-entrant);
//   2. the rule-list lock (the TZvThreadList's own section; it also guards both server pools);
//   3. the locks of one URL rule (one at a time), or the general lock.
// A load-all or save-all pass that must hold the rule-list lock around steps that open the
// settings file therefore takes a hold of the settings-file lock first (see
// ReverseProxyPermissions), so the two locks are never taken in the other order.
// The six family locks are leaves: none of them is held while another lock is taken, except
// the general lock after the rule-list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/reverse_proxy/rules/server_records.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class ReverseProxyURLPermissions;

struct URLRuleMatchData;

// Rules are shared-owned: a connection or listener that holds a rule keeps it alive while an
// administration command removes it from the table.
using URLRulePtr = std::shared_ptr<ReverseProxyURLPermissions>;
using URLRuleList = std::vector<URLRulePtr>;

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

class SiteSettingsBase {
 public:
  // The store, as most-derived class, always constructs its base with the site name.
  explicit SiteSettingsBase(const std::string& proxyName);
  virtual ~SiteSettingsBase();
  SiteSettingsBase(const SiteSettingsBase&) = delete;
  SiteSettingsBase& operator=(const SiteSettingsBase&) = delete;

  // The site's name; selects its settings file through OpenIniFile.
  const std::string& GetProxyName() const { return FProxyName; }
  // "HTTPServerData": the section of every site-wide key.
  const std::string& GetSiteSectionName() const { return FSiteSectionName; }

  // The listening ports as decimal text (general lock). Empty before LoadSettings.
  std::string GetHTTPPortText();
  std::string GetHTTPSPortText();
  void SetPortTexts(int32_t httpPort, int32_t httpsPort);
  // The ports as numbers, 80 and 443 when the text is not a number.
  int32_t GetHTTPPortNumber();
  int32_t GetHTTPSPortNumber();

  TZvThreadList& GetURLRuleTable() { return FURLRules; }
  // The rule named "*://*", or none (the published table; no lock).
  URLRulePtr GetDefaultRule();

  // ---- Seams the families fill (each overridden by exactly one family) ----
  // The site's "Absolute URL Translation" and "Content Translation": the defaults of a rule's
  // "Link Translation" and "Content Translation" (general settings family).
  virtual bool GetAbsoluteURLTranslation() { return false; }
  virtual bool GetContentTranslation() { return false; }
  // The first server of the target pool, in pool order, whose TLS flag equals `tls`, whose host
  // equals `host` ignoring case, whose port text equals `port` exactly and whose path equals
  // `path` ignoring case; none when there is none (server pool family). The caller holds the
  // rule-list lock.
  virtual RouteDataPtr FindTargetPoolServer(bool tls, const std::string& host,
                                            const std::string& port, const std::string& path) {
    (void)tls, (void)host, (void)port, (void)path;
    return nullptr;
  }
  // The same for the redirection pool ("rdssl" entries are the TLS ones).
  virtual RedirDataPtr FindRedirPoolServer(bool tls, const std::string& host,
                                           const std::string& port, const std::string& path) {
    (void)tls, (void)host, (void)port, (void)path;
    return nullptr;
  }

 protected:
  // Only for the constructors of the families: as virtual base, the base is built by the
  // most-derived store, never through this constructor.
  SiteSettingsBase();

  // Create and free the six family locks together.
  void CreateLocks();
  void FreeLocks();

  // Each guards the members its family names (see ReverseProxyPermissions and the families).
  std::unique_ptr<platform::TCriticalSection> FGeneralLock;  // also the port texts
  std::unique_ptr<platform::TCriticalSection> FCompressionLock;
  std::unique_ptr<platform::TCriticalSection> FHeaderRewriteLock;
  std::unique_ptr<platform::TCriticalSection> FAntiHotLinkLock;
  std::unique_ptr<platform::TCriticalSection> FAccessLock;
  std::unique_ptr<platform::TCriticalSection> FErrorPageLock;

  std::string FProxyName;
  std::string FSiteSectionName = "HTTPServerData";
  std::string FHTTPPort;   // guarded by FGeneralLock
  std::string FHTTPSPort;  // guarded by FGeneralLock

  // The rule table with its default rule; the rule-list lock (FURLRules) also guards the server
  // pools of the pool family.
  TZvThreadList FURLRules;
};

}  // namespace zv
