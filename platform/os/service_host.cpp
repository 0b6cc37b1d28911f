/*
 * Runs the program as a systemd service, or installs and removes its unit file, as the command
 * line asks. The constructor only picks the mode; Run carries it out and returns the process exit
 * status. In service mode a stop signal travels from a signalfd through SignalReader to a thread
 * message, and the message loop then runs the stop handler on the main thread. The unit text and
 * the running code depend on each other: Type=notify needs the READY=1 that RunService sends, and
 * ZV_HOME is what GetProgramFolder reads.
 */
#include "platform/os/service_host.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/loop/event_loop.h"
#include "platform/os/files.h"
#include "platform/vcl/sys_utils.h"

namespace zv::platform {

namespace {

// Thread message the signal reader posts to the main loop: run the stop handler there.
constexpr UINT kStopServiceMessage = WM_USER + 1;

class SignalReader : public IoHandler {
 public:
  explicit SignalReader(int fd) : FFd(fd) {}
  void HandleIo(std::uint32_t) override {
    signalfd_siginfo info{};
    // Reads until the descriptor is empty, which works only because it is non-blocking.
    while (::read(FFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // Later signals are still read but post nothing, so a second SIGTERM during the stop does
      // not run the stop handler again.
      if (!FStopPosted) {
        FStopPosted = true;
        PostThreadMessage(GetCurrentThreadId(), kStopServiceMessage, 0, 0);
      }
    }
  }

 private:
  int FFd;
  bool FStopPosted = false;
};

// "INSTALL", "/INSTALL", "-INSTALL" or "--install", in any letter case.
bool IsSwitch(std::string_view argument, std::string_view name) {
  while (!argument.empty() && (argument.front() == '-' || argument.front() == '/')) argument.remove_prefix(1);
  return SameText(argument, name);
}

// systemd resolves "%" specifiers in ExecStart= before it splits the words: "%%" is a literal "%".
std::string QuoteForUnit(const std::string& path) {
  // "%" is doubled whether or not quotes are needed, and quoting then works on the doubled text:
  // /opt/5% x/zv becomes "/opt/5%% x/zv" in quotes.
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  if (path.find_first_of(" \t\"\\") == std::string::npos) return escaped;
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

TServiceApplication::TServiceApplication(int argc, char** argv) {
  // A program can be executed with an empty argument list, so argv[0] is not taken for granted.
  FProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "zvengine";
  if (argc < 2) return;
  // The switches count only as the sole argument; INSTALL followed by another word ends in the
  // usage message.
  if (argc == 2 && IsSwitch(argv[1], "INSTALL")) {
    FMode = Mode::Install;
  } else if (argc == 2 && IsSwitch(argv[1], "UNINSTALL")) {
    FMode = Mode::Uninstall;
  } else if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    FMode = Mode::Help;
  } else {
    FMode = Mode::Usage;
    FBadArgument = argv[1];
  }
}

bool TServiceApplication::Installing() const {
  // True for UNINSTALL as well: both change the unit file and do not run the service.
  return FMode == Mode::Install || FMode == Mode::Uninstall;
}

int TServiceApplication::Run() {
  switch (FMode) {
    case Mode::Install:
      return Install();
    case Mode::Uninstall:
      return Uninstall();
    case Mode::Usage:
      std::fprintf(stderr, "usage: %s [INSTALL | UNINSTALL | --help] (unknown argument \"%s\")\n",
                   FProgram.c_str(), FBadArgument.c_str());
      // Status 2 marks a wrong command line, apart from the 1 that failed operations return.
      return 2;
    case Mode::Help:
      std::printf("usage: %s [INSTALL | UNINSTALL | --help]\n%s", FProgram.c_str(), HelpText.c_str());
      if (!HelpText.empty() && HelpText.back() != '\n') std::printf("\n");
      return 0;
    case Mode::Run:
      break;
  }
  return RunService();
}

int TServiceApplication::RunService() {
  if (FService == nullptr) return 1;
  // Block the stop signals before any thread exists, so every thread inherits the mask and the
  // signals are only ever read from the signalfd on this thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // A signalfd receives only signals that are blocked; unblocked, SIGTERM would end the process
  // before the stop handler could run. One that arrives while OnStart works stays pending until
  // the loop reads it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "%s: cannot watch for stop signals: %s\n", FService->Name.c_str(), std::strerror(errno));
    return 1;
  }
  EventLoop& loop = EventLoop::Current();
  SignalReader reader(signalFd);
  // The loop is given a pointer to a local object, so both ways out below call RemoveFd before
  // `reader` goes out of scope.
  loop.AddFd(signalFd, &reader, EPOLLIN);

  // The handler has to set this to true; a service without OnStart therefore counts as not
  // started.
  bool started = false;
  if (FService->OnStart) FService->OnStart(FService, started);
  if (!started) {
    loop.RemoveFd(signalFd);
    ::close(signalFd);
    std::fprintf(stderr, "%s: the service could not start; see the messages above.\n", FService->Name.c_str());
    return 1;
  }
  // systemd holds the start job open until this message, so units ordered after this one wait for
  // OnStart to succeed.
  NotifyServiceManager("READY=1");

  loop.RunMessageLoop([this](Message& msg) {
    if (msg.message != kStopServiceMessage) return;
    // Sent before OnStop, so that systemd knows of the shutdown while the handler is still
    // working.
    NotifyServiceManager("STOPPING=1");
    bool stopped = false;
    if (FService->OnStop) FService->OnStop(FService, stopped);
    // Posted only after OnStop has returned, so the loop is not told to end while the handler
    // runs.
    PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
  });
  loop.RemoveFd(signalFd);
  ::close(signalFd);
  return 0;
}

std::string SystemdUnitText(const TService& service, std::string_view executablePath,
                            const std::vector<std::string>& supplementaryGroups) {
  // The same list serves two keys: Wants= pulls the units in, After= only orders the start.
  // Dependencies "Tcpip" and "foo" give "network-online.target foo.service".
  std::string after = "network-online.target";
  for (const std::string& dependency : service.Dependencies) {
    if (SameText(dependency, "Tcpip")) continue;  // the network, already required above
    after += " " + dependency + ".service";
  }
  // WaitHint is in milliseconds and is rounded up, so the limit is not shorter than asked: 2500
  // gives 3499 / 1000 = 3 seconds, 3000 gives 3.
  const std::uint32_t timeoutSeconds = (service.WaitHint + 999) / 1000;
  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + service.DisplayName + "\n";
  unit += "Wants=" + after + "\n";
  unit += "After=" + after + "\n";
  unit += "\n[Service]\n";
  unit += "Type=notify\n";
  unit += "ExecStart=" + QuoteForUnit(std::string(executablePath)) + "\n";
  // The program folder (settings, logs, cache) is the service's own state directory.
  unit += "Environment=ZV_HOME=/var/lib/" + service.Name + "\n";
  // systemd creates /var/lib/<name> for this key and gives it to the service's user. The name has
  // to match the ZV_HOME line above, or the program would look for its files in a folder it may
  // not write.
  unit += "StateDirectory=" + service.Name + "\n";
  unit += "StateDirectoryMode=0700\n";
  // The service runs under a user that exists only while it runs, neither owner nor group of the
  // program file; ServiceUserCannotReach tests the permissions for others for that reason.
  unit += "DynamicUser=yes\n";
  if (!supplementaryGroups.empty()) {
    unit += "SupplementaryGroups=";
    for (size_t i = 0; i < supplementaryGroups.size(); ++i)
      unit += (i > 0 ? " " : "") + supplementaryGroups[i];
    unit += "\n";
  }
  // An ordinary user may not bind ports below 1024 by default; the ambient capability grants just
  // that, and the bounding set keeps the process from gaining others.
  unit += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  unit += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  unit += "NoNewPrivileges=yes\n";
  // RunService returns 0 after a requested stop and 1 when the start fails, so only the latter
  // leads to a restart.
  unit += "Restart=on-failure\n";
  unit += "TimeoutStartSec=" + std::to_string(timeoutSeconds) + "\n";
  // The sandbox: the file system is read-only but for the state directory (the program folder)
  // and a private /tmp; homes, devices, kernel settings and other users' processes are out of
  // sight. Sockets: IP, local ones (the packet redirector's) and netlink (local addresses).
  unit += "UMask=0077\n";
  unit += "ProtectSystem=strict\n";
  unit += "ProtectHome=yes\n";
  unit += "PrivateTmp=yes\n";
  unit += "PrivateDevices=yes\n";
  unit += "PrivateMounts=yes\n";
  unit += "ProtectHostname=yes\n";
  unit += "ProtectClock=yes\n";
  unit += "ProtectKernelTunables=yes\n";
  unit += "ProtectKernelModules=yes\n";
  unit += "ProtectKernelLogs=yes\n";
  unit += "ProtectControlGroups=yes\n";
  unit += "ProtectProc=invisible\n";
  unit += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  unit += "RestrictNamespaces=yes\n";
  unit += "RestrictRealtime=yes\n";
  unit += "RestrictSUIDSGID=yes\n";
  unit += "LockPersonality=yes\n";
  unit += "RemoveIPC=yes\n";
  unit += "KeyringMode=private\n";
  unit += "DevicePolicy=closed\n";
  unit += "SystemCallArchitectures=native\n";
  // The first filter line makes the list an allow-list; the next one, with "~", takes groups out
  // of it again. Their order matters, because the first line decides how the list is read.
  unit += "SystemCallFilter=@system-service\n";
  unit += "SystemCallFilter=~@privileged @resources\n";
  // A refused call fails with EPERM, which the program can handle; without this key the process
  // would be killed.
  unit += "SystemCallErrorNumber=EPERM\n";
  unit += "\n[Install]\n";
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

int TServiceApplication::Install() {
  if (FService == nullptr) return 1;
  // A set ExecutablePath takes precedence over the running program's own path, and the same value
  // is both checked and written into the unit.
  const std::string executable = ExecutablePath.empty() ? GetExecutablePath() : ExecutablePath;
  const std::string path = JoinFilePath(UnitFolder, FService->Name + ".service");
  // A unit whose program the service cannot start would only fail at the next boot.
  const std::string unreachable = ServiceUserCannotReach(executable);
  if (!unreachable.empty()) {
    std::fprintf(stderr,
                 "%s: not installed: the service cannot start %s: %s. Install the program "
                 "(cmake --install puts it in /usr/local/sbin) and run INSTALL from there.\n",
                 FService->Name.c_str(), executable.c_str(), unreachable.c_str());
    return 1;
  }
  std::vector<std::string> groups;
  for (const std::string& group : SupplementaryGroups) {
    // systemd refuses to start a unit that names an unknown group, so a missing one is left out
    // and the installation goes on.
    if (::getgrnam(group.c_str()) != nullptr) {
      groups.push_back(group);
    } else if (!MissingGroupNote.empty()) {
      std::printf("%s\n", MissingGroupNote.c_str());
    }
  }
  // The mode is given because the default of 0600 would keep other users from reading the unit.
  if (!WriteFileAtomic(path, SystemdUnitText(*FService, executable, groups), 0644)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", FService->Name.c_str(), path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("Installed %s. Enable it with: systemctl daemon-reload && systemctl enable --now %s\n",
              path.c_str(), FService->Name.c_str());
  return 0;
}

std::string ServiceUserCannotReach(const std::string& executablePath) {
  // Returns the reason as text, or "" when nothing stands in the way. systemd wants an absolute
  // program path in the unit.
  if (executablePath.empty() || executablePath.front() != '/') return "the path is not absolute";
  // The unit gives the service a private /tmp and /var/tmp and hides the homes.
  for (const char* hidden : {"/tmp/", "/var/tmp/", "/home/", "/root/", "/run/user/"}) {
    // rfind with position 0 tests only the beginning. The closing slash in each name keeps a
    // folder such as /home2 from matching /home/.
    if (executablePath.rfind(hidden, 0) == 0)
      return std::string("the service does not see ") + hidden + " (its sandbox hides it)";
  }
  struct stat st{};
  if (::stat(executablePath.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "it is not a file";
  if ((st.st_mode & S_IXOTH) == 0) return "the file may not be run by other users";
  // Checks each parent folder below the root: for /usr/local/sbin/zv these are /usr, /usr/local
  // and /usr/local/sbin. One closed folder is enough to block the start.
  for (size_t slash = executablePath.find('/', 1); slash != std::string::npos;
       slash = executablePath.find('/', slash + 1)) {
    const std::string folder = executablePath.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0) return std::string(std::strerror(errno));
    // On a folder the execute bit is the right to pass through it; the right to list it is not
    // needed.
    if ((st.st_mode & S_IXOTH) == 0) return "other users may not enter " + folder;
  }
  return "";
}

namespace {

// Asks systemctl whether the unit is active; false when systemctl is missing or says no.
bool SystemctlSaysActive(const std::string& name) {
  // The pointers in argv refer to these strings, so args has to stay unchanged until the spawn. No
  // shell is involved, so the service name is passed as one word.
  std::vector<std::string> args = {"systemctl", "is-active", "--quiet", name + ".service"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards both outputs, so that systemctl's own messages do not mix with those of UNINSTALL;
  // only the exit status counts.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without systemctl the unit counts as not running, so UNINSTALL can still remove the file.
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit status exists only after a normal exit; a systemctl ended by a signal counts as "not
  // active".
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int TServiceApplication::Uninstall() {
  if (FService == nullptr) return 1;
  const std::string path = JoinFilePath(UnitFolder, FService->Name + ".service");
  // A running service would go on without a unit that could stop it.
  const bool running = ServiceRunning ? ServiceRunning(FService->Name) : SystemctlSaysActive(FService->Name);
  if (running) {
    std::fprintf(stderr, "%s runs: stop it first (systemctl disable --now %s), then UNINSTALL again.\n",
                 FService->Name.c_str(), FService->Name.c_str());
    return 1;
  }
  // A unit file that does not exist is a failure too, so a second UNINSTALL returns 1.
  if (!DeleteFile(path)) {
    std::fprintf(stderr, "%s: cannot remove %s: %s\n", FService->Name.c_str(), path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("Removed %s. Finish with: systemctl daemon-reload\n", path.c_str());
  return 0;
}

bool NotifyServiceManager(std::string_view state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  // The variable is absent when the program is started from a terminal. RunService ignores the
  // result, so it runs there just the same.
  if (socketPath == nullptr || socketPath[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(socketPath);
  // Linux has 108 bytes for the path, so at most 107 pass and the zeroed structure still ends in a
  // NUL.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath, length);
  // "@name" is a socket in the abstract namespace: its first byte is NUL.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  // In an abstract name every byte within the length counts, trailing zeros included, so the whole
  // structure's size would address another socket. For "@abc" the length is that of the family
  // field plus 4.
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace zv::platform
