// What the Windows sockets share with the notice window and the test peers' sockets
// (tests/support).
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.h"

namespace dorvex::platform {

Error FromWinsock(int error);
bool EnsureWinsock();
// Non-blocking and not inherited by child processes.
Error MakeNonBlocking(SOCKET s);
int ToSocketAddress(const IpAddress& address, uint16_t port, sockaddr_storage& out);
uint16_t PortOf(intptr_t handle);
// Waits at most `timeout_ms` until `s` has something to deliver (or a connection to accept).
Error SelectReadable(SOCKET s, int timeout_ms, bool& ready_out);

}  // namespace dorvex::platform
