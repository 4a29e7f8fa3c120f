#include "telephony/CallTracker.h"

namespace dorvex {

struct CallTracker::State {
  WatchedPhone watched;
  std::vector<CallRecord> records;
};

CallTracker::CallTracker(WatchedPhone watched) : state_(std::make_unique<State>()) {
  state_->watched = std::move(watched);
}
CallTracker::~CallTracker() = default;

void CallTracker::Feed(const ManagerBlock&, Millis, int64_t) {}
void CallTracker::NoteRequest(std::string, std::string_view, std::string_view) {}
void CallTracker::BeginResync(std::string, Millis, int64_t) {}
void CallTracker::Advance(Millis, int64_t) {}
Millis CallTracker::NextDeadline() const { return kNever; }
std::vector<CallRecord> CallTracker::TakeRecords() { return std::move(state_->records); }
bool CallTracker::HasRecords() const { return !state_->records.empty(); }
void CallTracker::Clear() { state_->records.clear(); }
size_t CallTracker::OpenCalls() const { return 0; }

std::string CallRecord::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}
void CallRecord::AppendJson(std::string&) const {}
std::string_view EventText(CallRecord::Event) { return {}; }
std::string_view DirectionText(CallRecord::Direction) { return {}; }
std::string_view OutcomeText(CallRecord::Outcome) { return {}; }
std::string UtcText(int64_t) { return {}; }
void AppendJsonString(std::string&, std::string_view) {}

}  // namespace dorvex
