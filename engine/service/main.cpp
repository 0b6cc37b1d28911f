// zvengine: the ZvProxy engine. Runs in the foreground as its service manager starts it;
// "INSTALL" / "UNINSTALL" write or remove its systemd unit.
#include "engine/service/cache_commands.h"
#include "engine/service/content_proxy_commands.h"
#include "engine/service/engine_parts_factory.h"
#include "engine/service/nat_parts.h"
#include "engine/service/site_commands.h"
#include "engine/service/site_tls_commands.h"
#include "engine/service/wan_parts.h"
#include "engine/service/zv_service.h"
#include "platform/os/heap_settings.h"

int main(int argc, char** argv) {
  zv::platform::StartWithEngineHeapSettings(argv);
  // The objects of the engine's features are wired in here; a feature not listed keeps its
  // place empty.
  zv::EngineParts parts = zv::MakeEngineParts();
  zv::AddCacheParts(parts);
  zv::AddWanParts(parts);
  zv::AddNatParts(parts);
  zv::AddSiteCommandParts(parts);
  zv::AddContentProxyCommandParts(parts);
  zv::AddSiteTlsParts(parts);
  return zv::ZvEngineMain(argc, argv, std::move(parts));
}
