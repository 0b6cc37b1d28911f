// zvengine: the ZvProxy engine. Runs in the foreground as its service manager starts it;
// "INSTALL" / "UNINSTALL" write or remove its systemd unit.
#include "engine/service/proxy_cache_part.h"
#include "engine/service/zv_service.h"

int main(int argc, char** argv) {
  // The objects of later features (sites, content proxies, NAT, WAN getter, dynamic DNS) are
  // wired in here as their modules arrive; until then their places stay empty.
  zv::EngineParts parts;
  parts.MakeProxyCache = [] { return std::make_unique<zv::ProxyCachePart>(); };
  return zv::ZvEngineMain(argc, argv, std::move(parts));
}
