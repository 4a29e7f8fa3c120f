/*
 * Plays the host to a component: creates it by class name, hands it a memory manager and a
 * connection, and calls its methods by number with variants as parameters and result. The
 * connection is a hand-built function table whose ExternalEvent entry stamps each event and stores
 * it under a mutex; Events, EventAt and AwaitEvents take the same mutex, so they can run on
 * another thread than the one raising events. RunBenchmarks starts the library before the
 * benchmarks and stops it after them. The remaining functions look at the process's threads and
 * reduce samples to counters.
 */
#include "hosted_component.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "component/TelephonyComponent.h"
#include "support/test_seams.h"

namespace dorvex::bench {
namespace {

// The table's slots share one type while the functions differ in signature, so the compiler checks
// nothing here: each function has to match what the caller of its slot passes and expects.
template <class F>
addin::TableEntry Fn(F fn) {
  return reinterpret_cast<addin::TableEntry>(fn);
}

// CPU time of the calling thread only, so it has to be called on the thread being measured.
std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

void StartLibrary() {
  addin::StartHostInterface();
  test::RegisterOnSeams(test::TestSeams(false));
}

void StopLibrary() { addin::StopHostInterface(); }

// Widens byte by byte without decoding: a character outside ASCII would become one wrong unit for
// each of its UTF-8 bytes.
std::u16string Text(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

bool CallWithTexts(addin::ComponentInterfaces* record, long method,
                   std::vector<std::u16string> texts, addin::Variant* ret) {
  std::vector<addin::Variant> params(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    params[i] = addin::Variant{};
    params[i].vt = addin::kTypePwstr;
    // The variants borrow the characters: `texts` is this function's own copy and is not resized,
    // so the pointers hold until the call has returned.
    params[i].pwstrVal = texts[i].data();
    params[i].wstrLen = static_cast<uint32_t>(texts[i].size());
  }
  *ret = addin::Variant{};
  return test::HostView(record).CallAsFunc(method, ret, params.data(),
                                           static_cast<long>(params.size()));
}

int RunBenchmarks(int argc, char** argv) {
  StartLibrary();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  StopLibrary();
  return 0;
}

HostedComponent::HostedComponent() {
  // IAddInDefBase: destructor, AddError, Read, Write, RegisterProfileAs, SetEventBufferDepth,
  // GetEventBufferDepth, ExternalEvent, CleanEventBuffer, SetStatusLine, ResetStatusLine.
  static const addin::TableEntry table[] = {
#if !defined(_WIN32)  // two destructor entries
    Fn(&Nothing),
#endif
    Fn(&Nothing),
    Fn(&Answer),
    Fn(&Answer),
    Fn(&Answer),
    Fn(&Answer),
    Fn(&Answer),
    Fn(&Answer),
    Fn(&ExternalEvent),
    Fn(&Nothing),
    Fn(&Answer),
    Fn(&Nothing)
  };
  // Set before Init passes the connection on, since the component can call through it from then
  // on. The cast below relies on `table` being the first member, where an object with virtual
  // methods has its table pointer.
  connection_.table = table;
  GetClassObject(u"TMyClass", &record_);
  test::HostView host(record_);
  host.SetMemManager(memory_.get());
  host.Init(reinterpret_cast<addin::HostConnection*>(&connection_));
}

// The component goes in the destructor's body, while memory_ and connection_ still exist for any
// last use it makes of them; members are destroyed only afterwards.
HostedComponent::~HostedComponent() { DestroyObject(&record_); }

bool HostedComponent::Initialise(const std::u16string& host, uint16_t port,
                                 const std::u16string& extension) {
  addin::Variant ret;
  // In scope until the function returns, so a driver made during the call below is noted in
  // driver_.
  test::DriverNote note(&driver_);
  const bool called = CallWithTexts(
      record_, 0, {host, Text(std::to_string(port)), u"bench", u"bench", extension}, &ret);
  // A failed call, a result of another type and a refused login all give false; bVal is read only
  // once the type says it is a boolean.
  return called && ret.vt == addin::kTypeBool && ret.bVal;
}

bool HostedComponent::Originate(const std::u16string& peer, const std::u16string& number,
                                const std::u16string& context) {
  addin::Variant ret;
  // The method's own value in `ret` is dropped: true says that the call went through, not what it
  // returned.
  return CallWithTexts(record_, 1, {peer, number, context}, &ret);
}

bool HostedComponent::TrackCalls(bool on) {
  addin::Variant param{};
  param.vt = addin::kTypeBool;
  param.bVal = on ? 1 : 0;
  addin::Variant ret{};
  // Also false when the call succeeded but the method itself returned false.
  return test::HostView(record_).CallAsFunc(2, &ret, &param, 1) && ret.vt == addin::kTypeBool &&
         ret.bVal;
}

size_t HostedComponent::TakeCallRecords() {
  addin::Variant ret{};
  if (!test::HostView(record_).CallAsFunc(3, &ret, nullptr, 0) || ret.vt != addin::kTypePwstr)
    return 0;
  // The length is taken before the text goes back to the memory manager, which the caller of the
  // method has to do. The 0 above stands for a failed call or a result that is not text.
  const size_t length = ret.wstrLen;
  test::FakeMemoryManager::Free(&memory_, reinterpret_cast<void**>(&ret.pwstrVal));
  return length;
}

size_t HostedComponent::Events() const {
  std::lock_guard<std::mutex> lock(connection_.mutex);
  return connection_.events.size();
}

// Returns a copy made under the lock, as a later event may move the vector's storage. An index not
// below Events() throws std::out_of_range.
HostedComponent::Event HostedComponent::EventAt(size_t i) const {
  std::lock_guard<std::mutex> lock(connection_.mutex);
  return connection_.events.at(i);
}

// `count` is the total since the component was created: to wait for one more event, pass Events()
// + 1. The lock is held only inside Events, so the raising thread can store its event during the
// sleeps.
bool HostedComponent::AwaitEvents(size_t count, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Events() < count) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

bool HostedComponent::LogInAndSettle(benchmark::State& state, uint16_t port) {
  if (!Initialise(u"127.0.0.1", port)) {
    state.SkipWithError("login failed");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

uint8_t DORVEX_HOST_CALL HostedComponent::ExternalEvent(Connection* self, const char16_t*,
                                                        const char16_t*, const char16_t* data) {
  Event e;
  // Time and CPU are read first, on the raising thread itself, so that copying the text and
  // waiting for the mutex count in neither.
  e.at = Clock::now();
  e.thread_cpu = ThreadCpu();
  e.thread = static_cast<pid_t>(gettid());
  e.data = data ? data : u"";
  std::lock_guard<std::mutex> lock(self->mutex);
  self->events.push_back(std::move(e));
  return 1;
}

uint8_t DORVEX_HOST_CALL HostedComponent::Answer(Connection*) { return 1; }

void DORVEX_HOST_CALL HostedComponent::Nothing(Connection*) {}

std::vector<pid_t> Threads() {
  std::vector<pid_t> tids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  // Sorted for NewThread, whose set_difference is only defined on ordered input.
  std::sort(tids.begin(), tids.end());
  return tids;
}

pid_t NewThread(const std::vector<pid_t>& before, const std::vector<pid_t>& after) {
  std::vector<pid_t> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  // Anything but exactly one new thread gives 0, so a second thread started in between is not
  // mistaken for the wanted one.
  return added.size() == 1 ? added.front() : 0;
}

long VoluntarySwitches(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
  }
  // Reached when the file cannot be opened, as for a thread that has ended, or lacks the line; a
  // real count is never negative.
  return -1;
}

namespace {

void Spread(benchmark::State& state, std::vector<double> v, const std::string& prefix,
            const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded up: for 200 samples p95 is (19000 + 99) / 100 = 190, index 189. With few
  // samples the high ranks meet the maximum: for 10, p99 is 1089 / 100 = 10, index 9.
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
