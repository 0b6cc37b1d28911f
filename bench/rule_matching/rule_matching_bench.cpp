// Cost of MatchURLRule: the table holds 10, 100 or 1,000 rules of one kind (host and path
// pattern, exact match, file path, regular expression) and the request matches the last of them,
// so every rule is looked at. A second pair matches the same table with and without another
// thread that saves the whole site in a loop, pinned to another core: matching must not slow
// down while administration writes the settings file.
//
// Rounds are interleaved at random and repeated; the report gives median, minimum and maximum.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/settings_file.h"
#include "engine/reverse_proxy/rules/reverse_proxy_permissions.h"

namespace {

using namespace zv;

enum Kind { Plain, Exact, FilePath, Expression };

const char* const KindNames[] = {"plain", "exact", "file_path", "expression"};

// The program folder of the run (ZV_HOME), for the settings files the sites write.
std::string gFolder;

// Site "Bench" with `count` rules of one kind before the default rule; `url` receives a request
// that only the last of them matches.
std::unique_ptr<ReverseProxyPermissions> MakeSite(Kind kind, int count, std::string& url) {
  // The pattern of rule i and the part of the request after its host and "/area<i>".
  const struct {
    const char* Suffix;  // after "*://host<i>.example.lan/area<i>"
    const char* Request;
  } Forms[] = {{"/", "/images/logo.png"}, {"/index.htm", "/index.htm"}, {"/page", "/page.htm"},
               {"", "/x"}};
  // Each table starts empty: without this the site would load every rule an earlier run saved,
  // and the set-up would grow with each run.
  std::error_code ignored;
  std::filesystem::remove(SettingsFilePath("Bench"), ignored);
  auto site = std::make_unique<ReverseProxyPermissions>("Bench");
  site->LoadSettings(80, 443);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = kind == Expression
                                 ? "/^any://host" + n + "\\.example\\.lan/area"
                                 : "*://host" + n + ".example.lan/area" + n + Forms[kind].Suffix;
    URLRulePtr rule = site->AddURLRule(name, false, false);
    if (kind == Exact) rule->SetExactMatch(true);
    if (kind == FilePath) rule->SetIsFilePath(true);
  }
  const std::string last = std::to_string(count - 1);
  url = "http://host" + last + ".example.lan/area" + last + Forms[kind].Request;
  return site;
}

double Smallest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_MatchURLRule(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  std::string url;
  auto site = MakeSite(kind, count, url);
  std::string matched;
  {
    URLRulePtr rule = site->MatchURLRule(url, "Norway", matched);
    if (!rule || rule == site->GetDefaultRule()) state.SkipWithError("the last rule did not match");
  }
  for (auto _ : state) {
    URLRulePtr rule = site->MatchURLRule(url, "Norway", matched);
    benchmark::DoNotOptimize(rule);
  }
  state.SetLabel(KindNames[kind]);
}
BENCHMARK(BM_MatchURLRule)
    ->ArgsProduct({{Plain, Exact, FilePath, Expression}, {10, 100, 1000}})
    ->ArgNames({"kind", "rules"})
    ->ComputeStatistics("min", Smallest)
    ->ComputeStatistics("max", Largest);

void PinToCore(int core) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core % cores, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The same 100 mixed rules and the same request, with (1) and without (0) a saving thread.
void BM_MatchBesideSaves(benchmark::State& state) {
  const bool saving = state.range(0) != 0;
  std::string url;
  auto site = MakeSite(Plain, 100, url);
  for (int i = 0; i < 25; ++i) {
    site->AddURLRule("/^any://other" + std::to_string(i) + "\\.lan/", false, true);
    site->AddURLRule("*://exact" + std::to_string(i) + ".lan/a.htm", false, true)
        ->SetExactMatch(true);
  }
  PinToCore(0);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> saves{0};
  std::thread saver;
  if (saving) {
    saver = std::thread([&] {
      PinToCore(1);
      while (!stop) {
        site->SaveSettings();
        ++saves;
      }
    });
    // Measure only once the saves are under way.
    while (saves == 0) std::this_thread::yield();
  }
  std::string matched;
  for (auto _ : state) {
    URLRulePtr rule = site->MatchURLRule(url, "Norway", matched);
    benchmark::DoNotOptimize(rule);
  }
  stop = true;
  if (saver.joinable()) saver.join();
  state.counters["saves"] = static_cast<double>(saves.load());
}
BENCHMARK(BM_MatchBesideSaves)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("saving")
    ->UseRealTime()
    ->ComputeStatistics("min", Smallest)
    ->ComputeStatistics("max", Largest);

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/zv_bench_rules_XXXXXX";
  gFolder = ::mkdtemp(pattern);
  ::setenv("ZV_HOME", gFolder.c_str(), 1);
  zv::CreateSettingsFileGlobals();
  // Interleaved, repeated rounds reported as median, minimum and maximum, unless asked otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(gFolder, ignored);
  return 0;
}
