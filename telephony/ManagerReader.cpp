#include "telephony/ManagerReader.h"

namespace dorvex {
namespace {

bool ReadsDialBeginWhole(std::span<const EventRead> events, uint32_t headers) {
  for (const EventRead& read : events)
    if (read.name == "DialBegin")
      return read.only_if == tracked_header::kCount && (read.names & headers) == headers;
  return false;
}

}  // namespace

ManagerReader::ManagerReader(std::span<const EventRead> events)
    : blocks_(BlockReader::Keep::kTrackedOnly, events),
      share_dial_begin_(ReadsDialBeginWhole(events, kDialHeaders)) {}

ManagerReader::Step ManagerReader::FeedDialLine(std::string_view line,
                                                std::vector<DialCall>& calls) {
  // The block reader drops a block at the line that takes it past its byte limit.
  if (dial_begin_from_block_ && !line.empty() &&
      blocks_.BlockSoFar().Bytes() + line.size() > BlockReader::kMaxBytes)
    HandDialBeginOver();
  bool counts = true;
  if (dials_.InBlock()) {
    counts = dials_.Feed(line, calls);
  } else if (!dial_begin_from_block_ && (line == kDial || line == kDialBegin)) {
    // The dial reader would begin a block here; a DialBegin that begins one is the block
    // reader's.
    if (share_dial_begin_ && line == kDialBegin && blocks_.AtBlockStart())
      dial_begin_from_block_ = true;
    else
      counts = dials_.Feed(line, calls);
  }
  const ManagerBlock* block = blocks_.Feed(line);
  if (dial_begin_from_block_) {
    if (line.empty()) {
      EndDialBegin(block, calls);
    } else if (blocks_.BlockSoFar().UnusualLines() & kDialHeaders) {
      ReadUnusualLine(line, calls);
    }
  }
  return {counts, blocks_on_ ? block : nullptr};
}

void ManagerReader::ReadBlocks(bool on) {
  blocks_on_ = on;
  UpdateReading();
}

void ManagerReader::ResetBlocksInsideBlock() {
  if (dial_begin_from_block_) HandDialBeginOver();
  blocks_.ResetInsideBlock();
}

void ManagerReader::LineDropped() {
  if (!reading_blocks_) return;
  if (dial_begin_from_block_) HandDialBeginOver();
  blocks_.LineDropped();
}

void ManagerReader::Reset() {
  dials_.Reset();
  blocks_.Reset();
  dial_begin_from_block_ = false;
  UpdateReading();
}

DialBeginHeaders ManagerReader::DialHeadersOf(const ManagerBlock& block, uint32_t leave_out) {
  const auto value = [&](tracked_header::Name name) {
    return (leave_out >> name) & 1 ? std::string_view() : block.Tracked(name);
  };
  return {value(tracked_header::kChannel), value(tracked_header::kDestChannel),
          value(tracked_header::kCallerNum), value(tracked_header::kLinkedid)};
}

void ManagerReader::HandDialBeginOver(size_t lines, uint32_t leave_out) {
  dials_.ContinueDialBegin(lines, DialHeadersOf(blocks_.BlockSoFar(), leave_out));
  dial_begin_from_block_ = false;
  UpdateReading();
}

void ManagerReader::ReadUnusualLine(std::string_view line, std::vector<DialCall>& calls) {
  // The dial reader has not read this line: it reads it now, as it splits lines.
  HandDialBeginOver(blocks_.LinesSoFar() - 1, blocks_.BlockSoFar().UnusualLines() & kDialHeaders);
  dials_.Feed(line, calls);
}

void ManagerReader::EndDialBegin(const ManagerBlock* block, std::vector<DialCall>& calls) {
  dial_begin_from_block_ = false;
  UpdateReading();
  // A block of more lines than the dial reader reads gives no call, as there.
  if (block && block->Lines() <= DialReader::kMaxHeaderLines)
    DialReader::AppendDialBeginCall(DialHeadersOf(*block, 0), calls);
}

}  // namespace dorvex
