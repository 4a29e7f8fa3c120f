#include "drivers/notice_driver_win32.h"

#include <algorithm>

namespace dorvex {

NoticeDriver::NoticeDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers)
    : link_(std::move(link)), handlers_(std::move(handlers)) {
  window_ = platform::NoticeWindow::ForThisThread();
  id_ = window_->Add(this);
  // A reconnect's name lookup must not wait on the client's thread: one still running fails
  // that attempt, and a later one takes its result.
  link_->SetReconnectLookupWait(0);
  link_->OnNewSocket([this](const platform::TcpSocket& s) { window_->Watch(s, id_); });
  link_->OnClosingSocket([this](const platform::TcpSocket& s) { window_->Unwatch(s); });
  if (const platform::TcpSocket* s = link_->SocketWhileOpen()) window_->Watch(*s, id_);
  // The login's reply may have brought lines, and bytes may have come before the watch began.
  window_->PostTurn(id_);
  Reschedule();
}

NoticeDriver::~NoticeDriver() {
  Stop();
  link_.reset();  // closes the socket, unwatching it first
}

void NoticeDriver::Stop() {
  if (stopped_) return;
  stopped_ = true;
  window_->ClearDeadline(id_);
  window_->Remove(id_);
}

Error NoticeDriver::Originate(std::u16string_view peer, std::u16string_view number,
                              std::u16string_view context) {
  const Error e = link_->Originate(peer, number, context);
  if (e != Error::kOk) return e;
  link_->Flush();
  Reschedule();
  return e;
}

Error NoticeDriver::Call(std::u16string_view peer, std::u16string_view number,
                         std::u16string_view context, std::string& request_id) {
  const Error e = link_->Call(peer, number, context, request_id);
  if (e != Error::kOk) return e;
  link_->Flush();
  Reschedule();
  return e;
}

void NoticeDriver::SetTracking(bool on) {
  link_->SetTracking(on);
  Reschedule();
}

// Each runs a turn. The window never calls us inside one of our own callbacks, so a host that
// pumps messages inside ExternalEvent does not start a turn within a turn.
void NoticeDriver::OnSocketNotice() { RunTurn(); }
void NoticeDriver::OnDeadline() {
  armed_for_ = Millis::min();  // spent: the next deadline is set whatever it is
  RunTurn();
}
void NoticeDriver::OnTurn() { RunTurn(); }

void NoticeDriver::RunTurn() {
  bool more = false;
  try {
    // The notice itself is never trusted alone, nor a deadline's: the socket is asked what
    // happened each time.
    more = link_->Readable();
  } catch (...) {
  }
  std::vector<std::u16string> calls = link_->TakeCalls();
  const bool arrived = link_->RecordsArrived();
  Reschedule();
  if (more) window_->PostTurn(id_);
  for (const std::u16string& caller : calls) handlers_.on_call(caller);
  // Each incoming call's event empties the host's queue, a nudge with it: it is raised again
  // after them while records wait.
  const size_t waiting = link_->RecordsWaiting();
  if (waiting > 0 && (arrived || !calls.empty()) && handlers_.on_records) {
    handlers_.on_records(waiting);
  }
}

void NoticeDriver::Reschedule() {
  // Most turns leave the deadline where it was: the timer is only set again when it moves.
  const Millis next = link_->NextDeadline();
  if (next == armed_for_) return;
  armed_for_ = next;
  if (next == SessionCore::kNever) {
    window_->ClearDeadline(id_);
    return;
  }
  const auto left = (next - link_->Now()).count();
  window_->SetDeadline(id_, static_cast<uint32_t>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000)));
}

EventQueuePolicy PlatformEventQueue() { return {true, 0}; }

std::unique_ptr<SessionDriver> StartPlatformDriver(std::unique_ptr<SessionLink> link,
                                                   SessionHandlers handlers) {
  return std::make_unique<NoticeDriver>(std::move(link), std::move(handlers));
}

}  // namespace dorvex
