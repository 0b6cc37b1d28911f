// What a URL rule asks of the site that holds it (URLRuleSite): to publish its table again, the
// site-wide translation switches a rule starts from, the site's country-restriction flag, and the
// server pools a rule's server entries are bound to. The site's settings store
// (ReverseProxyPermissions) answers; the rule reaches it only through this interface, so the rule
// stands below the store and the server pools.
#pragma once

#include <string>

#include "engine/reverse_proxy/rules/server_records.h"
#include "platform/vcl/critical_section.h"

namespace zv {

class URLRuleSite {
 public:
  // The rule's match data changed: the site publishes its rule table again. Called outside the
  // rule's locks (the table's lock comes before them).
  virtual void URLRuleMatchChanged() = 0;
  // The site-wide link and content translation switches, a rule's defaults when it is loaded.
  virtual bool SiteAbsoluteURLTranslation() = 0;
  virtual bool SiteContentTranslation() = 0;
  // The rule's country restriction was switched on (true) or off (false). Called outside the
  // rule's locks.
  virtual void URLRuleCountryRestrictionChanged(bool restricted) = 0;
  // The site's server-pool lock, held while a rule binds its server entries to the pools.
  virtual platform::TCriticalSection& ServerPoolLock() = 0;
  // The pool record a target (or redirection) server entry names, or none (as
  // BackendServerPools finds it).
  virtual RouteDataPtr TargetPoolServer(bool tls, const std::string& host, const std::string& port,
                                        const std::string& path) = 0;
  virtual RedirDataPtr RedirPoolServer(bool tls, const std::string& host, const std::string& port,
                                       const std::string& path) = 0;

 protected:
  ~URLRuleSite() = default;
};

}  // namespace zv
