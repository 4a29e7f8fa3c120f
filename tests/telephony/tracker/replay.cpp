#include "telephony/tracker/replay.h"

#include <algorithm>
#include <cmath>

#include "telephony/LineBuffer.h"
#include "telephony/ManagerBlock.h"

namespace dorvex::testing {
namespace {

// Calls `deliver(bytes, at_ms)` for each piece of the received bytes.
template <typename Deliver>
void Pieces(const Recording& recording, size_t piece, Deliver deliver) {
  const std::vector<TimedBlock> blocks = ReceivedBlocks(recording);
  const std::string_view bytes = recording.received;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const size_t begin = blocks[i].offset;
    const size_t end = i + 1 < blocks.size() ? blocks[i + 1].offset : bytes.size();
    for (size_t at = begin; at < end; at += piece)
      deliver(bytes.substr(at, std::min(piece, end - at)), blocks[i].at_ms);
  }
}

Millis ToMillis(double at_ms) { return Millis(std::llround(at_ms)); }

}  // namespace

std::vector<CallRecord> Replay(const Recording& recording, CallTracker& tracker,
                               const ReplayOptions& options) {
  for (const ReplayOptions::Request& request : options.requests)
    tracker.NoteRequest(request.id, request.channel, request.number);
  LineBuffer lines;
  BlockReader reader;
  std::vector<CallRecord> records;
  Pieces(recording, options.piece, [&](std::string_view piece, double at_ms) {
    lines.Append(piece.data(), piece.size());
    std::string_view line;
    while (lines.TakeLineView(line) == LineBuffer::Take::kLine) {
      if (const ManagerBlock* block = reader.Feed(line)) {
        const Millis at = ToMillis(at_ms);
        tracker.Feed(*block, kReplayStart + at, kReplayUtcStart + at.count());
        for (CallRecord& record : tracker.TakeRecords()) records.push_back(std::move(record));
      }
    }
  });
  return records;
}

std::vector<CallRecord> ReplayWatching(const Recording& recording, std::string_view phone,
                                       const ReplayOptions& options) {
  CallTracker tracker([phone](std::string_view extension) { return extension == phone; });
  return Replay(recording, tracker, options);
}

std::vector<TimedManagerBlock> ParsedBlocks(const Recording& recording) {
  LineBuffer lines;
  BlockReader reader;
  std::vector<TimedManagerBlock> blocks;
  Pieces(recording, 4096, [&](std::string_view piece, double at_ms) {
    lines.Append(piece.data(), piece.size());
    std::string_view line;
    while (lines.TakeLineView(line) == LineBuffer::Take::kLine)
      if (const ManagerBlock* block = reader.Feed(line))
        blocks.push_back({*block, ToMillis(at_ms)});
  });
  return blocks;
}

}  // namespace dorvex::testing
