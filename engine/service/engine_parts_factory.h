// The engine's parts that come from the feature modules, as zvengine wires them in: today the
// reverse-proxy sites and the content proxies. The places of the features still to come stay
// empty (engine_parts.h).
#pragma once

#include "engine/service/engine_parts.h"

namespace zv {

class ReverseProxy;
class ContentProxy;

EngineParts MakeEngineParts();
// The site object behind a container entry made by these parts; null for any other.
ReverseProxy* SiteObjectOf(ReverseProxySite* site);
// The content proxy behind a container entry made by these parts; null for any other.
ContentProxy* ContentProxyObjectOf(ContentProxySite* proxy);

}  // namespace zv
