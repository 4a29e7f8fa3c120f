/*
 * Exercises non-blocking connects and address parsing against real loopback sockets. The connect
 * tests start a connect and then ask CheckConnect how it ended, where kTimedOut stands for an
 * attempt still under way. They cover accepted and refused ports in both families, a socket closed
 * after use and a socket given an address of the wrong family. The address tests feed text to
 * ParseIpAddress and ResolveAddresses and compare the bytes that come back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/error_printing.h"
#include "support/test_sockets.h"

using dorvex::Error;
using dorvex::platform::ConnectOutcome;
using dorvex::platform::IpAddress;
using dorvex::platform::IpFamily;
using dorvex::platform::TcpSocket;
using dorvex::test::Loopback;
using dorvex::test::TcpListener;

namespace {

// A port nobody listens on: one the system just gave a listener that is closed again.
uint16_t FreePort(IpFamily family) {
  // Port 0 leaves the choice to the system, so the number has to be read from the listener before
  // it is closed.
  TcpListener l;
  EXPECT_EQ(l.Listen(0, 1, family), Error::kOk);
  const uint16_t port = l.LocalPort();
  l.Close();
  return port;
}

const char* FamilyName(IpFamily family) { return family == IpFamily::kV6 ? "v6" : "v4"; }

// One row of the connect table: whether a listener is there, and the outcome and error that
// CheckConnect must settle on.
struct ConnectCase {
  const char* name;
  IpFamily family;
  bool listening;
  ConnectOutcome outcome;
  Error error;
};

class CheckConnectTest : public testing::TestWithParam<ConnectCase> {};

TEST_P(CheckConnectTest, TellsHowAStartedConnectEnded) {
  const ConnectCase& c = GetParam();
  TcpListener listener;
  uint16_t port = 0;
  if (c.listening) {
    ASSERT_EQ(listener.Listen(0, 4, c.family), Error::kOk);
    port = listener.LocalPort();
  } else {
    port = FreePort(c.family);
  }
  TcpSocket s;
  ASSERT_EQ(s.Create(c.family), Error::kOk);
  // No row expects kNetworkFailed, so the error comparisons below pass only if the calls really
  // wrote their result.
  Error error = Error::kNetworkFailed;
  // With a wait of 0 the connect may still be pending on return. A refused port may also fail
  // right here, which is why only the listening rows assert on the immediate result.
  const ConnectOutcome started = s.Connect(Loopback(c.family), port, 0, error);
  if (c.listening) {
    ASSERT_NE(started, ConnectOutcome::kFailed) << testing::PrintToString(error);
  }
  // A refusal may take a second where the system retries the SYN; a few checks elsewhere.
  ConnectOutcome now = ConnectOutcome::kTimedOut;
  int checks = 0;
  // Up to 400 checks with 10 ms sleeps give a pending connect at least 4 seconds to settle.
  for (; checks < 400; ++checks) {
    now = s.CheckConnect(error);
    if (now != ConnectOutcome::kTimedOut) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(now, c.outcome);
  EXPECT_EQ(error, c.error);
  if (c.listening) {
    // The break skips the increment, so checks counts only the pending answers: a listening port
    // must be connected by the sixth check, after about 50 ms of sleeping.
    EXPECT_LE(checks, 5);
  }
  // Told again, although the system gives a failure's code only once.
  Error again = Error::kNetworkFailed;
  EXPECT_EQ(s.CheckConnect(again), c.outcome);
  EXPECT_EQ(again, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Connects, CheckConnectTest,
    testing::Values(
        ConnectCase{"listening_v4", IpFamily::kV4, true, ConnectOutcome::kConnected, Error::kOk},
        ConnectCase{"refused_v4", IpFamily::kV4, false, ConnectOutcome::kFailed, Error::kRefused},
        ConnectCase{"listening_v6", IpFamily::kV6, true, ConnectOutcome::kConnected, Error::kOk},
        ConnectCase{"refused_v6", IpFamily::kV6, false, ConnectOutcome::kFailed, Error::kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckConnect, AConnectedSocketStaysConnectedAndAClosedOneFails) {
  for (const IpFamily family : {IpFamily::kV4, IpFamily::kV6}) {
    SCOPED_TRACE(FamilyName(family));
    TcpListener listener;
    ASSERT_EQ(listener.Listen(0, 4, family), Error::kOk);
    TcpSocket s;
    ASSERT_EQ(s.Create(family), Error::kOk);
    Error error = Error::kNetworkFailed;
    ASSERT_NE(s.Connect(Loopback(family), listener.LocalPort(), 2000, error),
              ConnectOutcome::kFailed);
    TcpSocket peer;
    ASSERT_EQ(listener.Accept(2000, peer), Error::kOk);
    ASSERT_TRUE(peer.IsOpen());
    size_t sent = 0;
    bool nothing = false;
    // The byte is sent before CheckConnect, which must neither consume it nor take it for a
    // failure: Receive below still gets exactly one byte, then kWouldBlock.
    ASSERT_EQ(dorvex::test::SendAll(peer, "x", 1, sent, nothing), Error::kOk);
    EXPECT_EQ(s.CheckConnect(error), ConnectOutcome::kConnected);
    EXPECT_EQ(error, Error::kOk);
    bool ready = false;
    EXPECT_EQ(s.WaitReadable(2000, ready), Error::kOk);
    char byte = 0;
    size_t got = 0;
    EXPECT_EQ(s.Receive(&byte, 1, got), Error::kOk);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(s.Receive(&byte, 1, got), Error::kWouldBlock);
    s.Close();
    // The earlier success must not be remembered once the socket is closed.
    EXPECT_EQ(s.CheckConnect(error), ConnectOutcome::kFailed);
    EXPECT_EQ(error, Error::kNoSocket);
  }
}

// A socket of one family cannot reach an address of the other: the connect fails at once, so a
// caller goes on to the next address.
TEST(CheckConnect, AnAddressOfTheOtherFamilyFailsAtOnce) {
  TcpListener listener;
  ASSERT_EQ(listener.Listen(0, 4), Error::kOk);
  TcpSocket s;
  ASSERT_EQ(s.Create(IpFamily::kV6), Error::kOk);
  // Starts as kOk so that the last check proves the failing connect stored an error; which one is
  // left open.
  Error error = Error::kOk;
  EXPECT_EQ(s.Connect(Loopback(IpFamily::kV4), listener.LocalPort(), 100, error),
            ConnectOutcome::kFailed);
  EXPECT_NE(error, Error::kOk);
}

TEST(Addresses, LiteralsAreTakenWithoutAResolver) {
  struct Case {
    const char* text;
    bool literal;
    IpFamily family;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"127.0.0.1", true, IpFamily::kV4, {127, 0, 0, 1}},
      {"10.1.2.3", true, IpFamily::kV4, {10, 1, 2, 3}},
      {"::1", true, IpFamily::kV6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fd00::2", true, IpFamily::kV6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {"::ffff:10.0.0.1",
       true,
       IpFamily::kV6,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}},
      {"[::1]", false, IpFamily::kV4, {}},
      {"localhost", false, IpFamily::kV4, {}},
      {"1.2.3", false, IpFamily::kV4, {}},
      {"", false, IpFamily::kV4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IpAddress a;
    ASSERT_EQ(dorvex::platform::ParseIpAddress(c.text, a), c.literal);
    // Rows that are not literals carry only filler in family and bytes.
    if (!c.literal) continue;
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + a.Size()), c.bytes);
    std::vector<IpAddress> found;
    ASSERT_EQ(dorvex::platform::ResolveAddresses(c.text, found), Error::kOk);
    EXPECT_EQ(found, std::vector<IpAddress>{a});
  }
}

TEST(Addresses, ANameGivesEachOfItsAddressesOnce) {
  std::vector<IpAddress> found;
  ASSERT_EQ(dorvex::platform::ResolveAddresses("localhost", found), Error::kOk);
  ASSERT_FALSE(found.empty());
  for (size_t i = 0; i < found.size(); ++i) {
    // Compares each pair once, so a duplicate anywhere in the list is caught.
    for (size_t j = i + 1; j < found.size(); ++j) EXPECT_FALSE(found[i] == found[j]);
  }
  EXPECT_NE(std::find(found.begin(), found.end(), Loopback(IpFamily::kV4)), found.end())
      << "localhost is 127.0.0.1";
  // No such name; where no name server answers, the resolver cannot tell for now.
  const Error none = dorvex::platform::ResolveAddresses("no-such-host.invalid", found);
  EXPECT_TRUE(none == Error::kHostNotFound || none == Error::kNetworkFailed)
      << testing::PrintToString(none);
  // The vector still held localhost's addresses when it was passed in, so a failed lookup has to
  // clear it.
  EXPECT_TRUE(found.empty());
}

}  // namespace
