/*
 * Picks the text or W3C form for a request's log line from the rule's mode and passes it to the
 * rule's writer.
 */
#include "engine/reverse_proxy/auth/rule_access_log.h"

#include "engine/reverse_proxy/rules/reverse_proxy_url_permissions.h"

namespace zv {

void WriteAccessLogLines(ReverseProxyURLPermissions& rule, AccessLogRecord& record, bool excluded) {
  if (excluded) return;
  bool fields[W3CLogFieldCount] = {};
  const int32_t mode = rule.GetHTTPLogMode(fields);
  if (mode == 1) {
    rule.WriteTextLogLine(TextAccessLogLine(record));
  } else if (mode == 2) {
    // Has to come first: the line and its kind both read the replaced status.
    record.LogStatus = W3CLogStatus(record.LogStatus);
    rule.WriteW3CLogLine(W3CAccessLogLine(record, fields), W3CLogKind(record.LogStatus), false);
  }
}

}  // namespace zv
