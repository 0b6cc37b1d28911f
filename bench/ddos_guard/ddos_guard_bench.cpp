// The DDoS guard on the road of a request: its memory after 100,000 distinct clients, and the
// cost of one request's calls (request-time check, then the answer counted) under 1 to 8
// worker threads.
//
// Each figure is set against a reference guard built the plain way, with equal work: one mutex
// around a sorted map of address texts, each client with a sorted map of URL texts. That is
// what the guard would be without its shards and its hashed URL keys.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ddos/ddos_guard.h"

namespace {

using zv::proxyPerClientIPDataContainer;

constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr int kMemoryClients = 100000;
constexpr int kURLsPerClient = 4;
constexpr int kSiteURLs = 2000;

// ---- the reference: one lock, text keys ----

class ReferenceGuard {
 public:
  bool CheckClientRequestLimits(const std::string& ip, const std::string& url, uint32_t urlLimit,
                                uint32_t allValidLimit, uint32_t limit4xx, uint32_t limit404) {
    std::lock_guard<std::mutex> hold(FLock);
    Client& c = FClients[ip];
    const auto found = c.URLs.find(url);
    const uint32_t urlCount = found == c.URLs.end() ? 0 : found->second;
    return urlCount < urlLimit && c.AllValid < allValidLimit && c.FourXX < limit4xx &&
           c.FourOFour < limit404;
  }
  void RecordValidURLAnswer(const std::string& ip, const std::string& url) {
    std::lock_guard<std::mutex> hold(FLock);
    Client& c = FClients[ip];
    ++c.URLs[url];
    ++c.AllValid;
  }

 private:
  struct Client {
    std::map<std::string, uint32_t> URLs;
    uint32_t AllValid = 0, FourXX = 0, FourOFour = 0;
  };
  std::mutex FLock;
  std::map<std::string, Client> FClients;
};

// ---- inputs, built before any timing ----

std::string ClientAddress(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "127.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return text;
}

const std::vector<std::string>& SiteURLs() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> list;
    for (int i = 0; i < kSiteURLs; ++i) {
      list.push_back("www.example.com:http://www.example.com/catalogue/section" +
                     std::to_string(i % 40) + "/item" + std::to_string(i) + ".html");
    }
    return list;
  }();
  return urls;
}

const std::vector<std::string>& Addresses() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> list;
    for (int i = 0; i < kMemoryClients; ++i) list.push_back(ClientAddress(i + 1));
    return list;
  }();
  return all;
}

// ---- memory ----

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<int64_t>(resident) * 4096;
}

int64_t HeapBytesInUse() {
  return static_cast<int64_t>(mallinfo2().uordblks);
}

// One client as a site sees it: accepted, then a few pages, each checked and answered 200.
template <class Guard>
void Visit(Guard& guard, const std::string& ip, int client) {
  const std::vector<std::string>& urls = SiteURLs();
  for (int u = 0; u < kURLsPerClient; ++u) {
    const std::string& url = urls[(client * 7 + u * 13) % kSiteURLs];
    benchmark::DoNotOptimize(
        guard.CheckClientRequestLimits(ip, url, kNoLimit, kNoLimit, kNoLimit, kNoLimit));
    guard.RecordValidURLAnswer(ip, url);
  }
}

template <class Guard, class Make>
void MeasureMemory(benchmark::State& state, Make make) {
  const std::vector<std::string>& ips = Addresses();
  SiteURLs();
  for (auto _ : state) {
    malloc_trim(0);
    const int64_t rssBefore = ResidentBytes();
    const int64_t heapBefore = HeapBytesInUse();
    std::unique_ptr<Guard> guard = make();
    for (int i = 0; i < kMemoryClients; ++i) Visit(*guard, ips[i], i);
    const int64_t heap = HeapBytesInUse() - heapBefore;
    const int64_t rss = ResidentBytes() - rssBefore;
    state.counters["rss_MiB"] = static_cast<double>(rss) / (1 << 20);
    state.counters["heap_MiB"] = static_cast<double>(heap) / (1 << 20);
    state.counters["heap_B_per_client"] = static_cast<double>(heap) / kMemoryClients;
    guard.reset();
    malloc_trim(0);
  }
}

void BM_Memory100kClients_Guard(benchmark::State& state) {
  MeasureMemory<proxyPerClientIPDataContainer>(
      state, [] { return std::make_unique<proxyPerClientIPDataContainer>(nullptr, nullptr); });
}

void BM_Memory100kClients_Reference(benchmark::State& state) {
  MeasureMemory<ReferenceGuard>(state, [] { return std::make_unique<ReferenceGuard>(); });
}

// ---- per-call cost ----

// Each worker serves its own 1024 clients (as workers own different connections), 8 pages each;
// one iteration is one request: its check and its counted answer.
constexpr int kClientsPerThread = 1024;
constexpr int kPagesPerClient = 8;

template <class Guard>
void RequestCycle(benchmark::State& state, Guard& guard) {
  const std::vector<std::string>& urls = SiteURLs();
  std::vector<std::string> ips;
  for (int i = 0; i < kClientsPerThread; ++i) {
    ips.push_back(ClientAddress(state.thread_index() * kClientsPerThread + i + 1));
  }
  size_t n = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const std::string& ip = ips[n % kClientsPerThread];
    const std::string& url = urls[(n / kClientsPerThread) % kPagesPerClient];
    benchmark::DoNotOptimize(
        guard.CheckClientRequestLimits(ip, url, kNoLimit, kNoLimit, kNoLimit, kNoLimit));
    guard.RecordValidURLAnswer(ip, url);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}

// Shared by the threads of one run; made by thread 0 before the run and freed after it.
proxyPerClientIPDataContainer* SharedGuard = nullptr;
ReferenceGuard* SharedReference = nullptr;

void BM_RequestCycle_Guard(benchmark::State& state) {
  RequestCycle(state, *SharedGuard);
}

void BM_RequestCycle_Reference(benchmark::State& state) {
  RequestCycle(state, *SharedReference);
}

void MakeShared(const benchmark::State&) {
  SharedGuard = new proxyPerClientIPDataContainer(nullptr, nullptr);
  SharedReference = new ReferenceGuard();
}

void FreeShared(const benchmark::State&) {
  delete SharedGuard;
  delete SharedReference;
  SharedGuard = nullptr;
  SharedReference = nullptr;
}

double Min(const std::vector<double>& v) {
  double m = v.empty() ? 0 : v[0];
  for (double x : v) m = x < m ? x : m;
  return m;
}
double Max(const std::vector<double>& v) {
  double m = v.empty() ? 0 : v[0];
  for (double x : v) m = x > m ? x : m;
  return m;
}

BENCHMARK(BM_Memory100kClients_Guard)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
BENCHMARK(BM_Memory100kClients_Reference)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
BENCHMARK(BM_RequestCycle_Guard)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(MakeShared)
    ->Teardown(FreeShared)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
BENCHMARK(BM_RequestCycle_Reference)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(MakeShared)
    ->Teardown(FreeShared)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

// Five interleaved rounds of every benchmark, reported as median with min and max, unless the
// command line says otherwise (later flags win).
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
