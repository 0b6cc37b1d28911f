// The administration commands of the reverse-proxy sites: lifecycle, status and statistics;
// site options; back-end and redirection servers; URL rules, their settings, users, rewrite
// rules and logs; and the access-list and flood-protection family (site_access_commands.h).
//
// Every command that changes state writes the affected settings at once (the site's file, and
// "ZV.ini" when the list of sites changed). A command whose input cannot be stored (a port
// outside 1..65535, a listening address that is neither empty nor a dotted IPv4 address, a user
// name with "*" or control characters, ...) is refused whole: `result` "false" where its reply
// has one, the reason logged, nothing stored. A `serverName` that names no site fails the
// commands that need one, and the dispatcher answers with its processing-error warning.
//
// Threads: the service thread (the dispatcher). Listener starts and stops wait for the
// listener thread, so STOP and RESTART hold the administration server until they are done.
#pragma once

namespace zv {

class AdminServer;
class serverContainer;
struct EngineParts;

// Adds every site command to the dispatcher; each finds its site through the container.
void AddSiteCommands(AdminServer& server, serverContainer& container);
// Chains AddSiteCommands into the parts' registration of administration commands.
void AddSiteCommandParts(EngineParts& parts);

}  // namespace zv
