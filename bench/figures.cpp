/*
 * Runs a benchmark program between the library's start and stop, logs a component in, and turns
 * what the benchmarks observe into figures. A benchmark can take Threads before and after creating
 * something, let NewThread pick out the thread that appeared, and pass it to VoluntarySwitches for
 * its count from /proc. Measured durations go through Ms or Us and end in Spread, which sorts its
 * own copy and sets the percentile counters.
 */
#include "figures.h"

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace dorvex::bench {

int RunBenchmarks(int argc, char** argv) {
  test::StartLibrary(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  test::StopLibrary();
  return 0;
}

bool LogIn(HostedComponent& component, const std::u16string& host, uint16_t port,
           const std::u16string& extension) {
  return component.Initialise(host, test::PortText(port), u"bench", u"bench", extension).IsTrue();
}

bool LogInAndSettle(benchmark::State& state, HostedComponent& component, uint16_t port) {
  if (!LogIn(component, u"127.0.0.1", port)) {
    state.SkipWithError("login failed");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

bool AwaitEvents(const HostedComponent& component, size_t count, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (component.EventCount() < count) {
    // The count is tested before the clock, so events that are already there give true even with a
    // limit of zero.
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  // NewThread's set_difference needs both lists in ascending order, and readdir promises none.
  std::sort(tids.begin(), tids.end());
  return tids;
}

pid_t NewThread(const std::vector<pid_t>& before, const std::vector<pid_t>& after) {
  std::vector<pid_t> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  // Two or more new threads give 0 just as none does, since there is no telling which one was
  // meant.
  return added.size() == 1 ? added.front() : 0;
}

long VoluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matching at position 0 keeps out the "nonvoluntary_ctxt_switches:" line, which contains the
    // same text; 24 is the length of the prefix, and atol skips the blank after it.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  return -1;
}

namespace {

void Spread(benchmark::State& state, std::vector<double> v, const std::string& prefix,
            const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // Rounds the rank up, then makes it an index: of 10 samples p50 is (500 + 99) / 100 = 5, index
  // 4, and p95 is 1049 / 100 = 10, index 9. An empty vector has no such index, hence the return
  // above.
  const auto rank = [&](size_t percent) { return v[(v.size() * percent + 99) / 100 - 1]; };
  state.counters[prefix + "p50_" + unit] = rank(50);
  state.counters[prefix + "p95_" + unit] = rank(95);
  state.counters[prefix + "p99_" + unit] = rank(99);
  state.counters[prefix + "max_" + unit] = v.back();
}

}  // namespace

void ReportSpread(benchmark::State& state, std::vector<double> ms, const std::string& prefix) {
  Spread(state, std::move(ms), prefix, "ms");
}

void ReportSpreadUs(benchmark::State& state, std::vector<double> us, const std::string& prefix) {
  Spread(state, std::move(us), prefix, "us");
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace dorvex::bench
