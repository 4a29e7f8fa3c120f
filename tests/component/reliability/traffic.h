// Manager traffic for the fault tests, and a component that watches it: event streams with dial
// blocks among them, the callers the component must report for them, and the one way every
// test streams and counts: queue the pieces, let the host's loop run, collect the events.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "component/component_harness.h"
#include "tools/fake_exchange/exchange.h"

namespace dorvex::test {

// Bytes the exchange sends, and the data of the events they must raise, in order.
struct Traffic {
  std::string bytes;
  std::vector<std::u16string> callers;

  // `count` ordinary (non-dial) events.
  Traffic& Noise(size_t count);
  // A dial block to extension 102 from `caller` (bytes as sent); the shapes alternate between
  // Asterisk 20's DialBegin and the older "Event: Dial". `extra` is a header line (without its
  // CR LF) put inside the block where the shape allows one.
  Traffic& Dial(const std::string& caller, const std::string& extra = "X-Note: none");
  Traffic& Raw(const std::string& raw);
  size_t Lines() const;

 private:
  size_t dials_ = 0;
};

// A DialBegin block cut off after its headers: were it kept over a new session, that
// session's first empty line would complete it and raise an event for caller 666.
std::string CutOffDialBlock();

// The bytes in pieces of `size` bytes, or of `lines` LF-terminated lines.
std::vector<std::string> Chop(const std::string& bytes, size_t size);
std::vector<std::string> ChopLines(const std::string& bytes, size_t lines);

// A component (as the host holds it) logged in to an exchange that streams (fake::kStreaming),
// watching extension 102.
struct Watched {
  explicit Watched(uint16_t port = 0);
  std::unique_ptr<fake::Exchange> exchange;
  Component c;
};

// Lets timer time pass in 10 ms steps until `done(elapsed)` holds or `limit` has passed;
// returns the timer time that passed.
Millis PumpUntil(const std::function<bool(Millis elapsed)>& done, Millis limit);

// Lets the host's loop run until every exchange has sent everything and each component has
// raised at least its expected number of events (or `real_limit` of real time has gone), then a
// little longer so that any extra event would show.
void Drain(const std::vector<Watched*>& watched, const std::vector<size_t>& events,
           std::chrono::seconds real_limit = std::chrono::seconds(60));

}  // namespace dorvex::test
