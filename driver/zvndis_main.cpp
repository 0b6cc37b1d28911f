// zvndis: the packet redirector daemon. Reads its ini file, places the driver between the
// protocols and adapters of its back end, and serves the device commands on its control socket
// until SIGTERM, SIGINT or SIGHUP.
//
// zvndis.ini:
//   [Parameters] MTUDecrement, StartupMode  (the driver's start-up parameters)
//   [Device]     SocketPath (default "/run/zvndis.sock"), EngineUser, EngineGroup,
//                StateFolder (default "/run/zvndis": what binding changed on each interface, so
//                the next start or `zvndisctl restore` gives it back after a kill),
//                Adapters: the interfaces to protect, separated by commas. Each is bound through
//                a TAP device "zv<name>" that the host stack sees in its place, with the
//                interface's addresses and routes. Without any, the daemon runs on the in-memory
//                back end, which has no adapters.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/device_channel.h"
#include "driver/driver_stages.h"
#include "driver/nat_engine.h"
#include "driver/zvndis.h"
#include "platform/ndis/interface_config.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/tap_backend.h"
#include "platform/vcl/ini_read_problems.h"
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

// What the ini holds that is not read as written, one line each on stderr, so a typo does not
// leave a setting silently at its default.
void ReportUnreadableValue(const std::string& file, int line, std::string_view section,
                           std::string_view key, std::string_view value,
                           const std::string& usedInstead) {
  std::fprintf(stderr,
               "zvndis: %s:%d: [%.*s] %.*s=%.*s cannot be read as a number: %s is used instead\n",
               file.c_str(), line, static_cast<int>(section.size()), section.data(),
               static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
               value.data(), usedInstead.c_str());
}

void ReportReadProblems(const std::string& iniFile) {
  std::ifstream in(iniFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const zv::platform::IniReadProblem& problem : zv::platform::IniReadProblems(text))
    std::fprintf(stderr, "zvndis: %s:%d: \"%s\" %s\n", iniFile.c_str(), problem.Line,
                 problem.Text.c_str(), problem.Outcome.c_str());
}

constexpr const char* kUsage =
    "usage: zvndis [INI-FILE]\n"
    "  Runs the packet redirector in the foreground until SIGTERM, SIGINT or SIGHUP.\n"
    "  INI-FILE defaults to $ZV_HOME/zvndis.ini, else zvndis.ini beside the program:\n"
    "    [Device]     Adapters=eth1,eth2   interfaces to protect; each one's addresses and\n"
    "                                      routes move to the TAP \"zv<name>\" while bound\n"
    "                 SocketPath=/run/zvndis.sock, EngineUser=, EngineGroup=,\n"
    "                 StateFolder=/run/zvndis  (zvndisctl restore gives interfaces back after\n"
    "                                          a kill)\n"
    "    [Parameters] MTUDecrement=0, StartupMode=0\n"
    "  Needs root (CAP_NET_ADMIN, CAP_NET_RAW) for the TAP devices and packet sockets.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace zv;
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (argc > 1 && argv[1][0] == '-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string iniFile = argc > 1 ? argv[1] : DefaultIniFile();
  // A file named on the command line must be there; the default one may be missing.
  if (argc > 1 && access(iniFile.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "zvndis: %s: %s\n", iniFile.c_str(), std::strerror(errno));
    return 1;
  }
  platform::SetIniValueProblemReporter(ReportUnreadableValue);
  ReportReadProblems(iniFile);
  driver::DeviceServerOptions options;
  std::string engineUser, engineGroup;
  std::vector<std::string> adapters;
  std::string stateFolder;
  try {
    const platform::TMemIniFile ini(iniFile);
    options.SocketPath = ini.ReadString("Device", "SocketPath", "/run/zvndis.sock");
    engineUser = ini.ReadString("Device", "EngineUser", "");
    engineGroup = ini.ReadString("Device", "EngineGroup", "");
    adapters = SplitNames(ini.ReadString("Device", "Adapters", ""));
    stateFolder = ini.ReadString("Device", "StateFolder", platform::ndis::kDefaultStateFolder);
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

  // A second start leaves the running daemon's interfaces and state files alone.
  if (driver::DeviceServer::Served(options.SocketPath)) {
    std::fprintf(stderr, "zvndis: another zvndis serves %s\n", options.SocketPath.c_str());
    return 1;
  }

  // Signals are taken by sigwait below, so every thread started from here blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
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
    backend.emplace(layer, adapters, stateFolder);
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
