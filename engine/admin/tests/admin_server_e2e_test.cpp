// The administration server end to end: the real listeners on the test thread's loop, real
// clients (curl, openssl s_client) in child processes. Loopback only, ports chosen at run time.
#include "engine/admin/admin_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/admin/admin_codec.h"
#include "engine/core/settings_file.h"
#include "platform/loop/event_loop.h"
#include "platform/os/local_addresses.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the clients
// inherit the test's environment.
extern char** environ;

namespace zv {
namespace {

namespace fs = std::filesystem;

// Posted without a window handle, which is how the loop in OnClientThread tells it from the
// messages of the listeners.
constexpr platform::UINT kClientDone = platform::WM_USER + 900;

// ExitCode stays -1 when the pipe or the process could not be made, or when a signal ended the
// process, so these cases cannot be mistaken for a client that returned 0.
struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
};

// Runs argv with stdin from a file (or /dev/null), collecting stdout; stderr is dropped.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinFile) {
  int out[2];
  // Close-on-exec, so a client started meanwhile from another thread does not hold this pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  // The actions run in the child in the order in which they are added. The copy that dup2 makes as
  // descriptor 1 does not inherit close-on-exec, so the client keeps its standard output while the
  // pipe's own descriptors are closed.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
  // returns. The list has to end with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up in PATH and returns an error number directly, with 0 for success.
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end has to be closed by now. While it was open, the read loop below would
  // not see the end of the output, even after the client had exited.
  ProcessResult result;
  if (spawned == 0) {
    // The output is drained before waiting for the exit. A client that filled the pipe would
    // otherwise block on writing while the parent blocked in waitpid.
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) result.Out.append(buffer, got);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  return result;
}

// A port that was free a moment ago (bound to port 0 and read back).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the braces, which makes the kernel pick a free one. getsockname then
  // writes the chosen number back into the same structure, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A blocking loopback connection to `port` whose reads give up after 20 s; -1 when refused.
int ConnectLoopback(int port) {
  // The connection counts as made once the kernel has queued it, before the server accepts it, so
  // this may also run on the thread that owns the loop. The caller closes the descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// Everything read until the peer closes; marked when the read failed instead.
std::string ReadToClose(int fd) {
  std::string all;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, got);
  // A result of 0 is an orderly close, while -1 is a time-out or a reset. The mark goes in front,
  // so a check for how the text begins fails in that case even if the expected answer had arrived.
  return got == 0 ? all : std::string("(no close) ") + all;
}

// The server lives on the test thread and makes progress only while that thread runs its event
// loop. A client that waits for an answer must therefore run through Client or OnClientThread, as
// a blocking call on the test thread would wait for a server that cannot run. The certificate is
// shared by the suite, while the home directory with its ZV.ini is made anew for each test.
class AdminServerE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process number in the name keeps test runs that overlap out of each other's directories.
    FCertDir = fs::temp_directory_path() / ("zv_admin_e2e_cert_" + std::to_string(::getpid()));
    fs::create_directories(FCertDir);
    // Made once for the suite, so that the tests do not each generate an RSA key. The option
    // -nodes leaves the key file without a passphrase.
    const ProcessResult made = RunProcess(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-keyout", (FCertDir / "admin.key").string(), "-out",
         (FCertDir / "admin.pem").string()},
        "");
    ASSERT_EQ(made.ExitCode, 0);
  }
  static void TearDownTestSuite() { fs::remove_all(FCertDir); }

  void SetUp() override {
    FHome = fs::temp_directory_path() /
            ("zv_admin_e2e_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run with the same process number would bring its old settings
    // along, so it is removed first.
    fs::remove_all(FHome);
    fs::create_directories(FHome);
    ::setenv("ZV_HOME", FHome.c_str(), 1);
    // A low iteration count keeps the key derivation behind each login cheap. The password storm
    // test writes the full count instead.
    WriteSettings(AdminPassword::MakeStored("pw", "e2e-test-salt-16", 1000));
  }

  // Replaces the whole file, so it has to run before the server is made. Port 0 lets the system
  // choose, and the tests ask the server for the number it got. An empty argument stands for no
  // password.
  void WriteSettings(const std::string& storedPassword) {
    std::ofstream ini(FHome / "ZV.ini", std::ios::binary);
    ini << "[AdminServer]\r\nIP=127.0.0.1\r\nPort=0\r\nSecurePort=0\r\nPassword="
        << storedPassword << "\r\nCertFile=" << (FCertDir / "admin.pem").string()
        << "\r\nPrivateKey=" << (FCertDir / "admin.key").string() << "\r\n";
  }

  void StartServer() {
    // Constructing the server is enough to open both listeners, so there is no separate start
    // call.
    FServer = std::make_unique<AdminServer>();
    ASSERT_TRUE(FServer->HttpListening());
    ASSERT_TRUE(FServer->HttpsListening());
  }

  void TearDown() override {
    // The server goes first, while its settings and files are still there.
    FServer.reset();
    fs::remove_all(FHome);
  }

  // Runs a client process while this thread's loop serves the listeners.
  ProcessResult Client(const std::vector<std::string>& argv, const std::string& stdinFile = "") {
    ProcessResult result;
    // Writing to a local variable from the other thread is sound because OnClientThread joins that
    // thread before it returns.
    OnClientThread([&] { result = RunProcess(argv, stdinFile); });
    return result;
  }

  // Runs work on another thread while this thread's loop serves the listeners.
  void OnClientThread(const std::function<void()>& work) {
    // Taken on the test thread and captured by reference, so the message posted from the other
    // thread reaches the loop that is waiting below.
    platform::EventLoop& loop = platform::EventLoop::Current();
    // The message is posted after the work has returned, also when a fatal check inside the work
    // returned early, so the loop below is not left waiting.
    std::thread runner([&] {
      work();
      loop.Post(platform::Message(0, kClientDone, 0, 0));
    });
    platform::Message msg;
    while (loop.GetMessage(msg)) {
      // Messages with a handle belong to the listeners and are dispatched. Among those without
      // one, the done message ends the loop and others are dropped.
      if (msg.hwnd != 0) {
        platform::EventLoop::DispatchMessage(msg);
      } else if (msg.message == kClientDone) {
        break;
      }
    }
    runner.join();
  }

  // Lets deferred work (a listener restart) run.
  void Settle() {
    platform::Message msg;
    // PeekMessage is used because GetMessage would wait when nothing is pending. A few rounds give
    // work that queues further work a chance to finish.
    for (int i = 0; i < 5; ++i) platform::EventLoop::Current().PeekMessage(msg);
  }

  std::string BodyFile(const std::string& name, const std::string& body) {
    const fs::path path = FHome / name;
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before a client is given its path. Binary mode keeps the bytes as they are, and a
    // second call with the same name replaces the file.
    std::ofstream(path, std::ios::binary) << body;
    return path.string();
  }

  // Data and password go in unescaped, so they have to be well-formed XML content already.
  static std::string Command(const std::string& type, const std::string& data = "",
                             const std::string& password = "pw") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><message><type>request</type>"
           "<adminlogindata><username>admin</username><password>" + password +
           "</password></adminlogindata><requestType>" + type + "</requestType><data>" + data +
           "</data></message>";
  }

  // POSTs a body with curl; the output is the status code, the content type and the body.
  ProcessResult Post(int port, const std::string& body) {
    // Each call writes the same file, so two of them must not overlap. After the reply body curl
    // appends a line such as "200 application/xml", which the tests look for with its leading line
    // break.
    const std::string file = BodyFile("body.xml", body);
    return Client({"curl", "-s", "--max-time", "20", "-H", "Content-Type: text/xml",
                   "--data-binary", "@" + file, "-w", "\n%{http_code} %{content_type}",
                   "http://127.0.0.1:" + std::to_string(port) + "/"});
  }

  static inline fs::path FCertDir;
  fs::path FHome;
  // The settings-file lock, as the engine's start-up makes it.
  struct SettingsFileGlobals {
    SettingsFileGlobals() { CreateSettingsFileGlobals(); }
    ~SettingsFileGlobals() { DestroySettingsFileGlobals(); }
  } FSettingsFile;
  // Members are destroyed in reverse order: the server, then the vocabulary, then the
  // settings-file lock. A new member that the server uses belongs above it.
  std::unique_ptr<QBTypeList> FVocabulary = std::make_unique<QBTypeList>();
  std::unique_ptr<AdminServer> FServer;
};

TEST_F(AdminServerE2ETest, CommandsOverHttp) {
  StartServer();
  const int port = FServer->HttpBoundPort();
  // A command that fails is still answered with HTTP status 200 and carries its error in the body,
  // as the wrong password case shows. INITIALIZE reports the configured port, which is 0 here, not
  // the one the system chose.
  const struct {
    const char* Name;
    std::string Body;
    std::vector<std::string> Expected;
  } Cases[] = {
      {"check connection", Command("CHECK_CONNECTION"),
       {"<responseType>CHECK_CONNECTION</responseType><data><result>true</result></data>",
        "\n200 application/xml"}},
      {"initialize", Command("INITIALIZE"),
       {"<responseType>INITIALIZE</responseType><data><rproxyServerNameList/>"
        "<cproxyServerNameList/><engineVersion>7.4.6R</engineVersion><adminServerIP>127.0.0.1"
        "</adminServerIP><adminServerPort>0</adminServerPort>"}},
      {"lower-case type", Command("check_connection"),
       {"<responseType>CHECK_CONNECTION</responseType>"}},
      {"wrong password", Command("CHECK_CONNECTION", "", "nope"),
       {"<responseType>ERROR</responseType><data><errorMessage>Authentication Error: wrong "
        "password!</errorMessage>",
        "\n200 application/xml"}},
      {"malformed xml", "<message><type>request</type><adminlogindata>",
       {"<errorMessage>Parse Error in XML Request</errorMessage>"}},
      {"unknown command", Command("NO_SUCH_COMMAND"),
       {"<errorMessage>Unsupported Command</errorMessage>"}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.Name);
    const ProcessResult result = Post(port, c.Body);
    EXPECT_EQ(result.ExitCode, 0);
    // Fragments are searched one by one, so a reply may contain more than a row lists.
    for (const auto& expected : c.Expected) {
      EXPECT_NE(result.Out.find(expected), std::string::npos) << result.Out;
    }
  }
}

TEST_F(AdminServerE2ETest, KeptAliveConnectionCarriesSeveralCommands) {
  StartServer();
  const std::string url = "http://127.0.0.1:" + std::to_string(FServer->HttpBoundPort()) + "/";
  const std::string file = BodyFile("check.xml", Command("CHECK_CONNECTION"));
  // The same address is given twice, which makes curl send both requests from one process. It
  // reports 1 new connection after the first reply and 0 after the second, so the second must have
  // gone over the connection already open.
  const ProcessResult result =
      Client({"curl", "-s", "--max-time", "20", "-H", "Connection: Keep-Alive", "--data-binary",
              "@" + file, "-w", "[connects %{num_connects}]", url, url});
  EXPECT_NE(result.Out.find("<result>true</result></data></message>[connects 1]"), std::string::npos)
      << result.Out;
  EXPECT_NE(result.Out.find("<result>true</result></data></message>[connects 0]"), std::string::npos)
      << result.Out;
}

TEST_F(AdminServerE2ETest, OnlyPostIsServedAndTheBodyIsLimited) {
  StartServer();
  const std::string url = "http://127.0.0.1:" + std::to_string(FServer->HttpBoundPort()) + "/";
  // A GET is refused here, and a HEAD (the option -I) below.
  EXPECT_EQ(Client({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", url})
                .Out,
            "403");
  EXPECT_EQ(Client({"curl", "-s", "--max-time", "20", "-I", "-o", "/dev/null", "-w",
                    "%{http_code}", url})
                .Out,
            "403");

  // At the limit the body is read (and, being no XML, answered as such); one byte more is
  // refused with 404 before the body is read.
  const std::string atLimit = BodyFile("limit.bin", std::string(kMaxAdminBodyBytes, 'x'));
  // One byte past the limit. The pair of files fixes that the limit itself is still allowed.
  const std::string overLimit = BodyFile("over.bin", std::string(kMaxAdminBodyBytes + 1, 'x'));
  const ProcessResult accepted =
      Client({"curl", "-s", "--max-time", "20", "--data-binary", "@" + atLimit, "-w",
              "\n%{http_code}", url});
  // Getting the parser's answer shows that the body was taken in and handed on, because a body
  // refused for its size would not reach the parser.
  EXPECT_NE(accepted.Out.find("Parse Error in XML Request"), std::string::npos);
  EXPECT_NE(accepted.Out.find("\n200"), std::string::npos);
  const ProcessResult refused =
      Client({"curl", "-s", "--max-time", "20", "--data-binary", "@" + overLimit, "-o",
              "/dev/null", "-w", "%{http_code}", url});
  EXPECT_EQ(refused.Out, "404");
  // An empty body is answered at once.
  const ProcessResult empty = Client({"curl", "-s", "--max-time", "10", "--data-binary", "",
                                      "-w", "\n%{http_code}", url});
  EXPECT_NE(empty.Out.find("Error While Reading from Request Stream"), std::string::npos)
      << empty.Out;
  // Still serving.
  EXPECT_NE(Post(FServer->HttpBoundPort(), Command("CHECK_CONNECTION")).Out.find("true"),
            std::string::npos);
}

TEST_F(AdminServerE2ETest, ClientsAboveTheLimitGetTheBusyAnswer) {
  StartServer();
  const int port = FServer->HttpBoundPort();
  std::string busy;
  OnClientThread([&] {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> held;
    // The loop runs to kAdminMaxClients inclusive and so opens one connection more than the limit.
    // None of them sends anything, which keeps the slots taken.
    for (int i = 0; i <= kAdminMaxClients; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      held.push_back(fd);
    }
    // Bounds the wait on the surplus connection, so a server that stays silent fails the checks
    // below and does not hang the test.
    timeval wait{10, 0};
    ::setsockopt(held.back(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[512];
    ssize_t got;
    while ((got = ::read(held.back(), buffer, sizeof buffer)) > 0) busy.append(buffer, got);
    // Closed only after the answer has been read, since closing one earlier could free a slot for
    // the last client.
    for (int fd : held) ::close(fd);
  });
  // The busy answer arrives although the client sent no request, so it is given on connecting.
  EXPECT_EQ(busy.rfind("HTTP/1.0 503 Service Unavailable", 0), 0u) << busy;
  EXPECT_NE(busy.find("Server overloaded. Retry later."), std::string::npos) << busy;
}

// A password storm from several loopback addresses (each guess costs a full key derivation)
// while the right password keeps coming from 127.0.0.1: every right request is answered, every
// wrong one refused. The service thread only queues derivations, so nothing waits for it.
TEST_F(AdminServerE2ETest, RightPasswordIsAnsweredDuringAPasswordStorm) {
  // Uses the full iteration count, so that each guess has its real cost. The settings written by
  // SetUp are replaced before the server reads them.
  WriteSettings(AdminPassword::MakeStored("pw", "storm-test-salt!", AdminPassword::kIterations));
  StartServer();
  const std::string url = "http://127.0.0.1:" + std::to_string(FServer->HttpBoundPort()) + "/";
  const std::string wrongFile = BodyFile("wrong.xml", Command("CHECK_CONNECTION", "", "guess"));
  const std::string rightFile = BodyFile("right.xml", Command("CHECK_CONNECTION", "", "pw"));
  constexpr int kGuessers = 6;
  constexpr int kGuessesEach = 7;
  constexpr int kRightRequests = 5;
  // Atomic because the guessing threads all add to it. The plain counter beside it is written by
  // the client thread alone and read after that thread has been joined.
  std::atomic<int> refused{0};
  int answered = 0;
  OnClientThread([&] {
    std::vector<std::thread> guessers;
    for (int g = 0; g < kGuessers; ++g) {
      // The number is captured by value because the loop variable changes while the threads start.
      guessers.emplace_back([&, g] {
        const std::string from = "127.0.0." + std::to_string(10 + g);
        for (int i = 0; i < kGuessesEach; ++i) {
          const ProcessResult r = RunProcess({"curl", "-s", "--max-time", "60", "--interface",
                                              from, "--data-binary", "@" + wrongFile, url},
                                             "");
          // Counts a guess only when the refusal itself came back. A time-out or a dropped
          // connection leaves the total short of 6 * 7 = 42.
          if (r.Out.find(std::string(kWrongPasswordText)) != std::string::npos) ++refused;
        }
      });
    }
    // Runs while the guessers are at work, and they are joined afterwards, so the right password
    // competes with their guesses.
    for (int i = 0; i < kRightRequests; ++i) {
      const ProcessResult r = RunProcess(
          {"curl", "-s", "--max-time", "60", "--data-binary", "@" + rightFile, url}, "");
      if (r.Out.find("<result>true</result>") != std::string::npos) ++answered;
    }
    for (std::thread& t : guessers) t.join();
  });
  EXPECT_EQ(answered, kRightRequests);
  EXPECT_EQ(refused.load(), kGuessers * kGuessesEach);
}

TEST_F(AdminServerE2ETest, EmptyPasswordIsAcceptedFromLoopbackOnly) {
  WriteSettings("");
  StartServer();
  const int port = FServer->HttpBoundPort();
  const ProcessResult result = Post(port, Command("CHECK_CONNECTION", "", ""));
  EXPECT_NE(result.Out.find("<result>true</result>"), std::string::npos) << result.Out;

  // The same request from another local address of this machine, still to the loopback
  // listener, is refused.
  std::vector<uint32_t> addresses;
  platform::GetIpAddrTable(addresses);
  // Stays empty when the machine has loopback addresses only. With several others the last one
  // listed is used.
  std::string other;
  for (uint32_t a : addresses) {
    in_addr in{};
    in.s_addr = a;
    // inet_ntoa returns a buffer that its next call overwrites, so the text is copied into a
    // string at once.
    const std::string text = inet_ntoa(in);
    if (!IsLoopbackAddress(text)) other = text;
  }
  // Skips just the second half of the test, as the loopback check above has already run.
  if (other.empty()) GTEST_SKIP() << "no non-loopback address to send from";
  const std::string file = BodyFile("empty.xml", Command("CHECK_CONNECTION", "", ""));
  const ProcessResult refused =
      Client({"curl", "-s", "--max-time", "20", "--interface", other, "--data-binary",
              "@" + file, "http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_NE(refused.Out.find(std::string(kLoopbackOnlyText)), std::string::npos)
      << other << ": " << refused.Out;
}

TEST_F(AdminServerE2ETest, ChangeAdminSettingsMovesTheListenerAfterTheReply) {
  StartServer();
  const int oldPort = FServer->HttpBoundPort();
  // Chosen by the test and not left at 0, so that the saved setting and the bound port can both be
  // compared with a known number.
  const int newPort = FreePort();
  const ProcessResult reply = Post(
      oldPort, Command("CHANGE_ADMIN_SETTINGS",
                       "<ip>127.0.0.1</ip><listeningPort>" + std::to_string(newPort) +
                           "</listeningPort><secureServerPort/><certFile>" +
                           (FCertDir / "admin.pem").string() + "</certFile><privateKey>" +
                           (FCertDir / "admin.key").string() +
                           "</privateKey><acceptedHosts>localhost</acceptedHosts>"));
  // The reply came back over the old listener.
  EXPECT_NE(reply.Out.find("<result>true</result>"), std::string::npos) << reply.Out;
  // The move is put off until the reply is out, so the loop has to run once more before the new
  // port can be expected.
  Settle();
  EXPECT_EQ(FServer->HttpBoundPort(), newPort);
  EXPECT_EQ(FServer->HttpPort(), std::to_string(newPort));
  EXPECT_NE(Post(newPort, Command("CHECK_CONNECTION")).Out.find("<result>true</result>"),
            std::string::npos);
  // curl prints 000 when it got no HTTP answer, which shows that the old port no longer serves.
  EXPECT_EQ(Client({"curl", "-s", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}",
                    "http://127.0.0.1:" + std::to_string(oldPort) + "/"})
                .Out,
            "000");
  // Saved with the restart.
  std::ifstream in(FHome / "ZV.ini", std::ios::binary);
  const std::string ini((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(ini.find("Port=" + std::to_string(newPort)), std::string::npos) << ini;
}

// A restart that leaves both listeners where they are (a certificate made and assigned, the
// same settings applied again) keeps their sockets: a client that connected just before, not yet
// accepted, is served instead of refused, and new TLS clients get the new certificate.
TEST_F(AdminServerE2ETest, RestartInPlaceServesClientsNotYetAccepted) {
  StartServer();
  const int httpPort = FServer->HttpBoundPort();
  const int httpsPort = FServer->HttpsBoundPort();
  const std::string body = Command("CHECK_CONNECTION");
  // "Connection: close" makes the server end the connection after its answer, which is what
  // ReadToClose waits for.
  const std::string request =
      "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // The kernel completes both connections; the loop has not accepted them when the restart runs.
  const int waiting = ConnectLoopback(httpPort);
  ASSERT_GE(waiting, 0);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the signal
  // SIGPIPE would end the whole test program.
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Sends nothing, so after being accepted it remains at the start of its handshake.
  const int waitingTls = ConnectLoopback(httpsPort);
  ASSERT_GE(waitingTls, 0);
  // Run directly and not through Client, because Client would run the loop and the two waiting
  // connections would be accepted before the restart.
  const ProcessResult made =
      RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days",
                  "1", "-subj", "/CN=renewed.test", "-keyout", (FHome / "renewed.key").string(),
                  "-out", (FHome / "renewed.pem").string()},
                 "");
  ASSERT_EQ(made.ExitCode, 0);
  // What CREATE_ADMIN_CERTIFICATE with assignment leaves for the restart.
  FServer->encryptionSettings.certFile = (FHome / "renewed.pem").string();
  FServer->encryptionSettings.privateKey = (FHome / "renewed.key").string();
  // The port already configured is handed back, so the restart finds nothing to move.
  FServer->pendingSecurePort = FServer->HttpsPort();
  FServer->Restart(false);
  // Port 0 is configured, so a socket bound anew would be expected to get another number. Equal
  // numbers mean that the old sockets were kept.
  EXPECT_EQ(FServer->HttpBoundPort(), httpPort);
  EXPECT_EQ(FServer->HttpsBoundPort(), httpsPort);

  std::string answer;
  // The loop runs again here for the first time since the client connected, so this is where the
  // waiting request is accepted and answered.
  OnClientThread([&] { answer = ReadToClose(waiting); });
  ::close(waiting);
  EXPECT_NE(answer.find("<result>true</result>"), std::string::npos) << answer;
  // The empty input ends s_client after the handshake, and the second openssl prints the subject
  // of the certificate that the server presented.
  const ProcessResult shown =
      Client({"sh", "-c",
              "openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                  " </dev/null 2>/dev/null | openssl x509 -noout -subject"});
  EXPECT_NE(shown.Out.find("CN = renewed.test"), std::string::npos) << shown.Out;
  // The waiting TLS client was accepted and waits for its handshake, not reset.
  char byte;
  errno = 0;
  // Without waiting, an open connection with nothing to read gives -1 and EAGAIN. A closed one
  // would give 0, and one that was reset another error.
  EXPECT_EQ(::recv(waitingTls, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
  ::close(waitingTls);
}

TEST_F(AdminServerE2ETest, NoHttpsListenerWithoutAWorkingCertificate) {
  {
    // The inner block closes the stream, so the file is complete before the server reads it. The
    // certificate exists but its key file does not.
    std::ofstream ini(FHome / "ZV.ini", std::ios::binary);
    ini << "[AdminServer]\r\nIP=127.0.0.1\r\nPort=0\r\nSecurePort=0\r\nCertFile="
        << (FCertDir / "admin.pem").string() << "\r\nPrivateKey="
        << (FHome / "missing.key").string() << "\r\n";
  }
  // StartServer is not used here because it insists on the HTTPS listener.
  FServer = std::make_unique<AdminServer>();
  EXPECT_TRUE(FServer->HttpListening());
  EXPECT_FALSE(FServer->HttpsListening());
  // Asked to start while it is already listening, the HTTP side reports success.
  EXPECT_TRUE(FServer->StartHttpListener());
}

TEST_F(AdminServerE2ETest, CommandsOverHttps) {
  StartServer();
  const std::string body = Command("CHECK_CONNECTION");
  const std::string request = "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                              "Content-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string requestFile = BodyFile("https-request.txt", request);
  const std::string target = "127.0.0.1:" + std::to_string(FServer->HttpsBoundPort());
  // The option -ign_eof keeps s_client reading after its input file has ended, since it could
  // otherwise leave before the reply arrives. The server's close ends the exchange, and the
  // timeout command limits the wait if that does not happen.
  const ProcessResult tls = Client(
      {"timeout", "20", "openssl", "s_client", "-connect", target, "-servername", "localhost", "-quiet",
       "-ign_eof"},
      requestFile);
  EXPECT_NE(tls.Out.find("200 OK"), std::string::npos) << tls.Out;
  EXPECT_NE(tls.Out.find("<responseType>CHECK_CONNECTION</responseType><data><result>true"),
            std::string::npos)
      << tls.Out;
  // Below the TLS 1.2 floor no handshake completes.
  const ProcessResult old = Client(
      {"timeout", "20", "openssl", "s_client", "-connect", target, "-tls1_1", "-cipher",
       "DEFAULT@SECLEVEL=0"},
      requestFile);
  // The cipher option lowers the client's own security level, so that it is willing to offer TLS
  // 1.1 and the refusal is left to the server.
  EXPECT_NE(old.ExitCode, 0);
  EXPECT_EQ(old.Out.find("<responseType>"), std::string::npos);
}

TEST_F(AdminServerE2ETest, HalfRequestsTimeOutAndFreeTheirSlots) {
  // The engine's listeners with the owner's time-outs shortened for the test.
  THttpTimeouts defaults{0, 0, 0};
  // The server calls this function for its listeners, so the time-outs can be changed before a
  // listener is used. The engine's own values are copied out first, to be checked below.
  FServer = std::make_unique<AdminServer>(nullptr, true, [&defaults](AdminServer& owner, bool secure) {
    std::unique_ptr<AdminListener> listener = MakeAdminHttpListener(owner, secure);
    defaults = listener->Timeouts;
    listener->Timeouts.HeaderMs = 500;
    listener->Timeouts.BodyMs = 500;
    listener->Timeouts.IdleMs = 500;
    return listener;
  });
  ASSERT_TRUE(FServer->HttpListening());
  // The normal limits are 10 seconds for the head of a request and 30 seconds each for its body
  // and for an idle connection.
  EXPECT_EQ(defaults.HeaderMs, 10000u);
  EXPECT_EQ(defaults.BodyMs, 30000u);
  EXPECT_EQ(defaults.IdleMs, 30000u);
  const int port = FServer->HttpBoundPort();
  const std::string file = BodyFile("check.xml", Command("CHECK_CONNECTION"));
  std::string busy;
  int closed = 0;
  ProcessResult answered;
  OnClientThread([&] {
    const auto connectTo = [port] {
      const int fd = ConnectLoopback(port);
      EXPECT_GE(fd, 0);
      return fd;
    };
    const auto readToClose = ReadToClose;
    // Every slot held by a client that sent half a request (half a line, a head without its
    // end, a body shorter than its length).
    const char* halves[] = {"POST / HTTP/1.1\r\nContent-Le", "POST / HT",
                            "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n<?xml"};
    std::vector<int> held;
    // Opens exactly as many connections as there are slots and deals the three halves out in turn.
    // The first two stop inside the head. The third has a whole head that promises 100 bytes and
    // sends 5 of them, so the server waits for the body.
    for (int i = 0; i < kAdminMaxClients; ++i) {
      held.push_back(connectTo());
      const char* half = halves[i % 3];
      ::send(held.back(), half, std::strlen(half), MSG_NOSIGNAL);
    }
    // Has to come right after the loop, before the shortened time-outs begin to free slots.
    const int extra = connectTo();
    busy = readToClose(extra);
    ::close(extra);
    // Each is answered "408 Request Timeout" and closed once its time-out has passed.
    for (int fd : held) {
      // Requires both the answer and an orderly close: ReadToClose puts its mark in front when the
      // read failed, and the text then no longer begins with the status line.
      if (readToClose(fd).rfind("HTTP/1.1 408 Request Timeout\r\n", 0) == 0) ++closed;
      ::close(fd);
    }
    // An ordinary command served after the time-outs shows that the slots can be used again.
    answered = RunProcess({"curl", "-s", "--max-time", "20", "--data-binary", "@" + file,
                           "http://127.0.0.1:" + std::to_string(port) + "/"},
                          "");
  });
  EXPECT_EQ(busy.rfind("HTTP/1.0 503 Service Unavailable", 0), 0u) << busy;
  EXPECT_EQ(closed, kAdminMaxClients);
  EXPECT_NE(answered.Out.find("<result>true</result>"), std::string::npos) << answered.Out;
}

}  // namespace
}  // namespace zv
