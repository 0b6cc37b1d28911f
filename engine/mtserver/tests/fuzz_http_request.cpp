// Feeds arbitrary bytes to the request cycle of a real connection over a loopback TCP socket:
// the line reader, request and header parsing, framing checks, authentication, path mapping
// and the default answers (documents, ranges, listings) all run on the input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/mtserver/http_server.h"

namespace {

class TFuzzConnection : public zv::THttpMTConnection {
 public:
  // Checks the client's credentials against a fixed password; the && skips the password check when
  // reading the parameters fails, which leaves FAuthenticated false.
  void TriggerBeforeProcessRequest() override {
    if (FAuthType == zv::TAuthType::atBasic) {
      FAuthenticated = AuthBasicGetParams() && AuthBasicCheckPassword("secret");
    } else if (FAuthType == zv::TAuthType::atDigest) {
      FAuthenticated = AuthDigestGetParams() && AuthDigestCheckPassword("secret");
    } else {
      FAuthenticated = true;
    }
  }
};

// Server, document tree and listening socket, built once and shared by the inputs of a process;
// AuthType is set anew for each input.
struct Fixture {
  int Listener = -1;
  sockaddr_in Address{};
  std::string Root;
  zv::THttpMTServer Server;

  Fixture() {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv_fuzz_http_XXXXXX";
    Root = ::mkdtemp(tmpl);
    std::ofstream(Root + "/a.txt") << "0123456789";
    ::mkdir((Root + "/d").c_str(), 0755);
    std::ofstream(Root + "/d/b.htm") << "<b>";
    Server.SetDocDir(Root);
    Server.Options = zv::hoAllowDirList;
    Server.AuthRealm = "r";
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof Address;
    // The port is still 0 here, so the kernel picks a free one and getsockname writes it back into
    // Address for the clients to connect to.
    if (::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(Listener, 16) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &len) != 0) {
      std::abort();
    }
  }
  ~Fixture() {
    ::close(Listener);
    std::system(("rm -rf " + Root).c_str());
  }
};

Fixture& GetFixture() {
  static Fixture f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = GetFixture();
  // The first byte picks the server's authentication ('0' none, '1' Basic, '2' Digest), the
  // rest is what the client sends.
  f.Server.AuthType = size == 0 ? zv::TAuthType::atNone : static_cast<zv::TAuthType>(data[0] % 3);
  const std::string input = size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data) + 1, size - 1);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The listen backlog completes this connect before accept4 runs, so one thread can play both
  // ends.
  if (::connect(client, reinterpret_cast<sockaddr*>(&f.Address), sizeof f.Address) != 0) std::abort();
  const int accepted = ::accept4(f.Listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (accepted < 0) std::abort();

  auto* conn = new TFuzzConnection();
  conn->Dup(accepted);
  f.Server.WSocketServerClientConnect(conn, 0);
  ::fcntl(client, F_SETFL, O_NONBLOCK);

  std::size_t sent = 0;
  bool halfClosed = false;
  char sink[65536];
  auto& loop = zv::platform::EventLoop::Current();
  zv::platform::Message msg;
  // Client and server take turns on this thread; the 2000 rounds bound an input whose session
  // never closes.
  for (int round = 0; round < 2000 && !conn->SessionClosedFlag(); ++round) {
    if (sent < input.size()) {
      const ssize_t n = ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    } else if (!halfClosed) {
      ::shutdown(client, SHUT_WR);
      halfClosed = true;
    }
    // Empties the replies so that a full receive buffer can't stall the server's sending; recv
    // gives -1 when nothing is waiting and 0 at the end of the stream.
    while (::recv(client, sink, sizeof sink, 0) > 0) {
    }
    while (loop.PeekMessage(msg)) {
      if (msg.hwnd != 0) zv::platform::EventLoop::DispatchMessage(msg);
    }
  }
  // The loop may have ended on the round limit with the session still open, so it is aborted
  // before the object is deleted.
  conn->Abort();
  delete conn;
  ::close(client);
  return 0;
}
