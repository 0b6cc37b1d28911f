// The site's back-end and redirection server pools: their stored form, the administration texts
// that read and edit them, the back-end choice for a request (weighted, sticky, requested) and the
// counters it rests on (probe times, failures, live connections), with the three failover values.
//
// Threads: selections and counters run on listener and worker threads and on the health probe;
// loads, saves and administration edits on the service thread.
// Locks: the pools, every field of their records and the failover values are guarded by the
// pool lock (after the rule-list lock, before a rule's own locks). An edit that rebinds rule
// entries takes a rule's own server-list lock inside the pool lock; a rule that binds its
// entries takes the pool lock around the binding. A save makes its texts under the pool lock and
// writes the file after leaving it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/stored_entries.h"
#include "engine/reverse_proxy/rules/server_records.h"
#include "engine/reverse_proxy/rules/url_rule_list.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class ReverseProxyURLPermissions;

// Outputs of one back-end choice. The caller presets Scheme/Host/Port/Path; an empty Host after
// the choice means that no server is available.
struct ServerSelection {
  std::string Scheme = "http";  // "ssl"/"http" for a target, "rdssl"/"rdhttp" for a redirection
  std::string Host;
  std::string Port = "80";
  std::string Path;
  std::string ServerId;
  bool Redirect = false;  // written only when a redirection server is chosen
  std::string RedirectCode;
  bool RelativeRedirect = false;
  // The chosen target's options, shared with its record as they were at the choice (an edit
  // replaces the record's object, never this one); null after a redirection server is chosen.
  ConnectionOptionsPtr ConnectionOptions;
  // Set by a caller that reads the chosen target's texts from its record: Scheme, Host, Port,
  // Path and ServerId then stay as the caller preset them when a target is chosen (Chosen names
  // its record; its scheme is "ssl" when ConnectionOptions->UseSsl, else "http").
  bool TextsFromRecord = false;
  // The target record chosen by this choice (its texts never change: server_records.h); null
  // when a redirection server or none was chosen. Record holds it (and may still hold the last
  // choice's record while Chosen is null).
  const ReverseProxyRouteData* Chosen = nullptr;
  RouteDataPtr Record;

  // Back to the values above, keeping the texts' blocks (for a selection reused per thread),
  // each field in place. The options and record pointers stay (every choice of a target sets
  // them, and they are read only after one): a thread that takes the same server again then
  // changes no shared count.
  void Reset() {
    static_assert(sizeof(ServerSelection) == 256, "every field reset below");
    Scheme.assign("http", 4);
    Host.clear();
    Port.assign("80", 2);
    Path.clear();
    ServerId.clear();
    Redirect = false;
    RedirectCode.clear();
    RelativeRedirect = false;
    TextsFromRecord = false;
    Chosen = nullptr;
  }
};

// The pool servers that already failed for the current request, each by its record's Address
// (lower-cased "ssl://" or "http://" + host:port/path). A rule entry bound to such a record is
// no candidate, however the entry is written.
using ServerExclusionList = std::vector<std::string>;

// A rule's candidates for one choice: the rule's own entries, read in place while the choice
// holds the pool lock and the rule's server-list lock, so a choice copies no entry and no record
// pointer. Each thread reuses its lists from one choice to the next.
struct ServerCandidates {
  std::vector<const RouteServerEntry*> Targets;
  std::vector<const RedirServerEntry*> Redirs;
  uint64_t TotalCapacity = 0;  // capacities are unsigned 32-bit: their sum may need more
  // Empties the lists, keeping their blocks for the next choice.
  void Clear() {
    Targets.clear();
    Redirs.clear();
    TotalCapacity = 0;
  }
};

// The three failover values of the site.
struct ServerFailoverSettings {
  int32_t MaxFailureLimit = 3;
  int32_t FailureExpirePeriod = 600;  // seconds
  int32_t PreferredPingLimit = 10;    // ms
};

class BackendServerPools {
 public:
  // The identity names the settings file; pool edits rebind the entries of the table's rules.
  // Both outlive the family.
  BackendServerPools(SiteIdentity& site, TZvThreadList& rules);
  ~BackendServerPools();
  BackendServerPools(const BackendServerPools&) = delete;
  BackendServerPools& operator=(const BackendServerPools&) = delete;

  // The pool lock, for a rule that binds its entries to pool records (re-entrant).
  platform::TCriticalSection& GetPoolLock() { return FLock; }

  // ---- stored form and administration (pools) ----
  void LoadServerPools();
  bool SaveServerPools();
  std::string GetServersData();
  void SetServersData(const std::string& text, bool updateRules);
  std::string GetRedirectServersData();
  void SetRedirectServersData(const std::string& text, bool updateRules);
  std::string GetServerSettings(const std::string& serverURL);
  // The connection options of the target server whose address is the URL's (an "https" URL
  // names an "ssl" server, default port 443, else port 80); default options when none is.
  HTTPClientConnectionOptions GetServerConnectionOptions(const std::string& url);
  void SetServerSettings(const std::string& serverURL, const std::string& text);

  // The pools, the connection options of their back-end servers and every rule's server
  // entries as an administration edit finds them (records shared, not copied: an edit of a pool
  // replaces records, and an edit of a server's options replaces its options object). PutBack
  // restores them when the edit could not be saved. Both take the pool lock.
  struct EditState {
    struct RuleEntries {
      URLRulePtr Rule;
      RouteServerEntryList Targets;
      RedirServerEntryList Redirs;
    };
    std::vector<RouteDataPtr> Targets;
    std::vector<ConnectionOptionsPtr> Options;  // of Targets, by position
    std::vector<RedirDataPtr> Redirs;
    std::vector<RuleEntries> Rules;
  };
  EditState KeepForEdit();
  void PutBack(const EditState& state);

  // The pool record a rule entry names, or none: the first of the pool, in pool order, whose
  // TLS flag equals `tls`, whose host equals `host` ignoring case, whose port text equals `port`
  // exactly and whose path equals `path` ignoring case. Takes the pool lock (re-entrant).
  RouteDataPtr FindTargetPoolServer(bool tls, const std::string& host, const std::string& port,
                                    const std::string& path);
  // The same for the redirection pool ("rdssl" entries are the TLS ones).
  RedirDataPtr FindRedirPoolServer(bool tls, const std::string& host, const std::string& port,
                                   const std::string& path);

  // ---- back-end choice ----
  void SelectStickyServer(ReverseProxyURLPermissions* rule, const std::string& serverId,
                          const ServerExclusionList& exclusions, ServerSelection& result);
  // The server a request named (result's Host, Port and Path; its Scheme is not read). A
  // target found in the rule's entries comes with its record's scheme, host and port, and the
  // path the request named in the entry's spelling; Chosen and Record name the record.
  void SelectRequestedServer(ReverseProxyURLPermissions* rule,
                             const ServerExclusionList& exclusions, bool noFallback,
                             ServerSelection& result);
  void SelectBalancedServer(ReverseProxyURLPermissions* rule, const ServerExclusionList& exclusions,
                            ServerSelection& result);
  // Both called with the pool lock and the rule's server-list lock held (the rule's
  // VisitServerLists); `out` is cleared first and points into the rule's lists.
  void BuildServerCandidates(const RouteServerEntryList& targets,
                             const RedirServerEntryList& redirs,
                             const ServerExclusionList& exclusions, ServerCandidates& out);
  void BuildPreferredCandidates(const ServerCandidates& candidates, ServerCandidates& out);

  // ---- counters ----
  void SetServerPingTime(const std::string& pingURL, int32_t milliseconds);
  void RecordServerPingFailure(const std::string& pingURL);
  void RecordServerFailure(const std::string& host, const std::string& port,
                           const std::string& path, bool exactPath);
  void ResetServerFailureCounts();
  void ResetServerConnectionCounts();
  void CountServerConnection(const std::string& host, const std::string& port,
                             const std::string& path, bool exactPath);

  // ---- failover settings ----
  void LoadFailoverSettings();
  bool SaveFailoverSettings();
  void GetServerFailoverSettings(int32_t& failureLimit, int32_t& failureExpiry,
                                 int32_t& preferredPingLimit);
  void SetServerFailoverSettings(int32_t failureLimit, int32_t failureExpiry,
                                 int32_t preferredPingLimit);
  // Seconds between periodic resets of the failure counts; 0 or less means no periodic reset.
  int32_t GetFailureExpirePeriod();
  // The periodic reset for the container's whole-second count: resets the failure counts when
  // the count is a non-zero multiple of the period. A period of 0 or less never resets.
  bool ResetServerFailureCountsIfDue(uint64_t wholeSeconds);

  // The draws of the weighted choice come from a per-thread generator yielding 0..32767; tests
  // seed the calling thread's generator to make the draws repeatable.
  static void SeedSelectionRandom(uint32_t seed);

 private:
  // Tells the operator once of a "Servers" or "Redirection Servers" entry that does not read.
  void ReportServerEntryProblem(const std::string& entry, const char* key, bool redirection) const;

  SiteIdentity& FSite;
  TZvThreadList& FRules;
  platform::TCriticalSection FLock;
  // Guarded by FLock.
  std::vector<RouteDataPtr> FTargetPool;
  std::vector<RedirDataPtr> FRedirPool;
  ServerFailoverSettings FFailover;

  void TakeTargetResult(const RouteDataPtr& record, ServerSelection& result);
  static void TakeRedirResult(const ReverseProxyRedirData& record, ServerSelection& result);
  // The weighted choice's draws over candidates built beforehand (pool lock held).
  void ChooseBalanced(const ServerCandidates& all, const ServerCandidates& preferred,
                      ServerSelection& result);
  void RebindRuleEntries(const RouteDataPtr& removed, const std::string& removedAddress,
                         const RouteDataPtr& added, const std::string& addedAddress);
  void RebindRuleRedirEntries(const RedirDataPtr& removed, const std::string& removedAddress,
                              const RedirDataPtr& added, const std::string& addedAddress);
};

// Helpers shared with the tests.
// Upper-case hex MD5 of "ZVD:" + address.
std::string MakeServerId(const std::string& address);
// host + ":" + JoinURLPath(port, path): the first field of a stored entry.
std::string ServerHostPortPath(const std::string& host, const std::string& port,
                               const std::string& path);

}  // namespace zv
