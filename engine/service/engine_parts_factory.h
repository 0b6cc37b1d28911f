// The engine's parts that come from the feature modules, as zvengine wires them in: today the
// reverse-proxy sites. The places of the features still to come stay empty (engine_parts.h).
#pragma once

#include "engine/service/engine_parts.h"

namespace zv {

class ReverseProxy;

EngineParts MakeEngineParts();
// The site object behind a container entry made by these parts; null for any other.
ReverseProxy* SiteObjectOf(ReverseProxySite* site);

}  // namespace zv
