// zvengine: the ZvProxy engine. Runs in the foreground as its service manager starts it;
// "INSTALL" / "UNINSTALL" write or remove its systemd unit.
#include "engine/service/zv_service.h"

int main(int argc, char** argv) {
  // The objects of later features (sites, content proxies, cache, NAT, WAN getter, dynamic
  // DNS) are wired in here as their modules arrive; until then their places stay empty.
  return zv::ZvEngineMain(argc, argv);
}
