#include "platform/lookup.h"

#include <mutex>

#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/wake.h"

namespace dorvex::platform {

// Shared by the caller and the helper thread, which may outlive the NameLookup.
struct NameLookup::Pending {
  std::string host;
  WakeSignal done_signal;
  std::mutex mutex;
  bool done = false;
  Error error = Error::kOk;
  std::vector<IpAddress> addresses;
};

NameLookup::NameLookup(ResolveFunction resolve) : resolve_(resolve ? resolve : &ResolveAddresses) {}
NameLookup::~NameLookup() = default;

Error NameLookup::Resolve(const std::string& host, int wait_ms,
                          std::vector<IpAddress>& addresses_out) {
  addresses_out.clear();
  IpAddress literal;
  if (ParseIpAddress(host, literal)) {
    addresses_out.push_back(literal);
    return Error::kOk;
  }
  if (pending_ && pending_->host != host) {
    // A lookup of another name (an earlier initialisation's): it must end before a new one.
    if (!pending_->done_signal.Wait(wait_ms)) return Error::kLookupPending;
    pending_.reset();
  }
  if (!pending_) {
    auto p = std::make_shared<Pending>();
    p->host = host;
    const ResolveFunction fn = resolve_;
    if (!p->done_signal.Valid()) return fn(host, addresses_out);
    const bool started = StartHelperThread([p, fn] {
      std::vector<IpAddress> addresses;
      const Error error = fn(p->host, addresses);
      {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->error = error;
        p->addresses = std::move(addresses);
        p->done = true;
      }
      p->done_signal.Raise();
    });
    if (!started) return fn(host, addresses_out);  // no thread: look it up here, as before
    pending_ = std::move(p);
  }
  if (!pending_->done_signal.Wait(wait_ms)) return Error::kLookupPending;
  std::shared_ptr<Pending> p = std::move(pending_);
  std::lock_guard<std::mutex> lock(p->mutex);
  addresses_out = std::move(p->addresses);
  return p->error;
}

}  // namespace dorvex::platform
