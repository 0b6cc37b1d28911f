// The disk tier of the proxy cache through the real engine, against what a busy or crashing
// server does to it: filling it with many objects keeps the open files within the pool's bound
// (the engine run under a small open-file limit) while new clients are answered, and after a
// kill -9 the next start serves the whole objects without fetching them again, fetches anew
// what was cut short and leaves no file uncounted.
#include <dirent.h>

#include <filesystem>

#include "tests/e2e/engine_fixture.h"

namespace zv::e2e {
namespace {

namespace fs = std::filesystem;

// The body tests/fixtures/cache_backend.py sends for a path at version 0.
std::string BackendBody(const std::string& path, size_t size) {
  return CacheBackendBody(path, 0, size);
}

class DiskCacheProcessTest : public EngineProcessTest {
 protected:
  // The site "Shop" in front of the counting back end, its disk tier alone caching.
  void WriteSite() {
    ASSERT_NE(Backend.Port(), 0);
    WriteAdminSection();
    {
      platform::TMemIniFile ini(Home + "/ZV.ini");
      ini.WriteString("ServerData", "DiskCacheFolder", CacheFolder());
      ini.UpdateFile();
    }
    WriteShopSite("[HTTPServerData]\n" + OneBackendRule(Backend.Port()) + "RAMCacheEnabled=0\n");
  }
  std::string CacheFolder() const { return Home + "/cache"; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(SitePort) + path;
  }
  // curl asks every path in turn on one connection; the statuses, one a line.
  std::string FetchAll(const std::vector<std::string>& paths) {
    const std::string config = Home + "/urls.txt";
    {
      std::ofstream out(config);
      for (const std::string& path : paths) out << "url = \"" << Url(path) << "\"\noutput = /dev/null\n";
    }
    return RunClient({"curl", "-s", "--max-time", "120", "-w", "%{http_code}\\n", "-K", config}, 150s).Output;
  }
  int BackendCount(const std::string& path) {
    const HttpAnswer a = HttpGet("http://127.0.0.1:" + std::to_string(Backend.Port()) + "/_count?p=" + path);
    return a.Status == "200" ? std::stoi(a.Body) : -1;
  }
  // The open descriptors of a process, and those of them that are disk-cache data files.
  static std::pair<int, int> OpenFiles(pid_t pid) {
    int all = 0, data = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      ++all;
      if (fs::read_symlink(entry.path(), error).string().ends_with(".zvcache")) ++data;
    }
    return {all, data};
  }
  // The data files below the cache folder.
  int DataFilesOnDisk() const {
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(CacheFolder())) {
      if (entry.path().extension() == ".zvcache") ++count;
    }
    return count;
  }

  PythonBackend Backend{"cache", "", "", "cache_backend.py"};
};

TEST_F(DiskCacheProcessTest, OpenFilesStayWithinTheBoundWhileTheCacheFills) {
  WriteSite();
  // 256 files for the whole process: the disk tier keeps an eighth of them, 32.
  constexpr int Limit = 256;
  constexpr int DataFileBound = Limit / 8;
  std::map<std::string, std::string> env{{"ZV_HOME", ProgramFolder}, {"NOTIFY_SOCKET", NotifyPath}};
  auto engine = std::make_unique<ChildProcess>(
      std::vector<std::string>{"prlimit", "--nofile=" + std::to_string(Limit) + ":" + std::to_string(Limit),
                               ZVENGINE_PATH},
      env, Home + "/stderr.txt");
  ASSERT_EQ(NextNotification(60s), "READY=1") << Stderr();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();

  // 800 objects, far more than the process may open files, in batches with a look between.
  int peakData = 0;
  for (int batch = 0; batch < 8; ++batch) {
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i) paths.push_back("/o" + std::to_string(batch * 100 + i) + "?bytes=3000");
    const std::string statuses = FetchAll(paths);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), '\n'), 100) << statuses;
    EXPECT_EQ(statuses.find_first_not_of("200\n"), std::string::npos) << "batch " << batch << "\n" << statuses;
    const auto [all, data] = OpenFiles(engine->Pid());
    peakData = std::max(peakData, data);
    EXPECT_LE(data, DataFileBound) << "batch " << batch;
    EXPECT_LT(all, Limit / 2) << "batch " << batch;
  }
  EXPECT_GT(peakData, 0);
  // A new client is answered, the stored objects come from the disk tier.
  EXPECT_EQ(HttpGet(Url("/new?bytes=10")).Status, "200");
  const HttpAnswer first = HttpGet(Url("/o0?bytes=3000"));
  EXPECT_EQ(first.Body, BackendBody("/o0", 3000));
  EXPECT_EQ(BackendCount("/o0"), 1);
  EXPECT_EQ(Field(AdminCommand("GET_CACHE_DATA").Output, "totalDiskFileCount"), "801");
  ExpectCleanStop(engine);
  EXPECT_EQ(Stderr().find("Disk cache: cannot"), std::string::npos) << Stderr();
  EXPECT_EQ(Stderr().find("cannot accept"), std::string::npos) << Stderr();
}

TEST_F(DiskCacheProcessTest, AfterAKillTheWholeObjectsAnswerAndACutOneIsFetchedAgain) {
  WriteSite();
  auto engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  std::vector<std::string> paths;
  for (int i = 0; i < 30; ++i) paths.push_back("/k" + std::to_string(i) + "?bytes=20000");
  const std::string statuses = FetchAll(paths);
  ASSERT_EQ(std::count(statuses.begin(), statuses.end(), '2'), 30) << statuses;
  // A large body on its way to a client that reads none of it when the engine dies: its copy
  // is partial. (The client's receive buffer is kept small: one that may grow would take the
  // whole body on loopback, and the answer, and its copy, would end before the kill.)
  constexpr size_t BigSize = 8 << 20;
  const int slow =
      ConnectSlowReader(SitePort, "GET /big?bytes=" + std::to_string(BigSize) + " HTTP/1.1\r\nHost: shop\r\n\r\n");
  ASSERT_GE(slow, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (BackendCount("/big") < 1 && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 50);
  poll(nullptr, 0, 500);

  engine->Signal(SIGKILL);
  engine->Wait(10s);
  engine.reset();
  close(slow);

  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  for (int i = 0; i < 30; ++i) {
    const std::string path = "/k" + std::to_string(i);
    EXPECT_EQ(HttpGet(Url(path + "?bytes=20000")).Body, BackendBody(path, 20000)) << path;
    EXPECT_EQ(BackendCount(path), 1) << path;
  }
  const HttpAnswer big = HttpGet(Url("/big?bytes=" + std::to_string(BigSize)));
  EXPECT_EQ(big.Status, "200");
  EXPECT_TRUE(big.Body == BackendBody("/big", BigSize)) << big.Body.size() << " bytes";
  EXPECT_EQ(BackendCount("/big"), 2);
  // Every data file in the folder is an object the cache counts.
  const std::string data = AdminCommand("GET_CACHE_DATA").Output;
  EXPECT_EQ(Field(data, "totalDiskFileCount"), std::to_string(DataFilesOnDisk())) << data;
  ExpectCleanStop(engine);

  // The cut copy was never served: after a clean restart the refetched whole one answers.
  engine = StartReadyEngine();
  ASSERT_TRUE(WaitForPort(SitePort)) << Stderr();
  EXPECT_TRUE(HttpGet(Url("/big?bytes=" + std::to_string(BigSize))).Body == BackendBody("/big", BigSize));
  EXPECT_EQ(BackendCount("/big"), 2);
  ExpectCleanStop(engine);
}

}  // namespace
}  // namespace zv::e2e
