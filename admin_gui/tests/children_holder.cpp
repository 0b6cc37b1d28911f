// A test process that starts the children console and end-to-end tests start (the engine, a
// Python back end, a QProcess), writes "CHILD <name> <pid>" for each and "READY", then waits for
// its end, which only a signal brings. killed_test_children_test kills it with SIGKILL.
#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

#include <cstdio>

#include "admin_gui/tests/gui_test_support.h"
#include "tests/e2e/python_backend.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  zv::test::ShopEngine engine(false);
  if (!engine.Start()) return 2;
  zv::e2e::PythonBackend backend("holder");
  if (backend.Port() == 0) return 3;
  QProcess process;
  zv::test::EndWithTest(process);
  process.start("sleep", {"600"});
  if (!process.waitForStarted(60000)) return 4;
  std::printf("CHILD zvengine %d\nCHILD python3 %d\nCHILD sleep %lld\nREADY\n",
              static_cast<int>(engine.Engine.Pid()), static_cast<int>(backend.Pid()),
              static_cast<long long>(process.processId()));
  std::fflush(stdout);
  // Until the test kills this process (it ends with the test too: the test starts it so).
  for (;;) pause();
}
