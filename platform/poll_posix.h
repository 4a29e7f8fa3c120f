// poll() as the POSIX seams wait with it: restarted after a signal with the time that is left,
// the remainder rounded up so that a short wait never turns into no wait at all.
#pragma once
#include <poll.h>

namespace dorvex::platform {

// timeout_ms < 0 waits without bound. Returns poll's count, or -1 with errno set.
int PollRestarting(pollfd* fds, nfds_t count, int timeout_ms);

}  // namespace dorvex::platform
