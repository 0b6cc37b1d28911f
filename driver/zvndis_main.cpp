// zvndis: the packet redirector daemon. Reads its ini file, places the driver between the
// protocols and adapters of its back end, and serves the device commands on its control socket
// until SIGTERM or SIGINT.
//
// zvndis.ini:
//   [Parameters] MTUDecrement, StartupMode  (the driver's start-up parameters)
//   [Device]     SocketPath (default "/run/zvndis.sock"), EngineUser, EngineGroup,
//                Adapters: the interfaces to protect, separated by commas. Each is bound through
//                a TAP device "zv<name>" that the host stack sees in its place. Without any,
//                the daemon runs on the in-memory back end, which has no adapters.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/device_channel.h"
#include "driver/driver_stages.h"
#include "driver/nat_engine.h"
#include "driver/zvndis.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/tap_backend.h"
#include "platform/vcl/mem_ini_file.h"

namespace {

std::string DefaultIniFile() {
  if (const char* home = std::getenv("ZV_HOME"); home && *home)
    return std::string(home) + "/zvndis.ini";
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "zvndis.ini";
  std::string exe(path, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1) + "zvndis.ini";
}

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::stringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    const size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    names.push_back(name.substr(first, name.find_last_not_of(" \t") - first + 1));
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zv;
  const std::string iniFile = argc > 1 ? argv[1] : DefaultIniFile();
  driver::DeviceServerOptions options;
  std::string engineUser, engineGroup;
  std::vector<std::string> adapters;
  try {
    const platform::TMemIniFile ini(iniFile);
    options.SocketPath = ini.ReadString("Device", "SocketPath", "/run/zvndis.sock");
    engineUser = ini.ReadString("Device", "EngineUser", "");
    engineGroup = ini.ReadString("Device", "EngineGroup", "");
    adapters = SplitNames(ini.ReadString("Device", "Adapters", ""));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zvndis: %s: %s\n", iniFile.c_str(), e.what());
    return 1;
  }
  if (!engineUser.empty()) {
    const passwd* user = getpwnam(engineUser.c_str());
    if (!user) {
      std::fprintf(stderr, "zvndis: unknown engine user \"%s\"\n", engineUser.c_str());
      return 1;
    }
    options.EngineUid = user->pw_uid;
  }
  if (!engineGroup.empty()) {
    const group* g = getgrnam(engineGroup.c_str());
    if (!g) {
      std::fprintf(stderr, "zvndis: unknown engine group \"%s\"\n", engineGroup.c_str());
      return 1;
    }
    options.EngineGid = g->gr_gid;
  }

  // Signals are taken by sigwait below, so every thread started from here blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  platform::ndis::NdisLayer layer;
  // The stages outlive the driver and its timer. NAT runs first in each chain and its FTP data
  // connections become port-forwarding sessions, whose expiry hands the public port back.
  driver::NatStages nat;
  driver::DriverStages stages(&nat);
  driver::ZvNdis redirector(layer, driver::ReadDriverParameters(iniFile), &stages);
  stages.Attach(redirector);
  driver::NatEngine& natEngine = nat.Start(redirector);
  natEngine.SetFtpDataForwarding(&stages);
  stages.SetFtpPortRelease([&natEngine](uint16_t port) { natEngine.ReleaseFtpDataPort(port); });
  // In place before any protocol registers, so every open of the back end is caught.
  redirector.Start();
  std::string error;
  std::optional<platform::ndis::TapBackend> backend;
  if (!adapters.empty()) {
    backend.emplace(layer, adapters);
    if (!backend->Start(error)) {
      std::fprintf(stderr, "zvndis: %s\n", error.c_str());
      return 1;
    }
  }
  driver::DeviceServer server(redirector, options);
  if (!server.Start(error)) {
    std::fprintf(stderr, "zvndis: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "zvndis: serving %s\n", options.SocketPath.c_str());
  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  // The interfaces are given back before the driver goes.
  if (backend) backend->Stop();
  return 0;
}
