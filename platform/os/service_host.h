// The service host: runs a service module in the foreground as systemd (or a terminal) starts
// it, and writes or removes its systemd unit for the "INSTALL" and "UNINSTALL" switches.
//
// Running: the start handler runs on the main thread, whose event loop then carries everything
// the start created. Started false: a clear message on standard error and exit code 1. Once
// started, READY=1 goes to $NOTIFY_SOCKET (when set). SIGTERM, SIGINT or SIGHUP (the terminal
// closed) run the stop handler on the same thread (one message of its loop), then the loop ends
// and Run returns 0. "--help" prints the usage and HelpText and returns 0. The signals
// are blocked in every thread and read through a signalfd, so no handler code runs in signal
// context; SIGPIPE is ignored (sockets report EPIPE instead).
//
// Threads: Run is called once, from the main thread, before any other thread exists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// The service module: its properties and its three handlers.
class TService {
 public:
  virtual ~TService() = default;

  std::string Name;         // the unit is Name + ".service"
  std::string DisplayName;  // the unit's Description
  bool AllowPause = false;
  bool Interactive = false;
  std::string LoadGroup;
  std::uint32_t WaitHint = 0;             // ms; the unit's start time-out
  std::vector<std::string> Dependencies;  // "Tcpip" maps to the network being up

  std::function<void(TService* sender, bool& started)> OnStart;
  std::function<void(TService* sender, bool& stopped)> OnStop;
  std::function<void(TService* sender)> OnShutdown;
};

class TServiceApplication {
 public:
  TServiceApplication(int argc, char** argv);

  // Kept for the start-up logic; initialisation has nothing to defer on Linux.
  bool DelayInitialize = false;
  void Initialize() { FInitialized = true; }
  bool Installing() const;  // "INSTALL" or "UNINSTALL" was given
  // The service module to run (not owned).
  void CreateForm(TService* service) { FService = service; }
  // Runs the service, the install switch or the help. Returns the process exit code: 0 on
  // success, 1 for a failed start, install or uninstall, 2 for an unknown argument (after a
  // usage line).
  int Run();
  // Printed by "--help" after the usage line: what the program does without arguments and
  // which environment it reads.
  std::string HelpText;
  // True when the service of that name runs now; UNINSTALL refuses to remove the unit of a
  // running service. The default asks systemctl (false when there is none).
  std::function<bool(const std::string& name)> ServiceRunning;

  // Where INSTALL writes and UNINSTALL removes the unit.
  std::string UnitFolder = "/etc/systemd/system";
  // The executable the unit starts; empty means this program.
  std::string ExecutablePath;
  // Groups the service's user joins (for sockets of other daemons); INSTALL writes those that
  // exist on this machine and prints MissingGroupNote for each one that does not.
  std::vector<std::string> SupplementaryGroups;
  std::string MissingGroupNote;

 private:
  enum class Mode { Run, Install, Uninstall, Usage, Help };
  int RunService();
  int Install();
  int Uninstall();

  Mode FMode = Mode::Run;
  std::string FProgram;
  std::string FBadArgument;
  TService* FService = nullptr;
  bool FInitialized = false;
};

// The systemd unit text for a service module: Type=notify, restart on failure, the wait hint
// as start time-out, an unprivileged dynamic user with CAP_NET_BIND_SERVICE only (and the
// supplementary groups given), the program folder in its state directory (ZV_HOME), and a
// sandbox in which it can write only there.
std::string SystemdUnitText(const TService& service, std::string_view executablePath,
                            const std::vector<std::string>& supplementaryGroups = {});

// Why the unit's service could not start `executablePath` (a relative path, a folder its
// sandbox hides, a folder on the way without search permission for others, a file others may
// not execute); empty when it can. INSTALL refuses such a path.
std::string ServiceUserCannotReach(const std::string& executablePath);
// Sends one state line ("READY=1", "STOPPING=1") to $NOTIFY_SOCKET as one datagram. False when
// the variable is unset or the send fails.
bool NotifyServiceManager(std::string_view state);

}  // namespace zv::platform
