// Host-name lookups with a bound on the caller's wait. The system resolver may take seconds
// (a slow or unreachable name server); the lookup runs on a helper thread, the caller waits for
// it at most as long as it can afford. A lookup still running when the wait ends goes on, and
// the next Resolve of the same name takes its result; one object never runs two at once. A
// dotted IPv4 address is converted on the caller's thread and never looked up.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace dorvex::platform {

// Resolve's answer when the lookup has not finished within the wait.
constexpr int kLookupStillRunning = -1;

// What a helper thread calls to look a name up: 0 with the address, or an error number.
using ResolveFunction = int (*)(const std::string& host, uint32_t& address_out);

class NameLookup {
 public:
  // `resolve` null: the system resolver (ResolveIpv4).
  explicit NameLookup(ResolveFunction resolve = nullptr);
  ~NameLookup();  // never waits: a lookup still running finishes on its own
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // 0 with the IPv4 address (network order), an error number (11001: host not found), or
  // kLookupStillRunning after waiting `wait_ms`.
  int Resolve(const std::string& host, int wait_ms, uint32_t& address_out);

 private:
  struct Pending;
  ResolveFunction resolve_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace dorvex::platform
