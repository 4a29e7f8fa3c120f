// Host-name lookups with a bound on the caller's wait. The system resolver may take seconds
// (a slow or unreachable name server); the lookup runs on a helper thread, the caller waits for
// it at most as long as it can afford. A lookup still running when the wait ends goes on, and
// the next Resolve of the same name takes its result; one object never runs two at once. A
// literal address (IPv4 or IPv6) is converted on the caller's thread and never looked up.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace dorvex::platform {

// What a helper thread calls to look a name up: kOk with its addresses, in the order to try
// them, or why there are none.
using ResolveFunction = Error (*)(const std::string& host, std::vector<IpAddress>& addresses_out);

class NameLookup {
 public:
  // `resolve` null: the system resolver (ResolveAddresses).
  explicit NameLookup(ResolveFunction resolve = nullptr);
  ~NameLookup();  // never waits: a lookup still running finishes on its own
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // kOk with the addresses, why there are none (kHostNotFound: no such name), or
  // kLookupPending after waiting `wait_ms`.
  Error Resolve(const std::string& host, int wait_ms, std::vector<IpAddress>& addresses_out);

 private:
  struct Pending;
  ResolveFunction resolve_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace dorvex::platform
