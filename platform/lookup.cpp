#include "platform/lookup.h"

#include <atomic>
#include <mutex>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wake.h"

namespace dorvex::platform {
namespace {

std::atomic<ResolveFunction> g_resolve{nullptr};
std::atomic<size_t> g_started{0};

int SystemResolve(const std::string& host, uint32_t& address_out) {
  return ResolveIpv4(host, address_out);
}

}  // namespace

// Shared by the caller and the helper thread, which may outlive the NameLookup.
struct NameLookup::Pending {
  std::string host;
  WakeSignal done_signal;
  std::mutex mutex;
  bool done = false;
  int error = 0;
  uint32_t address = 0;
};

NameLookup::NameLookup() = default;
NameLookup::~NameLookup() = default;

int NameLookup::Resolve(const std::string& host, int wait_ms, uint32_t& address_out) {
  if (ParseIpv4(host, address_out)) return kSocketOk;
  if (pending_ && pending_->host != host) {
    // A lookup of another name (an earlier initialisation's): it must end before a new one.
    if (!pending_->done_signal.Wait(wait_ms)) return kLookupStillRunning;
    pending_.reset();
  }
  if (!pending_) {
    auto p = std::make_shared<Pending>();
    p->host = host;
    if (!p->done_signal.Valid()) return SystemResolve(host, address_out);
    ResolveFunction fn = g_resolve.load();
    if (!fn) fn = &SystemResolve;
    ++g_started;
    const bool started = StartHelperThread([p, fn] {
      uint32_t address = 0;
      const int error = fn(p->host, address);
      {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->error = error;
        p->address = address;
        p->done = true;
      }
      p->done_signal.Raise();
    });
    if (!started) return fn(host, address_out);  // no thread: look it up here, as before
    pending_ = std::move(p);
  }
  if (!pending_->done_signal.Wait(wait_ms)) return kLookupStillRunning;
  std::shared_ptr<Pending> p = std::move(pending_);
  std::lock_guard<std::mutex> lock(p->mutex);
  address_out = p->address;
  return p->error;
}

void SetResolveFunctionForTesting(ResolveFunction fn) { g_resolve = fn; }

size_t LookupsStarted() { return g_started; }

}  // namespace dorvex::platform
