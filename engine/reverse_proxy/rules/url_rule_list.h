// A reverse-proxy site's URL rule table (TZvThreadList: the rules, their published snapshot and
// the rule-list lock) and the site's identity with its table (SiteSettingsBase), on which the
// site's settings store (ReverseProxyPermissions) stands. The lock order of a site is in
// engine/proxy/settings/site_identity.h.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "engine/proxy/settings/site_identity.h"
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
