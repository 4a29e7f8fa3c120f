// What the POSIX sockets share with the test peers' sockets (tests/support).
#pragma once
#include <sys/socket.h>

#include "platform/socket.h"

namespace dorvex::platform {

Error FromErrno(int error);
// Non-blocking, closed on exec, and (where the system has it) never raising SIGPIPE.
Error MakeNonBlocking(int fd);
socklen_t ToSocketAddress(const IpAddress& address, uint16_t port, sockaddr_storage& out);
uint16_t PortOf(intptr_t handle);

}  // namespace dorvex::platform
