// The wake signal as an eventfd, waited on with poll.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/poll_posix.h"
#include "platform/wake.h"

namespace dorvex::platform {
// The signal is the counter of a non-blocking eventfd: raising adds one, lowering reads it back to
// zero, and both waits only poll it, so it stays raised until Lower().
WakeSignal::WakeSignal() : handle_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeSignal::~WakeSignal() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool WakeSignal::Valid() const { return handle_ >= 0; }

void WakeSignal::Raise() {
  const uint64_t one = 1;
  if (handle_ >= 0) {
    // A full counter (never reached) would still leave it raised.
    [[maybe_unused]] ssize_t n = ::write(static_cast<int>(handle_), &one, sizeof one);
  }
}

void WakeSignal::Lower() {
  uint64_t count = 0;
  if (handle_ >= 0) {
    // One read takes the whole count: after three raises it gets 3 and leaves 0. On a count of 0
    // it fails at once instead of blocking.
    [[maybe_unused]] ssize_t n = ::read(static_cast<int>(handle_), &count, sizeof count);
  }
}

bool WakeSignal::Wait(int timeout_ms) {
  if (handle_ < 0) return false;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  return PollRestarting(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN) != 0;
}

Error WaitSocketOrSignal(const TcpSocket* socket, bool want_write, WakeSignal& signal,
                         int timeout_ms, bool& readable_out, bool& writable_out, bool& raised_out) {
  readable_out = writable_out = raised_out = false;
  pollfd fds[2];
  nfds_t count = 0;
  // The signal is entry 0, so a socket is entry 1. poll skips a negative descriptor and zeroes its
  // revents: an invalid signal reads as not raised.
  fds[count++] = pollfd{static_cast<int>(signal.handle_), POLLIN, 0};
  if (socket && socket->IsOpen()) {
    const short events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    fds[count++] = pollfd{static_cast<int>(socket->handle_), events, 0};
  }
  if (PollRestarting(fds, count, timeout_ms) < 0) return Error::kInvalidArgument;
  raised_out = (fds[0].revents & POLLIN) != 0;
  if (count > 1) {
    // POLLERR and POLLHUP arrive unasked; counting them as readable keeps a dead socket from going
    // unreported.
    readable_out = (fds[1].revents & ~POLLOUT) != 0;
    writable_out = (fds[1].revents & POLLOUT) != 0;
  }
  return Error::kOk;
}

}  // namespace dorvex::platform
