// A server built on the HTTP framework as an owner would build it: GET serves the files of
// --docdir through the framework's own document path, and "/mem" answers a fixed 1 KiB body
// from memory. Usage: zv_http_bench_server --workers N --port-file FILE --docdir DIR
// Listens on 127.0.0.1 on a port the system chooses, writes it to FILE, runs until SIGTERM/SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/mtserver/http_server.h"
#include "engine/mtserver/tests/http_test_host.h"

namespace {

class TBenchConnection : public zv::THttpMTConnection {
 public:
  void TriggerBeforeProcessRequest() override { FAuthenticated = true; }
};

}  // namespace

int main(int argc, char** argv) {
  int workers = 1;
  std::string portFile, docDir = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--workers") == 0) workers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--port-file") == 0) portFile = argv[i + 1];
    if (std::strcmp(argv[i], "--docdir") == 0) docDir = argv[i + 1];
  }
  if (workers < 1 || portFile.empty()) {
    std::fprintf(stderr, "usage: %s --workers N --port-file FILE --docdir DIR\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // inherited by every thread

  static const std::string body(1024, 'x');
  zv::testing::THttpTestHost host;
  host.MakeConnection = [] { return new TBenchConnection(); };
  host.Configure = [docDir](zv::THttpMTServer& s) {
    s.ListenBacklog = 1024;
    s.SetDocDir(docDir);
    s.Timeouts = {60000, 60000, 75000};  // as nginx's client_header/body and keepalive time-outs
    s.OnGetDocument = [](zv::THttpMTServer*, zv::THttpMTConnection* c, zv::THttpGetFlag& flags) {
      if (c->Path() == "/mem") c->AnswerString(flags, "", "text/html", "", body);
    };
  };
  const int port = host.Start(workers);
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen\n");
    return 1;
  }
  {
    std::ofstream out(portFile + ".tmp");
    out << port << "\n";
  }
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  int sig = 0;
  sigwait(&stopSignals, &sig);
  host.Stop();
  return 0;
}
