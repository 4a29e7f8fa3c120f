/*
 * Builds the ComponentSeams that tests hand to the telephony component: a driver factory, a clock
 * and a resolver that read the state kept here. A request for a driver goes through the factory to
 * Start, which throws if a failure has been planted, and otherwise starts the platform's driver
 * and wraps it in a NotedDriver. The clock, resolver and counters are atomics shared by the
 * threads, while the slot and the planted failures are thread-local and act only on drivers
 * started on the thread that set them. The probes take the noted driver and read the session core
 * behind it.
 */
#include "support/test_seams.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/socket.h"
#if defined(_WIN32)
#include "drivers/notice_driver_win32.h"
#else
#include "drivers/io_thread_driver_posix.h"
#endif

namespace dorvex {
namespace {

std::atomic<int64_t> g_now_ms{1000};
std::atomic<platform::ResolveFunction> g_resolve{nullptr};
std::atomic<size_t> g_lookups{0};
thread_local SessionDriver** g_slot = nullptr;
thread_local const char* g_failure = nullptr;
thread_local Error g_failure_code = Error::kOk;

// The platform's driver, noting itself in its holder's slot while it lives: the component owns
// it, so the slot must not outlive it.
class NotedDriver final : public SessionDriver {
 public:
  NotedDriver(std::unique_ptr<SessionDriver> inner, SessionDriver** slot)
      : inner_(std::move(inner)), slot_(slot) {
    // The inner driver is noted, not this wrapper: the probes cast to the platform's class, and
    // the wrapper would make that cast throw std::bad_cast.
    if (slot_) *slot_ = inner_.get();
  }
  ~NotedDriver() override {
    // The address is kept because inner_ is null after the reset. Comparing it protects a later
    // note: if driver B has since been noted in the same slot, the end of driver A leaves B there.
    SessionDriver* const was = inner_.get();
    inner_.reset();
    if (slot_ && *slot_ == was) *slot_ = nullptr;
  }
  Error Originate(std::u16string_view peer, std::u16string_view number,
                  std::u16string_view context) override {
    return inner_->Originate(peer, number, context);
  }
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             std::string& request_id) override {
    return inner_->Call(peer, number, context, request_id);
  }
  void Stop() override { inner_->Stop(); }
  void SetTracking(bool on) override { inner_->SetTracking(on); }
  RecordQueue TakeRecords() override { return inner_->TakeRecords(); }
  void KeepOlderRecords(RecordQueue older) override { inner_->KeepOlderRecords(std::move(older)); }

 private:
  std::unique_ptr<SessionDriver> inner_;
  SessionDriver** slot_;
};

#if !defined(_WIN32)
std::atomic<uint64_t> g_waits{0};

Error CountedWait(const platform::TcpSocket* socket, bool want_write, platform::WakeSignal& signal,
                  int timeout_ms, bool& readable, bool& writable, bool& raised) {
  const Error e = platform::WaitSocketOrSignal(socket, want_write, signal, timeout_ms, readable,
                                               writable, raised);
  // Counted once the wait is over, so a thread still blocked is not included; a wait that failed
  // is.
  ++g_waits;
  return e;
}
#endif

std::unique_ptr<SessionDriver> Start(std::unique_ptr<SessionLink> link, SessionHandlers handlers,
                                     bool on_test_clock) {
  // Both failures are thrown on the calling thread before any driver exists, and a text reason
  // wins over a code. Only the pointer is stored, so the text must outlive its use here.
  if (g_failure) throw std::runtime_error(g_failure);
  if (g_failure_code != Error::kOk) throw std::system_error(g_failure_code);
  std::unique_ptr<SessionDriver> driver;
#if !defined(_WIN32)
  IoThreadDriver::Options options;
  options.longest_wait_ms = on_test_clock ? 2 : -1;
  options.wait = &CountedWait;
  driver = std::make_unique<IoThreadDriver>(std::move(link), std::move(handlers), options);
#else
  (void)on_test_clock;
  driver = StartPlatformDriver(std::move(link), std::move(handlers));
#endif
  // Without a DriverNote on this thread the slot is null, and the wrapper only forwards calls.
  return std::make_unique<NotedDriver>(std::move(driver), g_slot);
}

Millis TestClockNow() { return test::TestNow(); }

ComponentSeams& RegisteredSeams() {
  // The factory given to RegisterTelephonyComponent captures nothing, so its seams must live
  // somewhere it can reach without a capture.
  static ComponentSeams seams;
  return seams;
}

}  // namespace

// The friends of the link and the drivers: what a test reads of a running session.
struct LinkProbe {
  static const SessionCore& Core(const SessionLink& link) { return link.core_; }
};

struct DriverProbe {
  static bool LoggedIn(SessionDriver& driver) {
#if defined(_WIN32)
    auto& d = dynamic_cast<NoticeDriver&>(driver);  // on its own thread: no lock
    return LinkProbe::Core(*d.link_).LoggedIn();
#else
    auto& d = dynamic_cast<IoThreadDriver&>(driver);
    // The I/O thread works on the same core, so the driver's own mutex is held while the login
    // state is read.
    std::lock_guard<std::mutex> lock(d.mutex_);
    return LinkProbe::Core(*d.link_).LoggedIn();
#endif
  }
  static SessionSettings Settings(SessionDriver& driver) {
#if defined(_WIN32)
    return LinkProbe::Core(*dynamic_cast<NoticeDriver&>(driver).link_).Settings();
#else
    return LinkProbe::Core(*dynamic_cast<IoThreadDriver&>(driver).link_).Settings();
#endif
  }
};

namespace test {

bool SessionLoggedIn(SessionDriver& driver) { return DriverProbe::LoggedIn(driver); }
SessionSettings SessionSettingsOf(SessionDriver& driver) { return DriverProbe::Settings(driver); }

uint64_t IoThreadWaits() {
#if defined(_WIN32)
  return 0;
#else
  return g_waits;
#endif
}

Millis TestNow() { return Millis(g_now_ms.load()); }
// The addition is atomic, so steps from several threads add up: 1000 advanced by 250 and by 50
// gives 1300 in either order.
void AdvanceTestClock(Millis by) { g_now_ms += by.count(); }

void UseResolver(platform::ResolveFunction fn) { g_resolve = fn; }

Error TestResolve(const std::string& host, std::vector<platform::IpAddress>& addresses_out) {
  // Counted before the lookup runs, so a test can see one that is still blocked in its resolver.
  ++g_lookups;
  // Loaded once, so the null check and the call use the same function even if UseResolver runs in
  // between.
  const platform::ResolveFunction fn = g_resolve.load();
  return fn ? fn(host, addresses_out) : platform::ResolveAddresses(host, addresses_out);
}

size_t LookupsStarted() { return g_lookups; }

// Notes nest: each saves the slot it replaces and puts it back, so they must end in reverse order
// on the thread that made them.
DriverNote::DriverNote(SessionDriver** slot) : outer_(g_slot) { g_slot = slot; }
DriverNote::~DriverNote() { g_slot = outer_; }

void FailDriversWith(const char* reason) { g_failure = reason; }
// Independent of the text reason: clearing one leaves the other in force.
void FailDriversWith(Error code) { g_failure_code = code; }

void RegisterOnSeams(ComponentSeams seams) {
  RegisteredSeams() = std::move(seams);
  RegisterTelephonyComponent(
      []() -> addin::ComponentBase* { return new TelephonyComponent(RegisteredSeams()); });
}

ComponentSeams TestSeams(bool on_test_clock) {
  ComponentSeams seams;
  seams.drivers = [on_test_clock](std::unique_ptr<SessionLink> link, SessionHandlers handlers) {
    return Start(std::move(link), std::move(handlers), on_test_clock);
  };
  seams.clock = on_test_clock ? &TestClockNow : nullptr;
  seams.resolve = &TestResolve;
  return seams;
}

}  // namespace test
}  // namespace dorvex
