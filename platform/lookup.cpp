#include "platform/lookup.h"

#include <mutex>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wake.h"

namespace dorvex::platform {
namespace {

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

NameLookup::NameLookup(ResolveFunction resolve) : resolve_(resolve ? resolve : &SystemResolve) {}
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
    const ResolveFunction fn = resolve_;
    if (!p->done_signal.Valid()) return fn(host, address_out);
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

}  // namespace dorvex::platform
