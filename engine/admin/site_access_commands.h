// The access-list and flood-protection commands of a reverse-proxy site (the flood-protection
// ones also of a content proxy, under its own command names): the client address,
// country and domain lists with their modes, the DDoS guard's settings, switch and exceptions,
// and the SYN-flood protection's switch and thresholds.
//
// Each command reads its request record and fills its reply record over the site's settings
// store. `site` is the store of the site that `serverName` names, or null when no site has that
// name: the commands that answer for a missing site say so; the others throw, and the
// dispatcher answers with its processing-error warning.
//
// Input that cannot be stored or is out of range (a negative DDoS threshold, an address-list
// entry the list does not accept, a SYN threshold that is not two non-negative numbers, a value
// a settings line cannot hold) is refused whole: `result` "false" where the reply has one,
// nothing of the command stored, the reason logged. Every command that changes state writes
// the site's settings file at once; when the file cannot be written the command's change is
// put back in memory and the command is refused the same way.
//
// Threads: the service thread (the dispatcher). Locks: none of their own; the store's and the
// guard's operations take theirs.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace zv {

class AdminServer;
class FirewallSettings;
class QBData;
class ReverseProxyPermissions;

using SiteAccessCommand = void (*)(ReverseProxyPermissions* site, const QBData& request,
                                   QBData& reply);

struct SiteAccessCommandEntry {
  std::string_view Name;  // the request type
  SiteAccessCommand Run;
};

// Every command of the family under its request type name.
extern const std::array<SiteAccessCommandEntry, 15> kSiteAccessCommands;

// The settings store of the site of that name (letter case ignored), or null.
using SiteStoreLookup = std::function<ReverseProxyPermissions*(const std::string& name)>;

// Adds the family's commands to the dispatcher; each looks its site up with `findSite`.
void AddSiteAccessCommands(AdminServer& server, SiteStoreLookup findSite);

// The same flood-protection commands (DDoS values, exceptions, SYN switch and thresholds) of a
// content proxy, over its firewall family; null when no proxy has the request's name. Its SYN
// thresholds must each be two numbers joined by "*".
using FirewallCommand = void (*)(FirewallSettings* firewall, const QBData& request, QBData& reply);
struct FirewallCommandEntry {
  std::string_view Name;
  FirewallCommand Run;
};
extern const std::array<FirewallCommandEntry, 8> kContentProxyFirewallCommands;
using FirewallLookup = std::function<FirewallSettings*(const std::string& name)>;
void AddContentProxyFirewallCommands(AdminServer& server, FirewallLookup findFirewall);

}  // namespace zv
