#include "telephony/CallTracker.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <list>
#include <optional>
#include <tuple>
#include <utility>

#include "base/text.h"

namespace dorvex {
namespace {

// Texts kept from the exchange are cut to this many bytes, so memory per leg is bounded.
constexpr size_t kMaxKeptText = 256;

std::string_view KeptView(std::string_view text) {
  return text.substr(0, std::min(text.size(), kMaxKeptText));
}
std::string Kept(std::string_view text) { return std::string(KeptView(text)); }

// Looks ids up without making a string of them. Ids are short ("1797800000.12"): hashed a
// word at a time, inline, every byte mixed in (the last word overlapping the one before).
struct TextHash {
  using is_transparent = void;
  static uint64_t Mix(uint64_t h, uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 31);
  }
  size_t operator()(std::string_view text) const {
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t h = n * 0x9E3779B97F4A7C15u, word = 0;
    if (n < 8) {
      for (size_t i = 0; i < n; ++i) word |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      return static_cast<size_t>(Mix(h, word));
    }
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&word, p + i, 8);
      h = Mix(h, word);
    }
    std::memcpy(&word, p + n - 8, 8);
    return static_cast<size_t>(Mix(h, word));
  }
};
// Ids and channel names are short: compared inline, a word at a time, not by a call.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n >= 8 && n <= 16) {
    uint64_t x, y, u, v;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    std::memcpy(&u, p + n - 8, 8);
    std::memcpy(&v, q + n - 8, 8);
    return ((x ^ y) | (u ^ v)) == 0;
  }
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != q[i]) return false;
    return true;
  }
  return std::memcmp(p, q, n) == 0;
}
// Ids to where they belong: open addressing over a power of two of slots, at most half used,
// so a look-up is a hash, a mask and a compare or two (no division, no node to follow). An
// entry erased pulls the later ones of its run back (no tombstones).
template <typename Value>
class TextTable {
 public:
  Value* Find(std::string_view key) {
    if (used_ == 0) return nullptr;
    const size_t at = Locate(key, TextHash{}(key));
    return slots_[at].used ? &slots_[at].value : nullptr;
  }
  // Adds the key, or gives it a new value.
  void Put(std::string_view key, Value value) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    const uint64_t hash = TextHash{}(key);
    Slot& slot = slots_[Locate(key, hash)];
    if (!slot.used) {
      slot.key.assign(key);
      slot.hash = hash;
      slot.used = true;
      ++used_;
    }
    slot.value = value;
  }
  void Erase(std::string_view key) {
    if (used_ == 0) return;
    const size_t mask = slots_.size() - 1;
    size_t hole = Locate(key, TextHash{}(key));
    if (!slots_[hole].used) return;
    for (size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      // An entry may fill the hole when the hole lies between its home and it.
      const size_t home = slots_[j].hash & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        std::swap(slots_[hole], slots_[j]);
        hole = j;
      }
    }
    slots_[hole].used = false;
    --used_;
  }
  void Clear() {
    for (Slot& slot : slots_) slot.used = false;
    used_ = 0;
  }
  size_t Size() const { return used_; }

 private:
  struct Slot {
    std::string key;
    Value value{};
    uint64_t hash = 0;
    bool used = false;
  };
  // The slot holding `key`, or the free one where it would go. Some slot is always free.
  size_t Locate(std::string_view key, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].used && !(slots_[at].hash == hash && SameText(slots_[at].key, key)))
      at = (at + 1) & mask;
    return at;
  }
  void Grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Slot& slot : old) {
      if (!slot.used) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].used) at = (at + 1) & mask;
      slots_[at] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The exchange writes "<unknown>" where it has no caller id.
std::string_view Known(std::string_view text) {
  return text == "<unknown>" ? std::string_view() : text;
}

int ToNumber(std::string_view text) {
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0;
}

bool IsLocal(std::string_view channel) { return channel.substr(0, 6) == "Local/"; }

// "PJSIP/102-00000001" -> "102"; a Local channel or a name without the sequence suffix is no
// phone: "".
std::string_view PhoneOf(std::string_view channel) {
  if (IsLocal(channel)) return {};
  const size_t slash = channel.find('/');
  const size_t dash = channel.rfind('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos || dash <= slash + 1)
    return {};
  return channel.substr(slash + 1, dash - slash - 1);
}

// "Local/102@live-00000000;2" -> "Local/102@live-00000000;1": the other half of a Local channel.
std::string OtherLocalHalf(std::string_view channel) {
  std::string other(channel);
  if (other.size() >= 2 && other[other.size() - 2] == ';')
    other.back() = other.back() == '1' ? '2' : '1';
  return other;
}

enum class DialStatus { kNone, kAnswer, kBusy, kNoAnswer, kCancel, kFailed };

DialStatus ReadDialStatus(std::string_view text) {
  if (text == "ANSWER") return DialStatus::kAnswer;
  if (text == "BUSY") return DialStatus::kBusy;
  if (text == "NOANSWER") return DialStatus::kNoAnswer;
  if (text == "CANCEL") return DialStatus::kCancel;
  if (text.empty()) return DialStatus::kNone;
  return DialStatus::kFailed;  // CHANUNAVAIL, CONGESTION, DONTCALL, INVALIDARGS, ...
}

// Hangup causes (Q.850) that mean the other side refused or was never reached.
constexpr int kCauseUserBusy = 17;
constexpr int kCauseAnsweredElsewhere = 26;
bool CauseMeansBusy(int cause) { return cause == kCauseUserBusy || cause == 21; }
bool CauseMeansNoAnswer(int cause) {
  return cause == 0 || cause == 16 || cause == 18 || cause == 19 || cause == 31 || cause == 127;
}

using namespace tracked_header;

// The headers the tracker reads, as the block found them when its lines were added. A header
// that is present has a non-null value, even when the value is empty.
struct Fields {
  static bool Present(std::string_view field) { return field.data() != nullptr; }
  std::string_view operator[](Name name) const { return block.Tracked(name); }
  const ManagerBlock& block;
};

constexpr std::string_view kStateRing = "4";  // a phone's own channel: it is calling
constexpr std::string_view kStateUp = "6";

}  // namespace

// One record subject: a watched phone in one call.
struct Party {
  CallRecord::Direction direction = CallRecord::Direction::kIncoming;
  std::string extension;
  std::string number;
  std::string name;
  bool number_known = true;  // false until an Originate's leg learns the number it dials
  bool ringing_sent = false;
  bool answered = false;
  bool ended = false;
  Millis ring_start{0};
  int64_t ring_utc = 0;
  Millis answer_at{0};
  DialStatus last_status = DialStatus::kNone;
  std::string transferred_to;
  std::string dialler;  // the channel that dialled the phone (see Leg::dialler)
  int live_legs = 0;    // the phone's channels in the call
  // A phone whose channel hung up unanswered while its caller is still there may be rung
  // again (a queue's retry, a follow-me's next step): its end waits for that, for an answer
  // elsewhere, for the caller's end or for kRingAgainWait.
  bool held = false;
  CallRecord::Outcome held_outcome = CallRecord::Outcome::kMissed;
  int held_cause = 0;
  std::string held_cause_text;
  Millis held_at{0};
};

// One channel of a call.
struct Leg {
  std::string uniqueid;
  std::string channel;
  std::string exten;       // the number the channel's own dialplan runs: what a phone dialled
  std::string dialler;     // the channel that dialled this one, through Local halves; "" for none
  std::string stands_for;  // a Local half that carries an Originate's leg: that leg's uniqueid
  bool dialled = false;
  bool answered = false;
  bool sibling_answered = false;  // another leg dialled by the same channel answered
  bool operator_leg = false;      // the leg an Originate rings first
  bool listed = true;             // named since the last resync began
  std::string operator_number;    // on an Originate's first leg: the number it is to dial
  Party* party = nullptr;         // the watched phone this channel is, in Call::parties
};

struct Call {
  std::string id;  // Linkedid
  std::vector<Leg> legs;
  std::list<Party> parties;  // stays put as it grows: legs point into it
  std::string request;
  Millis last_heard{0};
  std::list<Call>::iterator self;  // its place in State::calls

  Leg* Find(std::string_view uniqueid) {
    uniqueid = uniqueid.substr(0, std::min(uniqueid.size(), kMaxKeptText));
    for (Leg& leg : legs)
      if (SameText(leg.uniqueid, uniqueid)) return &leg;
    return nullptr;
  }
  Leg* FindChannel(std::string_view channel) {
    channel = channel.substr(0, std::min(channel.size(), kMaxKeptText));
    for (Leg& leg : legs)
      if (SameText(leg.channel, channel)) return &leg;
    return nullptr;
  }
};

struct PendingRequest {
  std::string id;
  std::string channel;
  std::string number;
};

struct CallTracker::State {
  WatchedPhone watched;
  // Its answers so far: the same phones come in call after call, and a pattern search costs
  // more than a look-up. Bounded: forgotten whole when full.
  static constexpr size_t kRememberedPhones = 256;
  TextTable<bool> watched_phones;
  bool Watched(std::string_view phone) {
    if (!watched) return false;
    if (const bool* known = watched_phones.Find(phone)) return *known;
    const bool answer = watched(phone);
    if (watched_phones.Size() == kRememberedPhones) watched_phones.Clear();
    watched_phones.Put(phone, answer);
    return answer;
  }
  std::vector<CallRecord> records;
  // Least recently heard first.
  std::list<Call> calls;
  TextTable<std::list<Call>::iterator> by_linkedid;
  TextTable<std::list<Call>::iterator> by_uniqueid;
  std::deque<PendingRequest> requests;
  struct Hold {
    Millis until;
    std::string call, extension;
  };
  std::deque<Hold> holds;  // in the order they end, as each waits the same time
  std::string resync_id;
  bool resyncing = false;

  Millis now{0};
  // The wall clock is read only when a record needs it: most blocks make none.
  int64_t utc = 0;
  UtcClock utc_clock = nullptr;  // to be read for utc, once
  int64_t Utc() {
    if (utc_clock) utc = std::exchange(utc_clock, nullptr)();
    return utc;
  }

  // Calls and legs.
  Call* CallOf(std::string_view uniqueid, std::string_view linkedid, bool create);
  Leg* LegOf(Call& call, std::string_view uniqueid, std::string_view channel, bool create);
  void Touch(Call& call);
  void DropLeg(Call& call, Leg& leg);
  void DropCall(std::list<Call>::iterator it);
  void EndAllUnknown(Call& call);
  void HoldOrEnd(Call& call, Leg& leg, Party& party, CallRecord::Outcome outcome, int cause,
                 std::string_view cause_text);
  void EndHeld(Call& call, Party& party, CallRecord::Outcome outcome);
  void ResolveHolds(Call& call, std::string_view gone_uniqueid);
  void MarkAnswered(Call& call, Leg& leg);

  // Records.
  void StartParty(Call& call, Leg& leg, CallRecord::Direction direction, std::string_view number,
                  std::string_view name, bool number_known);
  // A new record, the newest.
  CallRecord& Record(const Call& call, const Party& party, CallRecord::Event event);
  void SendRinging(const Call& call, Party& party);
  void SendAnswered(const Call& call, Leg& leg);
  void SendEnded(const Call& call, Party& party, CallRecord::Outcome outcome, int cause,
                 std::string_view cause_text, Millis end);
  void LearnNumber(const Call& call, Party& party, std::string_view number);
  Leg* PartyLegFor(Call& call, Leg& channel_leg);
  std::optional<PendingRequest> ClaimRequest(std::string_view dest_channel);

  // Events.
  void OnChannelState(const Fields& f);
  void OnDialBegin(const Fields& f);
  void OnDialEnd(const Fields& f);
  void OnHangup(const Fields& f);
  void OnBlindTransfer(const Fields& f);
  void OnAttendedTransfer(const Fields& f);
  void OnOriginateResponse(const Fields& f);
  void OnListedChannel(const Fields& f);
  void FinishResync(bool listed);
};

Call* CallTracker::State::CallOf(std::string_view uniqueid, std::string_view linkedid,
                                 bool create) {
  // A channel stays with the call it was first seen in: a transfer target's Linkedid changes
  // with no event, and its records keep the id they began under.
  if (!uniqueid.empty()) {
    if (auto* found = by_uniqueid.Find(KeptView(uniqueid))) return &**found;
  }
  if (linkedid.empty()) return nullptr;
  if (auto* found = by_linkedid.Find(KeptView(linkedid))) return &**found;
  if (!create) return nullptr;
  if (calls.size() >= kMaxOpenCalls) {
    EndAllUnknown(calls.front());
    DropCall(calls.begin());
  }
  calls.emplace_back();
  auto it = std::prev(calls.end());
  it->id = Kept(linkedid);
  it->last_heard = now;
  it->self = it;
  it->legs.reserve(4);  // a direct call has two, a queue's four
  by_linkedid.Put(it->id, it);
  return &*it;
}

Leg* CallTracker::State::LegOf(Call& call, std::string_view uniqueid, std::string_view channel,
                               bool create) {
  const std::string_view id = uniqueid.substr(0, std::min(uniqueid.size(), kMaxKeptText));
  if (!id.empty())
    if (Leg* leg = call.Find(id)) return leg;
  if (!create || id.empty() || call.legs.size() >= kMaxLegsPerCall) return nullptr;
  Leg& leg = call.legs.emplace_back();
  leg.uniqueid = std::string(id);
  leg.channel = Kept(channel);
  by_uniqueid.Put(leg.uniqueid, call.self);
  return &leg;
}

void CallTracker::State::Touch(Call& call) {
  call.last_heard = now;
  calls.splice(calls.end(), calls, call.self);
}

void CallTracker::State::DropLeg(Call& call, Leg& leg) {
  const std::string gone = leg.uniqueid;
  by_uniqueid.Erase(gone);
  const size_t index = static_cast<size_t>(&leg - call.legs.data());
  call.legs.erase(call.legs.begin() + static_cast<std::ptrdiff_t>(index));
  ResolveHolds(call, gone);
  if (call.legs.empty()) DropCall(call.self);
}

void CallTracker::State::EndHeld(Call& call, Party& party, CallRecord::Outcome outcome) {
  party.held = false;
  SendEnded(call, party, outcome, party.held_cause, party.held_cause_text, party.held_at);
}

// The channel `gone_uniqueid` hung up: a phone waiting to be rung again by it, or in a call
// with no channel left, is not.
void CallTracker::State::ResolveHolds(Call& call, std::string_view gone_uniqueid) {
  for (Party& party : call.parties)
    if (party.held &&
        (call.legs.empty() || party.dialler == gone_uniqueid || !call.Find(party.dialler)))
      EndHeld(call, party, party.held_outcome);
}

void CallTracker::State::HoldOrEnd(Call& call, Leg& leg, Party& party, CallRecord::Outcome outcome,
                                   int cause, std::string_view cause_text) {
  const bool may_ring_again = outcome == CallRecord::Outcome::kMissed &&
                              party.direction == CallRecord::Direction::kIncoming &&
                              !party.dialler.empty() && party.dialler != leg.uniqueid &&
                              call.Find(party.dialler);
  if (!may_ring_again) {
    SendEnded(call, party, outcome, cause, cause_text, now);
    return;
  }
  party.held = true;
  party.held_outcome = outcome;
  party.held_cause = cause;
  party.held_cause_text = Kept(cause_text);
  party.held_at = now;
  holds.push_back({now + kRingAgainWait, call.id, party.extension});
}

// A dialled leg answered: the other phones its dialler rang were answered elsewhere.
void CallTracker::State::MarkAnswered(Call& call, Leg& leg) {
  if (leg.answered) return;
  leg.answered = true;
  for (Leg& other : call.legs)
    if (&other != &leg && other.dialled && other.dialler == leg.dialler)
      other.sibling_answered = true;
  for (Party& party : call.parties)
    if (party.held && party.dialler == leg.dialler && leg.party != &party)
      EndHeld(call, party, CallRecord::Outcome::kAnsweredElsewhere);
}

void CallTracker::State::DropCall(std::list<Call>::iterator it) {
  for (const Leg& leg : it->legs) by_uniqueid.Erase(leg.uniqueid);
  by_linkedid.Erase(it->id);
  calls.erase(it);
}

void CallTracker::State::EndAllUnknown(Call& call) {
  for (Party& party : call.parties) {
    if (party.held)
      EndHeld(call, party, party.held_outcome);
    else if (!party.ended)
      SendEnded(call, party, CallRecord::Outcome::kUnknown, 0, {}, call.last_heard);
  }
}

void CallTracker::State::StartParty(Call& call, Leg& leg, CallRecord::Direction direction,
                                    std::string_view number, std::string_view name,
                                    bool number_known) {
  if (leg.party) return;
  const std::string_view phone = PhoneOf(leg.channel);
  if (phone.empty() || !Watched(phone)) return;
  // One set of records per call and phone: a phone rung again in the call, or on two channels
  // at once, goes on with the records it has.
  for (Party& other : call.parties) {
    if (other.extension != phone) continue;
    if (other.ended || other.direction != direction) return;
    leg.party = &other;
    ++other.live_legs;
    other.held = false;
    other.last_status = DialStatus::kNone;
    if (leg.dialled) other.dialler = leg.dialler;
    return;
  }
  if (call.parties.size() >= kMaxLegsPerCall) return;
  Party& party = call.parties.emplace_back();
  leg.party = &party;
  party.live_legs = 1;
  party.dialler = leg.dialler;
  party.direction = direction;
  party.extension = std::string(phone);
  party.number = Kept(Known(number));
  party.name = Kept(Known(name));
  party.number_known = number_known;
  party.ring_start = now;
  party.ring_utc = Utc();
  if (number_known) SendRinging(call, party);
}

CallRecord& CallTracker::State::Record(const Call& call, const Party& party,
                                       CallRecord::Event event) {
  CallRecord& record = records.emplace_back();
  record.call = call.id;
  record.event = event;
  record.direction = party.direction;
  record.number = party.number;
  record.name = party.name;
  record.extension = party.extension;
  record.utc_ms = Utc();
  record.request = call.request;
  return record;
}

void CallTracker::State::SendRinging(const Call& call, Party& party) {
  if (party.ringing_sent) return;
  party.ringing_sent = true;
  Record(call, party, CallRecord::Event::kRinging).utc_ms = party.ring_utc;
}

void CallTracker::State::LearnNumber(const Call& call, Party& party, std::string_view number) {
  if (party.number_known || Known(number).empty()) return;
  party.number = Kept(number);
  party.number_known = true;
  SendRinging(call, party);
}

void CallTracker::State::SendAnswered(const Call& call, Leg& leg) {
  Party& party = *leg.party;
  if (party.answered || party.ended) return;
  SendRinging(call, party);
  party.answered = true;
  party.answer_at = now;
  Record(call, party, CallRecord::Event::kAnswered);
}

void CallTracker::State::SendEnded(const Call& call, Party& party, CallRecord::Outcome outcome,
                                   int cause, std::string_view cause_text, Millis end) {
  if (party.ended) return;
  SendRinging(call, party);
  party.ended = true;
  CallRecord& record = Record(call, party, CallRecord::Event::kEnded);
  record.outcome = outcome;
  end = std::max(end, party.ring_start);
  if (party.answered) {
    record.ring = party.answer_at - party.ring_start;
    record.talk = std::max(end, party.answer_at) - party.answer_at;
  } else {
    record.ring = end - party.ring_start;
  }
  record.cause = cause;
  record.cause_text = KeptView(cause_text);
  record.transferred_to = party.transferred_to;
}

// The leg whose party a dialling channel acts for: itself, or for a Local half that carries an
// Originate's leg, that leg.
Leg* CallTracker::State::PartyLegFor(Call& call, Leg& channel_leg) {
  if (channel_leg.stands_for.empty()) return &channel_leg;
  return call.Find(channel_leg.stands_for);
}

std::optional<PendingRequest> CallTracker::State::ClaimRequest(std::string_view dest_channel) {
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    const std::string& channel = it->channel;
    if (dest_channel.size() > channel.size() && dest_channel.substr(0, channel.size()) == channel &&
        dest_channel[channel.size()] == '-') {
      PendingRequest claimed = std::move(*it);
      requests.erase(it);
      return claimed;
    }
  }
  return std::nullopt;
}

void CallTracker::State::OnChannelState(const Fields& f) {
  Call* call = CallOf(f[kUniqueid], f[kLinkedid], true);
  if (!call) return;
  Touch(*call);
  Leg* leg = LegOf(*call, f[kUniqueid], f[kChannel], true);
  if (!leg) return;
  leg->listed = true;
  if (leg->exten.empty() || f[kChannelState] == kStateRing) leg->exten = Kept(f[kExten]);
  if (f[kChannelState] == kStateRing && !leg->dialled && !leg->operator_leg) {
    StartParty(*call, *leg, CallRecord::Direction::kOutgoing, f[kExten], {}, true);
  } else if (f[kChannelState] == kStateUp && leg->dialled && !leg->operator_leg) {
    MarkAnswered(*call, *leg);
    if (leg->party && leg->party->direction == CallRecord::Direction::kIncoming)
      SendAnswered(*call, *leg);
  }
}

void CallTracker::State::OnDialBegin(const Fields& f) {
  const bool placed_by_exchange = f[kChannel].empty();
  Call* call = placed_by_exchange ? CallOf(f[kDestUniqueid], f[kDestLinkedid], true)
                                  : CallOf(f[kUniqueid], f[kLinkedid], true);
  if (!call) return;
  Touch(*call);
  // The dialling leg first: adding a leg may move the others.
  if (!placed_by_exchange && !LegOf(*call, f[kUniqueid], f[kChannel], true)) return;
  Leg* dest = LegOf(*call, f[kDestUniqueid], f[kDestChannel], true);
  if (!dest) return;
  dest->listed = true;
  dest->dialled = true;

  if (placed_by_exchange) {
    // An Originate's first leg, the operator's phone: the start of an outgoing call, never an
    // incoming one.
    dest->operator_leg = true;
    if (std::optional<PendingRequest> request = ClaimRequest(dest->channel)) {
      if (call->request.empty()) call->request = request->id;
      dest->operator_number = request->number;
    }
    if (!IsLocal(dest->channel))
      StartParty(*call, *dest, CallRecord::Direction::kOutgoing, dest->operator_number, {},
                 !dest->operator_number.empty());
    return;
  }

  Leg* caller = LegOf(*call, f[kUniqueid], f[kChannel], false);
  if (!caller) return;
  caller->listed = true;
  if (caller->exten.empty()) caller->exten = Kept(f[kExten]);
  // A Local half dials where its other half was dialled: legs dialled through Local channels
  // by one channel (a queue's or a follow-me's members) count as dialled by that channel.
  Leg* origin = caller;
  if (IsLocal(caller->channel))
    if (Leg* half = call->FindChannel(OtherLocalHalf(caller->channel))) origin = half;
  dest->dialler = origin != caller && origin->dialled ? origin->dialler : caller->uniqueid;

  if (origin != caller && origin->operator_leg) {
    // An Originate through a Local channel: this leg rings the operator's own phone, and both
    // halves act for it from now on.
    dest->operator_leg = true;
    dest->operator_number = origin->operator_number;
    caller->stands_for = dest->uniqueid;
    origin->stands_for = dest->uniqueid;
    StartParty(*call, *dest, CallRecord::Direction::kOutgoing, dest->operator_number, {},
               !dest->operator_number.empty());
    return;
  }

  if (f[kChannelState] == kStateRing && !caller->dialled && !caller->operator_leg)
    StartParty(*call, *caller, CallRecord::Direction::kOutgoing, caller->exten, {}, true);
  if (Leg* party_leg = PartyLegFor(*call, *caller); party_leg && party_leg->party)
    LearnNumber(*call, *party_leg->party, f[kExten]);
  if (!IsLocal(dest->channel))
    StartParty(*call, *dest, CallRecord::Direction::kIncoming, f[kCallerNum], f[kCallerName], true);
}

void CallTracker::State::OnDialEnd(const Fields& f) {
  Call* call = CallOf(f[kDestUniqueid], f[kLinkedid], false);
  if (!call) return;
  Touch(*call);
  Leg* dest = call->Find(f[kDestUniqueid]);
  if (!dest) return;
  dest->listed = true;
  const DialStatus status = ReadDialStatus(f[kDialStatus]);

  if (dest->operator_leg) {
    // The operator's own phone: its answer is not the call's.
    if (dest->party && status != DialStatus::kAnswer && !dest->party->answered)
      dest->party->last_status = status;
    return;
  }
  if (status == DialStatus::kAnswer) MarkAnswered(*call, *dest);
  if (dest->party && !dest->party->answered) {
    if (status == DialStatus::kAnswer) {
      SendAnswered(*call, *dest);
    } else {
      dest->party->last_status = status;
    }
  }
  if (!Fields::Present(f[kChannel])) return;
  Leg* caller = call->Find(f[kUniqueid]);
  if (!caller) return;
  Leg* party_leg = PartyLegFor(*call, *caller);
  if (!party_leg || !party_leg->party) return;
  Party& party = *party_leg->party;
  if (party.direction != CallRecord::Direction::kOutgoing || party.answered) return;
  if (status == DialStatus::kAnswer)
    SendAnswered(*call, *party_leg);
  else
    party.last_status = status;
}

void CallTracker::State::OnHangup(const Fields& f) {
  Call* call = CallOf(f[kUniqueid], {}, false);
  if (!call) return;
  Touch(*call);
  Leg* leg = call->Find(f[kUniqueid]);
  if (!leg) return;
  const int cause = ToNumber(f[kCause]);
  if (leg->party && !leg->party->ended &&
      (--leg->party->live_legs == 0 || (leg->party->answered && leg->answered))) {
    // The phone's last channel in the call, or the one that took the call.
    Party& party = *leg->party;
    using Outcome = CallRecord::Outcome;
    Outcome outcome;
    if (party.answered) {
      outcome = Outcome::kAnswered;
    } else if (party.direction == CallRecord::Direction::kIncoming) {
      if (party.last_status == DialStatus::kBusy)
        outcome = Outcome::kBusy;
      else if (cause == kCauseAnsweredElsewhere || leg->sibling_answered)
        outcome = Outcome::kAnsweredElsewhere;
      else if (party.last_status == DialStatus::kNone && CauseMeansBusy(cause))
        outcome = Outcome::kBusy;
      else
        outcome = Outcome::kMissed;
    } else {
      switch (party.last_status) {
        case DialStatus::kBusy:
          outcome = Outcome::kBusy;
          break;
        case DialStatus::kNoAnswer:
        case DialStatus::kCancel:
          outcome = Outcome::kNoAnswer;
          break;
        case DialStatus::kFailed:
          outcome = Outcome::kFailed;
          break;
        default:
          outcome = CauseMeansBusy(cause)       ? Outcome::kBusy
                    : CauseMeansNoAnswer(cause) ? Outcome::kNoAnswer
                                                : Outcome::kFailed;
          break;
      }
    }
    HoldOrEnd(*call, *leg, party, outcome, cause, f[kCauseText]);
  }
  DropLeg(*call, *leg);
}

void CallTracker::State::OnBlindTransfer(const Fields& f) {
  if (f[kResult] != "Success") return;
  Call* call = CallOf(f[kTransfererUniqueid], {}, false);
  if (!call) return;
  Touch(*call);
  if (Leg* leg = call->Find(f[kTransfererUniqueid]); leg && leg->party)
    leg->party->transferred_to = Kept(f[kExtension]);
}

void CallTracker::State::OnAttendedTransfer(const Fields& f) {
  if (f[kResult] != "Success") return;
  Call* call = CallOf(f[kOrigTransfererUniqueid], {}, false);
  if (!call) return;
  Touch(*call);
  Leg* leg = call->Find(f[kOrigTransfererUniqueid]);
  if (!leg || !leg->party) return;
  // What the transferring phone dialled for its second call names the target best; the target
  // channel's caller id or phone otherwise.
  std::string_view target = f[kSecondTransfererExten];
  if (target.empty()) target = Known(f[kTargetCallerNum]);
  if (target.empty()) target = PhoneOf(f[kTargetChannel]);
  leg->party->transferred_to = Kept(target);
}

void CallTracker::State::OnOriginateResponse(const Fields& f) {
  if (f[kResponse] == "Success") {
    // The operator answered; the response names the number the call goes on to.
    Call* call = CallOf(f[kUniqueid], {}, false);
    if (!call) return;
    if (Leg* leg = call->Find(f[kUniqueid]); leg && leg->party)
      LearnNumber(*call, *leg->party, f[kExten]);
    return;
  }
  // A failure names the channel as the action wrote it. A request that no leg claimed failed
  // before the exchange rang anything: its records are its only trace.
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    const bool same =
        (!f[kActionId].empty() && it->id == f[kActionId]) || it->channel == f[kChannel];
    if (!same) continue;
    PendingRequest request = std::move(*it);
    requests.erase(it);
    // "PJSIP/101" -> "101"; "Local/101@from-internal" -> "101".
    std::string_view phone = request.channel;
    phone = phone.substr(std::min(phone.size(), phone.find('/') + 1));
    phone = phone.substr(0, phone.find('@'));
    if (phone.empty() || !Watched(phone)) return;
    Call none;
    none.request = request.id;
    Party party;
    party.direction = CallRecord::Direction::kOutgoing;
    party.extension = std::string(phone);
    party.number = request.number;
    party.ring_start = now;
    party.ring_utc = Utc();
    const int reason = ToNumber(f[kReason]);
    const CallRecord::Outcome outcome = reason == 5   ? CallRecord::Outcome::kBusy
                                        : reason == 3 ? CallRecord::Outcome::kNoAnswer
                                                      : CallRecord::Outcome::kFailed;
    SendEnded(none, party, outcome, 0, {}, now);
    return;
  }
  // A claimed leg failed: the phone's Hangup ends its records. An Originate made without
  // NoteRequest still learns its number here.
  for (Call& call : calls)
    for (Leg& leg : call.legs)
      if (leg.operator_leg && leg.party && !leg.party->number_known &&
          leg.channel.size() > f[kChannel].size() &&
          leg.channel.compare(0, f[kChannel].size(), f[kChannel]) == 0)
        LearnNumber(call, *leg.party, f[kExten]);
}

void CallTracker::State::OnListedChannel(const Fields& f) {
  Call* call = CallOf(f[kUniqueid], f[kLinkedid], false);
  if (!call) return;
  if (Leg* leg = call->Find(f[kUniqueid])) {
    leg->listed = true;
    Touch(*call);
  }
}

void CallTracker::State::FinishResync(bool listed) {
  resyncing = false;
  resync_id.clear();
  for (auto it = calls.begin(); it != calls.end();) {
    Call& call = *it;
    for (size_t i = 0; i < call.legs.size();) {
      Leg& leg = call.legs[i];
      if (listed && leg.listed) {
        ++i;
        continue;
      }
      if (leg.party && !leg.party->ended && --leg.party->live_legs == 0)
        SendEnded(call, *leg.party, CallRecord::Outcome::kUnknown, 0, {}, call.last_heard);
      by_uniqueid.Erase(leg.uniqueid);
      call.legs.erase(call.legs.begin() + static_cast<std::ptrdiff_t>(i));
    }
    ResolveHolds(call, {});
    if (call.legs.empty()) {
      by_linkedid.Erase(call.id);
      it = calls.erase(it);
    } else {
      ++it;
    }
  }
}

CallTracker::CallTracker(WatchedPhone watched) : state_(std::make_unique<State>()) {
  state_->watched = std::move(watched);
}
CallTracker::~CallTracker() = default;

void CallTracker::Feed(const ManagerBlock& block, Millis now, int64_t utc_ms) {
  state_->utc_clock = nullptr;
  state_->utc = utc_ms;
  Read(block, now);
}

void CallTracker::FeedWithUtcClock(const ManagerBlock& block, Millis now, UtcClock utc_clock) {
  state_->utc_clock = utc_clock;
  Read(block, now);
  state_->utc_clock = nullptr;
}

void CallTracker::Read(const ManagerBlock& block, Millis now) {
  State& s = *state_;
  // Most blocks are events the tracker does not read: they cost one lookup (the event's name
  // comes first in every block Asterisk writes).
  const std::string_view event = block.Tracked(kEvent);
  enum class Kind {
    kChannelState,
    kDialBegin,
    kDialEnd,
    kHangup,
    kBlind,
    kAttended,
    kOriginate,
    kListed,
    kListEnd,
    kResponse
  };
  Kind kind;
  if (event.empty()) {
    if (!s.resyncing || Fields::Present(event)) return;
    kind = Kind::kResponse;
  } else if (event == "Newchannel" || event == "Newstate") {
    // Only a phone that calls (Ring) and a channel that answers (Up) matter; a channel made
    // Down or ringing is followed from its DialBegin.
    const std::string_view state = block.Tracked(kChannelState);
    if (state != kStateRing && state != kStateUp) return;
    kind = Kind::kChannelState;
  } else if (event == "DialBegin") {
    kind = Kind::kDialBegin;
  } else if (event == "DialEnd") {
    kind = Kind::kDialEnd;
  } else if (event == "Hangup") {
    kind = Kind::kHangup;
  } else if (event == "BlindTransfer") {
    kind = Kind::kBlind;
  } else if (event == "AttendedTransfer") {
    kind = Kind::kAttended;
  } else if (event == "OriginateResponse") {
    kind = Kind::kOriginate;
  } else if (s.resyncing && event == "CoreShowChannel") {
    kind = Kind::kListed;
  } else if (s.resyncing && event == "CoreShowChannelsComplete") {
    kind = Kind::kListEnd;
  } else {
    return;
  }
  s.now = now;
  const Fields f{block};
  switch (kind) {
    case Kind::kChannelState:
      return s.OnChannelState(f);
    case Kind::kDialBegin:
      return s.OnDialBegin(f);
    case Kind::kDialEnd:
      return s.OnDialEnd(f);
    case Kind::kHangup:
      return s.OnHangup(f);
    case Kind::kBlind:
      return s.OnBlindTransfer(f);
    case Kind::kAttended:
      return s.OnAttendedTransfer(f);
    case Kind::kOriginate:
      return s.OnOriginateResponse(f);
    case Kind::kListed:
      if (f[kActionId] == s.resync_id) s.OnListedChannel(f);
      return;
    case Kind::kListEnd:
      if (f[kActionId] == s.resync_id) s.FinishResync(true);
      return;
    case Kind::kResponse:
      if (f[kActionId] == s.resync_id && f[kResponse] == "Error") s.FinishResync(false);
      return;
  }
}

void CallTracker::NoteRequest(std::string request_id, std::string_view channel,
                              std::string_view number) {
  State& s = *state_;
  if (s.requests.size() >= kMaxPendingRequests) s.requests.pop_front();
  s.requests.push_back({Kept(request_id), Kept(channel), Kept(number)});
}

void CallTracker::BeginResync(std::string action_id, Millis now, int64_t utc_ms) {
  State& s = *state_;
  s.now = now;
  s.utc = utc_ms;
  s.utc_clock = nullptr;
  s.resyncing = true;
  s.resync_id = std::move(action_id);
  for (Call& call : s.calls)
    for (Leg& leg : call.legs) leg.listed = false;
}

void CallTracker::Advance(Millis now, int64_t utc_ms) {
  State& s = *state_;
  s.now = now;
  s.utc = utc_ms;
  s.utc_clock = nullptr;
  while (!s.holds.empty() && s.holds.front().until <= now) {
    const State::Hold hold = std::move(s.holds.front());
    s.holds.pop_front();
    auto* found = s.by_linkedid.Find(hold.call);
    if (!found) continue;
    Call& call = **found;
    // A hold that was resumed and held again waits for its own, later entry.
    for (Party& party : call.parties)
      if (party.held && party.extension == hold.extension && party.held_at + kRingAgainWait <= now)
        s.EndHeld(call, party, party.held_outcome);
  }
  while (!s.calls.empty() && now - s.calls.front().last_heard >= kLongestSilence) {
    s.EndAllUnknown(s.calls.front());
    s.DropCall(s.calls.begin());
  }
}

Millis CallTracker::NextDeadline() const {
  const State& s = *state_;
  Millis next = s.calls.empty() ? kNever : s.calls.front().last_heard + kLongestSilence;
  if (!s.holds.empty()) next = std::min(next, s.holds.front().until);
  return next;
}

std::vector<CallRecord> CallTracker::TakeRecords() {
  std::vector<CallRecord> taken;
  taken.swap(state_->records);
  // A call makes its records a few at a time: room for them saves regrowing on every call.
  state_->records.reserve(std::min<size_t>(std::max<size_t>(taken.capacity(), 4), 64));
  return taken;
}

bool CallTracker::HasRecords() const { return !state_->records.empty(); }

const std::vector<CallRecord>& CallTracker::Records() const { return state_->records; }

void CallTracker::ClearRecords() { state_->records.clear(); }

void CallTracker::Clear() {
  State& s = *state_;
  s.records.clear();
  s.calls.clear();
  s.by_linkedid.Clear();
  s.by_uniqueid.Clear();
  s.requests.clear();
  s.holds.clear();
  s.resyncing = false;
  s.resync_id.clear();
}

size_t CallTracker::OpenCalls() const { return state_->calls.size(); }

// --- Text ---------------------------------------------------------------------------------

std::string_view EventText(CallRecord::Event event) {
  switch (event) {
    case CallRecord::Event::kRinging:
      return "ringing";
    case CallRecord::Event::kAnswered:
      return "answered";
    case CallRecord::Event::kEnded:
      return "ended";
  }
  return "";
}

std::string_view DirectionText(CallRecord::Direction direction) {
  return direction == CallRecord::Direction::kIncoming ? "incoming" : "outgoing";
}

std::string_view OutcomeText(CallRecord::Outcome outcome) {
  switch (outcome) {
    case CallRecord::Outcome::kNone:
      return "";
    case CallRecord::Outcome::kAnswered:
      return "answered";
    case CallRecord::Outcome::kAnsweredElsewhere:
      return "answeredElsewhere";
    case CallRecord::Outcome::kMissed:
      return "missed";
    case CallRecord::Outcome::kBusy:
      return "busy";
    case CallRecord::Outcome::kNoAnswer:
      return "noAnswer";
    case CallRecord::Outcome::kFailed:
      return "failed";
    case CallRecord::Outcome::kUnknown:
      return "unknown";
  }
  return "";
}

namespace {

// Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The writers below put a record's bytes straight into room reserved for it, each returning
// where it stopped: a record is written without a call per piece.

char* Put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// `value` in decimal, zero-padded to `width` digits. At most 20 bytes.
char* PutNumber(char* at, int64_t value, int width) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const int digits = static_cast<int>(end - buffer);
  for (int i = digits; i < width; ++i) *at++ = '0';
  return Put(at, std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

// Writes `value` as exactly `width` digits ending just before `end`.
void PutDigits(char* end, unsigned value, int width) {
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
}

// "12.345": at most 24 bytes.
char* PutSeconds(char* at, Millis duration) {
  const int64_t ms = std::max<int64_t>(0, duration.count());
  at = PutNumber(at, ms / 1000, 1);
  at[0] = '.';
  PutDigits(at + 4, static_cast<unsigned>(ms % 1000), 3);
  return at + 4;
}

constexpr size_t kLongestUtc = 48;

char* PutUtc(char* at, int64_t utc_ms) {
  int64_t days = utc_ms / 86400000;
  int64_t in_day = utc_ms % 86400000;
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  const auto ms = static_cast<unsigned>(in_day);
  if (year < 0 || year > 9999) {  // no time an exchange sends: written the long way
    at = PutNumber(at, year, 4);
    for (const auto& [separator, value, width] : {std::tuple{'-', month, 2},
                                                  {'-', day, 2},
                                                  {'T', ms / 3600000, 2},
                                                  {':', ms / 60000 % 60, 2},
                                                  {':', ms / 1000 % 60, 2},
                                                  {'.', ms % 1000, 3}}) {
      *at++ = separator;
      at = PutNumber(at, value, width);
    }
    *at++ = 'Z';
    return at;
  }
  char text[] = "0000-00-00T00:00:00.000Z";
  PutDigits(text + 4, static_cast<unsigned>(year), 4);
  PutDigits(text + 7, month, 2);
  PutDigits(text + 10, day, 2);
  PutDigits(text + 13, ms / 3600000, 2);
  PutDigits(text + 16, ms / 60000 % 60, 2);
  PutDigits(text + 19, ms / 1000 % 60, 2);
  PutDigits(text + 23, ms % 1000, 3);
  return Put(at, std::string_view(text, sizeof text - 1));
}

// A byte of text takes at most six in JSON ("\u001f", "\ufffd").
constexpr size_t JsonStringBound(std::string_view text) { return 2 + 6 * text.size(); }

// The bytes a JSON string writes as they are: printable US-ASCII but the quote and backslash.
struct PlainBytes {
  bool plain[256];
};
constexpr PlainBytes MakePlainBytes() {
  PlainBytes table{};
  for (int c = 0x20; c < 0x7F; ++c) table.plain[c] = c != '"' && c != '\\';
  return table;
}
constexpr PlainBytes kPlainBytes = MakePlainBytes();

char* PutJsonString(char* at, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *at++ = '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlainBytes.plain[c]) {
      *at++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (const size_t n = Utf8CharLength(text, i)) {
        at = Put(at, text.substr(i, n));
        i += n;
      } else {
        at = Put(at, "\\ufffd");
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        at = Put(at, "\\\"");
        break;
      case '\\':
        at = Put(at, "\\\\");
        break;
      case '\n':
        at = Put(at, "\\n");
        break;
      case '\r':
        at = Put(at, "\\r");
        break;
      case '\t':
        at = Put(at, "\\t");
        break;
      default: {  // the other control characters and DEL
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        at = Put(at, std::string_view(escape, sizeof escape));
      }
    }
    ++i;
  }
  *at++ = '"';
  return at;
}

// Grows `out` by `bound` bytes, has `write` fill them from the old end and cuts `out` to what
// it wrote. A small piece is written on the stack first, so `out` is not zero-filled for it.
template <typename Write>
void AppendWritten(std::string& out, size_t bound, Write write) {
  char small[1024];
  if (bound <= sizeof small) {
    out.append(small, static_cast<size_t>(write(small) - small));
    return;
  }
  const size_t old = out.size();
  out.resize(old + bound);
  out.resize(static_cast<size_t>(write(out.data() + old) - out.data()));
}

}  // namespace

std::string UtcText(int64_t utc_ms) {
  std::string out;
  AppendWritten(out, kLongestUtc, [&](char* at) { return PutUtc(at, utc_ms); });
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  AppendWritten(out, JsonStringBound(text), [&](char* at) { return PutJsonString(at, text); });
}

std::string CallRecord::ToJson() const {
  std::string out;
  AppendJson(out);
  return out;
}

void CallRecord::AppendJson(std::string& out) const {
  // The keys, the punctuation, the names of the event, direction and outcome, the time, two
  // durations and a cause take well under this.
  constexpr size_t kFixedBound = 400;
  const size_t bound = kFixedBound + JsonStringBound(call) + JsonStringBound(number) +
                       JsonStringBound(name) + JsonStringBound(extension) +
                       JsonStringBound(request) + JsonStringBound(cause_text) +
                       JsonStringBound(transferred_to);
  AppendWritten(out, bound, [&](char* at) {
    at = Put(at, "{\"call\":");
    at = PutJsonString(at, call);
    at = Put(at, ",\"event\":\"");
    at = Put(at, EventText(event));
    at = Put(at, "\",\"direction\":\"");
    at = Put(at, DirectionText(direction));
    at = Put(at, "\",\"number\":");
    at = PutJsonString(at, number);
    at = Put(at, ",\"name\":");
    at = PutJsonString(at, name);
    at = Put(at, ",\"extension\":");
    at = PutJsonString(at, extension);
    at = Put(at, ",\"time\":\"");
    at = PutUtc(at, utc_ms);
    at = Put(at, "\",\"request\":");
    at = PutJsonString(at, request);
    if (event == Event::kEnded) {
      at = Put(at, ",\"outcome\":\"");
      at = Put(at, OutcomeText(outcome));
      at = Put(at, "\",\"ringSeconds\":");
      at = PutSeconds(at, ring);
      at = Put(at, ",\"talkSeconds\":");
      at = PutSeconds(at, talk);
      at = Put(at, ",\"cause\":");
      at = PutNumber(at, cause, 1);
      at = Put(at, ",\"causeText\":");
      at = PutJsonString(at, cause_text);
      at = Put(at, ",\"transferredTo\":");
      at = PutJsonString(at, transferred_to);
    }
    *at++ = '}';
    return at;
  });
}

}  // namespace dorvex
