// zvengine: the ZvProxy engine. Runs in the foreground as its service manager starts it;
// "INSTALL" / "UNINSTALL" write or remove its systemd unit.
#include "engine/service/engine_parts_factory.h"
#include "engine/service/zv_service.h"

int main(int argc, char** argv) {
  // The objects of the features built so far (engine_parts_factory.cpp); the places of the
  // later ones (content proxies, cache, NAT, WAN getter, dynamic DNS) stay empty.
  return zv::ZvEngineMain(argc, argv, zv::MakeEngineParts());
}
