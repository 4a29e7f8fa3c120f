// Plays a recorded session into a call tracker the way the core reads it: the received bytes in
// pieces, each at the time its block arrived, through LineBuffer and BlockReader.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/recordings.h"
#include "telephony/CallTracker.h"

namespace dorvex::testing {

// The clocks of a replay: block times are ms after the Login, on both clocks.
constexpr int64_t kReplayUtcStart = 1798672000000;  // 2026-12-30T23:06:40Z
constexpr Millis kReplayStart{5000000};

struct ReplayOptions {
  size_t piece = 64;
  // Noted before the first byte, as the "Call" method does before its Originate.
  struct Request {
    std::string id, channel, number;
  };
  std::vector<Request> requests;
};

// Feeds `recording` into `tracker` and returns the records it made, oldest first.
std::vector<CallRecord> Replay(const Recording& recording, CallTracker& tracker,
                               const ReplayOptions& options);
// The same with a tracker that watches only `phone`.
std::vector<CallRecord> ReplayWatching(const Recording& recording, std::string_view phone,
                                       const ReplayOptions& options);

// Every block of a recording, parsed, each with its time after the Login.
struct TimedManagerBlock {
  ManagerBlock block;
  Millis at{0};
};
std::vector<TimedManagerBlock> ParsedBlocks(const Recording& recording);

}  // namespace dorvex::testing
