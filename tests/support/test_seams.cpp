#include "support/test_seams.h"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "platform/socket.h"
#if !defined(_WIN32)
#include "drivers/io_thread_driver_posix.h"
#endif

namespace dorvex::test {
namespace {

std::atomic<int64_t> g_now_ms{1000};
std::atomic<platform::ResolveFunction> g_resolve{nullptr};
std::atomic<size_t> g_lookups{0};
thread_local SessionDriver** g_slot = nullptr;
thread_local const char* g_failure = nullptr;

// The platform's driver, noting itself in its holder's slot while it lives: the component owns
// it, so the slot must not outlive it.
class NotedDriver final : public SessionDriver {
 public:
  NotedDriver(std::unique_ptr<SessionDriver> inner, SessionDriver** slot)
      : inner_(std::move(inner)), slot_(slot) {
    if (slot_) *slot_ = inner_.get();
  }
  ~NotedDriver() override {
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
  void SetTracking(bool on) override { inner_->SetTracking(on); }
  std::string TakeRecords() override { return inner_->TakeRecords(); }
  const SessionSettings& Settings() const override { return inner_->Settings(); }
  bool LoggedIn() override { return inner_->LoggedIn(); }

 private:
  std::unique_ptr<SessionDriver> inner_;
  SessionDriver** slot_;
};

std::unique_ptr<SessionDriver> Start(std::unique_ptr<SessionLink> link, SessionHandlers handlers,
                                     bool on_test_clock) {
  if (g_failure) throw std::runtime_error(g_failure);
  std::unique_ptr<SessionDriver> driver;
#if !defined(_WIN32)
  if (on_test_clock) {
    driver = std::make_unique<IoThreadDriver>(std::move(link), std::move(handlers), 2);
  }
#endif
  if (!driver) driver = StartPlatformDriver(std::move(link), std::move(handlers));
  return std::make_unique<NotedDriver>(std::move(driver), g_slot);
}

Millis TestClockNow() { return TestNow(); }

}  // namespace

Millis TestNow() { return Millis(g_now_ms.load()); }
void AdvanceTestClock(Millis by) { g_now_ms += by.count(); }

void UseResolver(platform::ResolveFunction fn) { g_resolve = fn; }

Error TestResolve(const std::string& host, std::vector<platform::IpAddress>& addresses_out) {
  ++g_lookups;
  const platform::ResolveFunction fn = g_resolve.load();
  return fn ? fn(host, addresses_out) : platform::ResolveAddresses(host, addresses_out);
}

size_t LookupsStarted() { return g_lookups; }

DriverNote::DriverNote(SessionDriver** slot) : outer_(g_slot) { g_slot = slot; }
DriverNote::~DriverNote() { g_slot = outer_; }

void FailDriversWith(const char* reason) { g_failure = reason; }

ComponentSeams TestSeams(bool on_test_clock) {
  ComponentSeams seams;
  seams.drivers = [on_test_clock](std::unique_ptr<SessionLink> link, SessionHandlers handlers) {
    return Start(std::move(link), std::move(handlers), on_test_clock);
  };
  seams.clock = on_test_clock ? &TestClockNow : nullptr;
  seams.resolve = &TestResolve;
  return seams;
}

}  // namespace dorvex::test
