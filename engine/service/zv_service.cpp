#include "engine/service/zv_service.h"

#include "engine/admin/admin_server.h"
#include "engine/core/system_utils.h"
#include "engine/service/server_container.h"
#include "protocol/qb_type_list.h"

namespace zv {

TZvService::TZvService(EngineParts parts) : FParts(std::move(parts)) {
  Name = "ZvService";
  DisplayName = "Morvane Zv Proxy Server Engine";
  AllowPause = false;
  Interactive = true;
  LoadGroup = "MS Transactions";
  WaitHint = 120000;
  Dependencies = {"Tcpip"};
  OnStart = [this](platform::TService* sender, bool& started) { ServiceStart(sender, started); };
  OnStop = [this](platform::TService* sender, bool& stopped) { ServiceStop(sender, stopped); };
  OnShutdown = [this](platform::TService* sender) { ServiceShutdown(sender); };
}

void TZvService::ServiceStart(platform::TService*, bool& started) {
  new QBTypeList();  // becomes the global QBTypes; creates the settings-file lock
  CreateServerContainer(FParts);
  AdminServerInstance = new AdminServer(ServerContainer);
  if (FParts.AddAdminCommands) FParts.AddAdminCommands(*AdminServerInstance, *ServerContainer);
  ServerContainer->SetAdminRestartHandler([] {
    if (AdminServerInstance != nullptr) AdminServerInstance->Restart(true);
  });
  started = AdminServerInstance->StartHttpListener();
  if (started) ServerContainer->StartAll();
}

void TZvService::ServiceStop(platform::TService* sender, bool& stopped) {
  stopped = true;
  ServiceShutdown(sender);
}

void TZvService::ServiceShutdown(platform::TService*) {
  if (ServerContainer != nullptr) ServerContainer->StopAllAndSave();
  delete AdminServerInstance;
  AdminServerInstance = nullptr;
  DestroyServerContainer();
  delete QBTypes;
}

int ZvEngineMain(int argc, char** argv, EngineParts parts) {
  platform::TServiceApplication application(argc, argv);
  // Older Windows versions deferred the framework's initialisation to the service thread; the
  // version name here is never one of them, so initialisation happens now.
  const std::string version = GetWindowsVersionName();
  application.DelayInitialize = version == "Microsoft Windows 7/2008" ||
                                version == "Microsoft Windows Vista" ||
                                version == "Microsoft Windows Server 2003";
  if (!application.DelayInitialize || application.Installing()) application.Initialize();
  TZvService service(std::move(parts));
  application.CreateForm(&service);
  return application.Run();
}

}  // namespace zv
