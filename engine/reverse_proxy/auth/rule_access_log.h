// A request's access-log line into its URL rule's logs, by the rule's log mode.
//
// Threads: takes the rule's log lock through the rule's writers; called on the connection's
// worker thread.
#pragma once

#include "engine/proxy/auth/access_log_lines.h"

namespace zv {

class ReverseProxyURLPermissions;

// Writes the request's line into the rule's logs by the rule's log mode (1 text, 2 W3C; 0
// nothing). Nothing is written for a client in the site's "Logging Excluded IPs" list
// (excluded). The W3C form replaces "4032"/"5032" in record.LogStatus as the connection keeps it.
void WriteAccessLogLines(ReverseProxyURLPermissions& rule, AccessLogRecord& record, bool excluded);

}  // namespace zv
