// The Windows driver: everything on the client's thread, through the client's own message loop.
// The socket's notices (connect, arrival, room to send, close) and one timer set to the core's
// next deadline reach a message-only window of the thread; each notice runs a turn at once. A
// burst is worked one turn of at most 1001 lines per message, so the client's own messages run
// in between. Nothing here waits.
#pragma once
#if defined(_WIN32)
#include <cstdint>
#include <memory>

#include "drivers/session_driver.h"
#include "platform/notice_window.h"

namespace dorvex {

class NoticeDriver final : public SessionDriver, private platform::NoticeTarget {
 public:
  // Throws std::runtime_error when the system gives the thread no window or timer.
  NoticeDriver(std::unique_ptr<SessionLink> link, SessionHandlers handlers);
  ~NoticeDriver() override;
  void Stop() override;

  Error Originate(std::u16string_view peer, std::u16string_view number,
                  std::u16string_view context) override;
  Error Call(std::u16string_view peer, std::u16string_view number, std::u16string_view context,
             std::string& request_id) override;
  void SetTracking(bool on) override;
  RecordQueue TakeRecords() override { return link_->TakeRecords(); }
  void KeepOlderRecords(RecordQueue older) override { link_->KeepOlderRecords(std::move(older)); }

 private:
  friend struct DriverProbe;  // the tests' view of the session
  void OnSocketNotice() override;
  void OnDeadline() override;
  void OnTurn() override;
  void RunTurn();
  void Reschedule();

  std::unique_ptr<SessionLink> link_;
  SessionHandlers handlers_;
  std::shared_ptr<platform::NoticeWindow> window_;
  uint32_t id_ = 0;
  Millis armed_for_ = Millis::min();  // the deadline the window's timer is set for
  bool stopped_ = false;              // the window no longer calls us
};

}  // namespace dorvex
#endif
