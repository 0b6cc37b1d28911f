// The administration commands of TLS material and of the reverse-proxy sites' SNI domains:
// self-signed certificates for the administration server and for a site's domain, certificate
// signing requests, and the six commands that list, read, change, add, rename and remove a
// site's SNI domains.
//
// Every command that changes a site's domains saves them at once; a list that cannot be written
// is put back as it was and the command refused. A command whose change is made and saved
// answers "true"; one that changes what the site's HTTPS listener serves then restarts only that
// listener, and a listener that does not come back is logged on one line (the change stands).
// Paths an administrator gives are written as given, a relative one under the program folder.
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
