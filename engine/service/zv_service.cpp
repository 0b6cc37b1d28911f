#include "engine/service/zv_service.h"

#include "engine/admin/admin_server.h"
#include "engine/core/settings_file.h"
#include "engine/core/system_utils.h"
#include "engine/service/server_container.h"
#include "platform/os/system.h"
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
  FStartup = std::make_unique<EngineStartup>();
  // Everything the engine is, from its administration password and address to the list of its
  // sites, lives in ZV.ini: on its defaults instead the engine would be what nobody configured.
  // A ZV.ini cut short or emptied is no first start either: its sites would be gone at the
  // next save.
  if (const std::string why = SettingsFileLoadProblem("Default"); !why.empty()) {
    ShowErrorBox("The engine does not start: " + why, false);
    started = false;
    return;
  }
  FVocabulary = std::make_unique<QBTypeList>();  // becomes the global QBTypes
  CreateServerContainer(FParts);
  AdminServerInstance = new AdminServer(ServerContainer);
  if (FParts.AddAdminCommands) FParts.AddAdminCommands(*AdminServerInstance, *ServerContainer);
  ServerContainer->SetAdminRestartHandler([] {
    if (AdminServerInstance != nullptr) AdminServerInstance->Restart(true);
  });
  // The constructor has tried (and reported a failure) already.
  started = AdminServerInstance->HttpListening();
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
  FVocabulary.reset();
  FStartup.reset();
}

int ZvEngineMain(int argc, char** argv, EngineParts parts) {
  // Before anything opens files: the disk cache sizes its pool of open files from the limit.
  platform::RaiseOpenFileLimit();
  platform::TServiceApplication application(argc, argv);
  // Older Windows versions deferred the framework's initialisation to the service thread; the
  // version name here is never one of them, so initialisation happens now.
  const std::string version = GetWindowsVersionName();
  application.DelayInitialize = version == "Microsoft Windows 7/2008" ||
                                version == "Microsoft Windows Vista" ||
                                version == "Microsoft Windows Server 2003";
  if (!application.DelayInitialize || application.Installing()) application.Initialize();
  application.HelpText =
      "Without arguments: runs the ZvProxy engine in the foreground until SIGTERM, SIGINT or\n"
      "SIGHUP, which save the settings and stop it. It reports readiness to systemd when\n"
      "NOTIFY_SOCKET is set.\n"
      "INSTALL / UNINSTALL: write or remove the systemd unit ZvService.service (INSTALL from\n"
      "the installed program, e.g. /usr/local/sbin/zvengine after cmake --install).\n"
      "Environment: ZV_HOME is the program folder holding the settings (\"ZV.ini\"), logs and\n"
      "cache; without it, the folder of the zvengine executable.\n"
      "ZV_NDIS_SOCKET is the control socket of the packet redirector zvndis (NAT, port\n"
      "forwarding, SYN-flood protection, client blocks); without it, /run/zvndis.sock. The\n"
      "engine runs without those features when no redirector answers there.\n"
      "The administration server listens on 0.0.0.0:30033 (HTTP) until \"ZV.ini\" says\n"
      "otherwise; while no administration password is set it accepts commands from this\n"
      "machine only. A first start also opens the site \"Default\" on port 80 and the content\n"
      "proxy \"Default\" on 127.0.0.1:8080.\n"
      "The administrator's guide, with every command: docs/administration.md of the source.\n";
  // The packet redirector's socket admits its "EngineGroup": the service's dynamic user joins
  // the group "zvndis" when this machine has one.
  application.SupplementaryGroups = {"zvndis"};
  application.MissingGroupNote =
      "Note: there is no group \"zvndis\", so the service cannot open the packet redirector's "
      "socket (NAT and the driver's features). To give it access: groupadd --system zvndis, set "
      "EngineGroup=zvndis in the [Device] section of zvndis.ini, restart zvndis and INSTALL again.";
  TZvService service(std::move(parts));
  application.CreateForm(&service);
  return application.Run();
}

}  // namespace zv
