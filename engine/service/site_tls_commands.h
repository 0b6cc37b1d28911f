// The administration commands of TLS material and of the reverse-proxy sites' SNI domains:
// self-signed certificates for the administration server and for a site's domain, certificate
// signing requests, and the six commands that list, read, change, add, rename and remove a
// site's SNI domains.
//
// Every command that changes a site's domains saves them at once; one that changes what the
// site's HTTPS listener serves restarts only that listener and reports in its reply when the
// listener did not come back. Paths an administrator gives are written as given, a relative one
// under the program folder.
//
// Threads: the service thread only (the administration server and the sites live there).
#pragma once

#include "engine/service/engine_parts.h"

namespace zv {

class AdminServer;
class serverContainer;

// Chains the registration of these commands into `parts`.
void AddSiteTlsParts(EngineParts& parts);
void AddSiteTlsAdminCommands(AdminServer& server, serverContainer& container);

}  // namespace zv
