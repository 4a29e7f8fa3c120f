/*
 * Checks over loopback how CheckConnect reports the state of a connect. The parameterized test
 * starts a connect with a zero timeout, polls until the outcome is settled, then asks once more to
 * see that the answer is kept. A second test follows one socket from connected, with data waiting,
 * to closed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/socket.h"

using dorvex::platform::ConnectOutcome;
using dorvex::platform::TcpListener;
using dorvex::platform::TcpSocket;

namespace {

uint32_t Loopback() {
  uint32_t a = 0;
  EXPECT_TRUE(dorvex::platform::ParseIpv4("127.0.0.1", a));
  return a;
}

// A port nobody listens on: one the system just gave a listener that is closed again.
uint16_t FreePort() {
  TcpListener l;
  EXPECT_EQ(l.Listen(0, 1), 0);
  const uint16_t port = l.LocalPort();
  l.Close();
  return port;
}

struct ConnectCase {
  const char* name;
  bool listening;
  ConnectOutcome outcome;
  int error;
};

class CheckConnectTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(CheckConnectTest, TellsHowAStartedConnectEnded) {
  const ConnectCase& c = GetParam();
  TcpListener listener;
  uint16_t port = 0;
  if (c.listening) {
    // Nothing accepts here: the system completes the handshake from the listen backlog, so the
    // client can still reach kConnected.
    ASSERT_EQ(listener.Listen(0, 4), 0);
    port = listener.LocalPort();
  } else {
    port = FreePort();
  }
  TcpSocket s;
  ASSERT_EQ(s.Create(), 0);
  int error = -1;
  const ConnectOutcome started = s.Connect(Loopback(), port, 0, error);
  if (c.listening) {
    ASSERT_NE(started, ConnectOutcome::kFailed) << error;
  }
  // A refusal may take a second where the system retries the SYN; a few checks elsewhere.
  ConnectOutcome now = ConnectOutcome::kTimedOut;
  int checks = 0;
  // At most 400 checks 10 ms apart, so about four seconds; if the connect never settles, `now`
  // stays kTimedOut and the comparison below fails.
  for (; checks < 400; ++checks) {
    now = s.CheckConnect(error);
    if (now != ConnectOutcome::kTimedOut) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(now, c.outcome);
  EXPECT_EQ(error, c.error);
  if (c.listening) {
    // `checks` counts the sleeps before the deciding check, so a loopback connect gets about 50
    // ms.
    EXPECT_LE(checks, 5);
  }
  // Told again, although the system gives a failure's number only once.
  int again = -1;
  // `again` starts at -1, so even the expected 0 of the listening case must have been written by
  // this call.
  EXPECT_EQ(s.CheckConnect(again), c.outcome);
  EXPECT_EQ(again, c.error);
}

INSTANTIATE_TEST_SUITE_P(Connects, CheckConnectTest,
                         testing::Values(ConnectCase{"listening", true, ConnectOutcome::kConnected,
                                                     0},
                                         ConnectCase{"refused", false, ConnectOutcome::kFailed,
                                                     dorvex::platform::kSocketRefused}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConnect, AConnectedSocketStaysConnectedAndAClosedOneFails) {
  TcpListener listener;
  ASSERT_EQ(listener.Listen(0, 4), 0);
  TcpSocket s;
  ASSERT_EQ(s.Create(), 0);
  int error = -1;
  ASSERT_NE(s.Connect(Loopback(), listener.LocalPort(), 2000, error), ConnectOutcome::kFailed);
  TcpSocket peer;
  ASSERT_EQ(listener.Accept(2000, peer), 0);
  ASSERT_TRUE(peer.IsOpen());
  size_t sent = 0;
  bool nothing = false;
  // The byte stays unread in `s`, so the next check runs on a socket with data pending.
  ASSERT_EQ(peer.SendAll("x", 1, sent, nothing), 0);
  EXPECT_EQ(s.CheckConnect(error), ConnectOutcome::kConnected);
  EXPECT_EQ(error, 0);
  s.Close();
  EXPECT_EQ(s.CheckConnect(error), ConnectOutcome::kFailed);
  // `error` held 0 from the check before, so the closed socket must overwrite it.
  EXPECT_EQ(error, dorvex::platform::kSocketNotASocket);
}

}  // namespace
