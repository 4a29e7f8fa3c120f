// ManagerConnection against a scripted peer on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "support/environment.h"
#include "support/ports.h"
#include "telephony/ManagerConnection.h"
#include "tools/fake_exchange/exchange.h"

namespace {

using dorvex::ConnectionError;
using dorvex::ManagerConnection;
using dorvex::SocketError;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using dorvex::test::UnansweredPort;
using Kind = ConnectionError::Kind;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The failure of `call`: its kind and message, or kind -1 when it did not fail.
struct Failure {
  int kind = -1;
  std::string message;
  int code = 0;  // socket errors only
};

// Turns a thrown error into plain values. The SocketError handler stands first to keep the code;
// exceptions of other types pass through and fail the test.
Failure FailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SocketError& e) {
    return {static_cast<int>(e.Reason()), e.what(), e.Code()};
  } catch (const ConnectionError& e) {
    return {static_cast<int>(e.Reason()), e.what(), 0};
  }
  return {};
}

// A call that does not fail yields kind -1 and an empty message. The message alone would not tell,
// because the errors for a missing host or port have empty messages too.
void ExpectFailure(const std::function<void()>& call, Kind kind, const std::string& message) {
  Failure f = FailureOf(call);
  EXPECT_EQ(f.kind, static_cast<int>(kind)) << "message: " << f.message;
  EXPECT_EQ(f.message, message);
}

void ExpectSocketFailure(const std::function<void()>& call, int code) {
  Failure f = FailureOf(call);
  EXPECT_EQ(f.kind, static_cast<int>(Kind::kSocket)) << "message: " << f.message;
  EXPECT_EQ(f.code, code) << "message: " << f.message;
}

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// As the component configures it.
void Configure(ManagerConnection& conn, uint16_t port) {
  conn.SetHost(u"127.0.0.1");
  conn.SetPort(port);
  conn.SetConnectTimeout(100);
  conn.SetReadTimeout(10);
}

// ReadLn, retrying read time-outs for up to `patience` (the peer's bytes may still be coming).
std::u16string ReadLnPatiently(ManagerConnection& conn,
                               milliseconds patience = milliseconds(2000)) {
  // Each attempt waits for the connection's own read time-out, so the total may run a little past
  // patience. A failure other than a time-out is passed on at once. Retrying works because a
  // time-out leaves the connection open.
  const auto until = Clock::now() + patience;
  for (;;) {
    try {
      return conn.ReadLn();
    } catch (const ConnectionError& e) {
      if (e.Reason() != Kind::kReadTimedOut || Clock::now() > until) throw;
    }
  }
}

class ManagerConnectionTest : public ::testing::Test {
 protected:
  // Runs before each test body, so a test may still change the port or the time-outs before it
  // calls Connect.
  void SetUp() override { Configure(conn, peer.Port()); }
  // Connects, then has the peer reset the connection. The peer waits for a first line: a
  // reset that overtook the end of the client's own connect would fail Connect instead.
  void ConnectThenReset() {
    // The peer's steps are queued before Connect, so they are in place when the client arrives.
    peer.AwaitReceived("up\r\n").ResetConnection();
    conn.Connect();
    conn.WriteLn(u"up");
    // From here the peer is done with the connection while conn has not looked yet; each test that
    // uses this finds out through a different call.
    ASSERT_TRUE(peer.WaitUntilDisconnected());
  }
  // Declared ahead of conn, so the peer outlives the connection when the fixture is destroyed.
  Exchange peer{kScripted};
  ManagerConnection conn;
};

// 70000 - 65536 = 4464; -1 has all 16 low bits set and becomes 65535; 65536 becomes 0. Host and
// time-outs come back as given.
TEST(ManagerConnectionSettings, PortKeepsTheLow16BitsAndTimeoutsAreKept) {
  const struct {
    int32_t set;
    uint16_t got;
  } cases[] = {{70000, 4464}, {-1, 65535}, {65536, 0}, {65535, 65535}, {0, 0}, {5038, 5038}};
  ManagerConnection conn;
  for (const auto& c : cases) {
    conn.SetPort(c.set);
    EXPECT_EQ(conn.Port(), c.got) << c.set;
  }
  conn.SetHost(u"pbx.example");
  conn.SetConnectTimeout(250);
  conn.SetReadTimeout(7);
  EXPECT_EQ(conn.Host(), u"pbx.example");
  EXPECT_EQ(conn.ConnectTimeout(), 250);
  EXPECT_EQ(conn.ReadTimeout(), 7);
}

TEST(ManagerConnectionErrors, SocketErrorMessages) {
  // The message is a line with the code, CR LF, then the description. A code without a
  // description, here 10065, keeps the first line and its line break.
  const struct {
    int code;
    const char* message;
  } cases[] = {
      {10053, "Socket Error # 10053\r\nSoftware caused connection abort."},
      {10054, "Socket Error # 10054\r\nConnection reset by peer."},
      {10058, "Socket Error # 10058\r\nCannot send or receive after socket is closed."},
      {10060, "Socket Error # 10060\r\nConnection timed out."},
      {10061, "Socket Error # 10061\r\nConnection refused."},
      {11001, "Socket Error # 11001\r\nHost not found."},
      {10065, "Socket Error # 10065\r\n"},
  };
  for (const auto& c : cases) {
    SocketError e(c.code);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Reason(), Kind::kSocket);
  }
}

// Before any Connect the two queries answer false, while reading and writing throw.
TEST(ManagerConnectionNeverOpened, EverythingButConnectRefuses) {
  ManagerConnection conn;
  EXPECT_FALSE(conn.Connected());
  EXPECT_FALSE(conn.LineReady());
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kNotConnected, "Not Connected");
  ExpectFailure([&] { conn.ReadLn(); }, Kind::kNotConnected, "Not Connected");
}

TEST(ManagerConnectionConnect, HostAndPortRequiredLeaveTheStateAsItWas) {
  ManagerConnection conn;
  Configure(conn, 5038);
  conn.SetHost(u"");
  ExpectFailure([&] { conn.Connect(); }, Kind::kHostRequired, "");
  conn.SetHost(u"127.0.0.1");
  // Kept as 0 in 16 bits, and port 0 counts as not set.
  conn.SetPort(65536);
  ExpectFailure([&] { conn.Connect(); }, Kind::kPortRequired, "");
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kNotConnected, "Not Connected");

  // On a connection the peer has closed, the settings errors do not reset it to never-opened.
  Exchange peer{kScripted};
  // The peer hangs up once the connection is made; the read below is what lets conn notice.
  peer.CloseConnection();
  conn.SetPort(peer.Port());
  conn.Connect();
  ExpectFailure([&] { ReadLnPatiently(conn); }, Kind::kClosedGracefully,
                "Connection Closed Gracefully.");
  conn.SetHost(u"");
  ExpectFailure([&] { conn.Connect(); }, Kind::kHostRequired, "");
  // Still the closed error, not "Not Connected": the refused Connect left the earlier state alone.
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kClosedGracefully,
                "Connection Closed Gracefully.");
}

TEST_F(ManagerConnectionTest, ConnectReturnsOnceEstablishedNotAfterTheTimeout) {
  // Far above the 1000 ms bound below, so a Connect that sat out its time-out would fail the test.
  conn.SetConnectTimeout(5000);
  const auto start = Clock::now();
  conn.Connect();
  EXPECT_LT(MillisSince(start), 1000);
  EXPECT_TRUE(conn.Connected());
  EXPECT_TRUE(peer.WaitUntilAccepted(1));
}

TEST_F(ManagerConnectionTest, HostNameIsResolved) {
  conn.SetHost(u"localhost");  // from the hosts file: no query leaves the machine
  conn.Connect();
  conn.WriteLn(u"ping");
  EXPECT_TRUE(peer.WaitUntilReceived("ping\r\n"));
}

TEST_F(ManagerConnectionTest, WrittenLinesOnTheWire) {
  // WriteLn appends CR LF whatever the text ends with, and sends one byte per UTF-16 unit, a
  // question mark for units above 7F. The emoji in the last case is two units, so its five units
  // become 7F and four question marks.
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"Action: login", "Action: login\r\n"},
      {u"\r\n.\r\n", "\r\n.\r\n\r\n"},
      {u"", "\r\n"},
      {u"Caller \u0416!", "Caller ?!\r\n"},  // a Cyrillic letter: one byte per character
      {std::u16string(u"\x7F\x80\xFF\U0001F600", 5), "\x7F???\x3F\r\n"},
  };
  conn.Connect();
  std::string expected;
  for (const auto& c : cases) {
    conn.WriteLn(c.text);
    expected += c.bytes;
  }
  ASSERT_TRUE(peer.WaitUntilReceived(expected));
  EXPECT_EQ(peer.Received(), expected);  // nothing more, nothing held back
}

TEST_F(ManagerConnectionTest, ReadLineTerminators) {
  peer.Send("abc\r\nabc\nabc\r\r\n\r\nlast\r\n");
  conn.Connect();
  for (const std::u16string expected : {u"abc", u"abc", u"abc\r", u"", u"last"}) {
    EXPECT_EQ(ReadLnPatiently(conn), expected);
  }
}

TEST_F(ManagerConnectionTest, TwoLinesInOneSegmentSecondWithoutWaiting) {
  peer.Send("Response: Success\r\nMessage: Authentication accepted\r\n");
  conn.Connect();
  EXPECT_EQ(ReadLnPatiently(conn), u"Response: Success");
  EXPECT_TRUE(conn.LineReady());  // already buffered
  // With no time to wait, the second line has to come from the buffer.
  conn.SetReadTimeout(0);
  EXPECT_EQ(conn.ReadLn(), u"Message: Authentication accepted");
}

TEST_F(ManagerConnectionTest, LineSplitOverTwoSegmentsIsReturnedWhole) {
  // The peer holds "Dial" back until it has read "go", so the test decides when the second part is
  // sent.
  peer.Send("Event: ").AwaitReceived("go\r\n").Delay(milliseconds(5)).Send("Dial\r\n");
  conn.Connect();
  // Hold the first segment before asking for the rest.
  const auto until = Clock::now() + milliseconds(2000);
  while (conn.BufferedBytes() < 7 && Clock::now() < until) {
    ASSERT_TRUE(conn.Connected());
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(conn.BufferedBytes(), 7u);
  EXPECT_FALSE(conn.LineReady());
  conn.SetReadTimeout(200);  // one wait covers the 5 ms gap even on a loaded machine
  conn.WriteLn(u"go");
  // A single ReadLn must join both parts; the patient version would hide a wait that ended too
  // early.
  EXPECT_EQ(conn.ReadLn(), u"Event: Dial");
}

TEST_F(ManagerConnectionTest, LineLengthLimit) {
  const std::string at_limit(16384, 'a');                               // 16384 bytes before LF
  const std::string at_limit_with_cr = std::string(16383, 'b') + "\r";  // the CR counts
  const std::string over_limit(16385, 'c');
  // Three lines around the limit, then a normal one: the error for 16385 bytes uses up the bad
  // line and leaves the connection usable.
  peer.Send(at_limit + "\n" + at_limit_with_cr + "\n" + over_limit + "\n" + "next\r\n");
  conn.Connect();
  EXPECT_EQ(ReadLnPatiently(conn), std::u16string(16384, u'a'));
  EXPECT_EQ(ReadLnPatiently(conn), std::u16string(16383, u'b'));
  ExpectFailure([&] { ReadLnPatiently(conn); }, Kind::kMaxLineLength, "Max line length exceeded.");
  EXPECT_EQ(ReadLnPatiently(conn), u"next");
}

TEST_F(ManagerConnectionTest, FloodWithoutLfIsBoundedAndReadingResumesAfterTheNextLf) {
  // 64 KiB times 128 is 8 MiB in one line. The short line in front shows that reading worked
  // before the flood.
  peer.Send("before\r\n").SendRepeated(std::string(64 * 1024, 'x'), 128).Send("\r\nafter\r\n");
  conn.Connect();
  conn.SetReadTimeout(200);
  EXPECT_EQ(ReadLnPatiently(conn), u"before");
  int too_long = 0;
  size_t most_buffered = 0;
  std::u16string line;
  const auto until = Clock::now() + milliseconds(20000);
  // Runs until the first line with text. The flood must show up as one kMaxLineLength error; read
  // time-outs in between are allowed, as the peer may still be sending.
  while (line.empty() && Clock::now() < until) {
    try {
      line = conn.ReadLn();
    } catch (const ConnectionError& e) {
      if (e.Reason() == Kind::kMaxLineLength) {
        ++too_long;
      } else {
        ASSERT_EQ(e.Reason(), Kind::kReadTimedOut) << e.what();
      }
    }
    most_buffered = std::max(most_buffered, conn.BufferedBytes());
  }
  EXPECT_EQ(too_long, 1);
  EXPECT_EQ(line, u"after");
  // 16385 is the limit plus the one byte that proves the excess; 16 more leave room for the bytes
  // of a neighbouring short line.
  EXPECT_LE(most_buffered, 16385u + 16u);  // 8 MiB went by without growing the buffer
  // The peer got through its whole script, so the reader kept draining the socket instead of
  // stalling it.
  EXPECT_TRUE(peer.WaitUntilIdle());
}

TEST_F(ManagerConnectionTest, ReadTimesOutThenALaterLineIsRead) {
  conn.Connect();
  const auto start = Clock::now();
  // The peer has no step queued yet, so this read has nothing to receive.
  ExpectFailure([&] { conn.ReadLn(); }, Kind::kReadTimedOut, "Read timed out.");
  const auto took = MillisSince(start);
  EXPECT_GE(took, 5);  // it did wait (ReadTimeout is 10 ms)
  EXPECT_LT(took, 1000);
  EXPECT_TRUE(conn.Connected());

  peer.Send("late\r\n");
  ASSERT_TRUE(peer.WaitUntilIdle());
  EXPECT_EQ(ReadLnPatiently(conn), u"late");
}

TEST_F(ManagerConnectionTest, PeerSendsTwoLinesAndClosesThenConnectStartsAfresh) {
  peer.Send("one\r\ntwo\r\n").CloseConnection();
  conn.Connect();
  ASSERT_TRUE(peer.WaitUntilDisconnected());
  EXPECT_TRUE(conn.Connected());  // notices the close, lines still pending
  EXPECT_EQ(conn.ReadLn(), u"one");
  // Stays true while a complete line can still be read, even though the peer is gone.
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(conn.ReadLn(), u"two");
  ExpectFailure([&] { conn.ReadLn(); }, Kind::kClosedGracefully, "Connection Closed Gracefully.");
  EXPECT_FALSE(conn.Connected());
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kClosedGracefully,
                "Connection Closed Gracefully.");

  // Steps for the second connection. The peer stays silent until "hello", so the first read must
  // time out; a close left over from the old connection would throw kClosedGracefully instead.
  peer.AwaitReceived("hello\r\n").Send("fresh\r\n");
  conn.Connect();
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(conn.BufferedBytes(), 0u);
  ExpectFailure([&] { conn.ReadLn(); }, Kind::kReadTimedOut, "Read timed out.");
  conn.WriteLn(u"hello");
  EXPECT_EQ(ReadLnPatiently(conn), u"fresh");
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST_F(ManagerConnectionTest, ClosedWithOnlyAnIncompleteLineIsNotConnected) {
  peer.Send("whole\r\npart").CloseConnection();
  conn.Connect();
  ASSERT_TRUE(peer.WaitUntilDisconnected());
  EXPECT_TRUE(conn.Connected());
  // The unread line keeps the connection in use, so a new Connect is refused and does not throw
  // the line away.
  ExpectFailure([&] { conn.Connect(); }, Kind::kAlreadyConnected, "Already connected.");
  EXPECT_EQ(conn.ReadLn(), u"whole");
  EXPECT_FALSE(conn.Connected());  // "part" can never become a line
  ExpectFailure([&] { conn.ReadLn(); }, Kind::kClosedGracefully, "Connection Closed Gracefully.");
}

TEST_F(ManagerConnectionTest, AlreadyConnectedLeavesTheConnectionOpen) {
  conn.Connect();
  ExpectFailure([&] { conn.Connect(); }, Kind::kAlreadyConnected, "Already connected.");
  EXPECT_TRUE(conn.Connected());
  conn.WriteLn(u"still here");
  EXPECT_TRUE(peer.WaitUntilReceived("still here\r\n"));
  // One accept in all: the refused Connect opened no second link.
  EXPECT_EQ(peer.Accepted(), 1);
}

TEST(ManagerConnectionConnect, RefusedPortFailsQuicklyAndLeavesItNeverOpened) {
  Exchange peer{kScripted};
  peer.StopListening();  // the port is known and nothing listens on it any more
  ManagerConnection conn;
  Configure(conn, peer.Port());
  for (int attempt = 0; attempt < 2; ++attempt) {  // a failed Connect can be tried again
    const auto start = Clock::now();
    Failure f = FailureOf([&] { conn.Connect(); });
    EXPECT_LT(MillisSince(start), 1000);
    EXPECT_EQ(f.code, 10061);
    EXPECT_EQ(f.message, "Socket Error # 10061\r\nConnection refused.");
    EXPECT_FALSE(conn.Connected());
    // A failed Connect leaves the never-opened state, so the error is kNotConnected and not
    // kClosedGracefully.
    ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kNotConnected, "Not Connected");
    ExpectFailure([&] { conn.ReadLn(); }, Kind::kNotConnected, "Not Connected");
  }
  EXPECT_EQ(peer.Accepted(), 0);

  // The next Connect starts afresh with the same settings but the port.
  Exchange listening{kScripted};
  conn.SetPort(listening.Port());
  conn.Connect();
  EXPECT_TRUE(conn.Connected());
  EXPECT_TRUE(listening.WaitUntilAccepted(1));
}

TEST(ManagerConnectionConnect, UnansweredConnectTimesOutWithinItsBound) {
  UnansweredPort port;
  if (!port.Ready()) GTEST_SKIP() << "this system answers every connection request";
  ManagerConnection conn;
  Configure(conn, port.Port());
  const auto start = Clock::now();
  ExpectFailure([&] { conn.Connect(); }, Kind::kConnectTimedOut, "Connect timed out.");
  const auto took = MillisSince(start);
  EXPECT_GE(took, 50);  // waited for the attempt (ConnectTimeout is 100 ms)
  EXPECT_LT(took, 1000);
  EXPECT_FALSE(conn.Connected());
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kNotConnected, "Not Connected");
}

TEST(ManagerConnectionConnect, Port70000ConnectsTo4464) {
  dorvex::platform::TcpListener listener;
  if (listener.Listen(4464, 4) != 0) GTEST_SKIP() << "port 4464 is taken on this machine";
  ManagerConnection conn;
  Configure(conn, 0);
  // Uses the shortened port for a real connection: 70000 - 65536 = 4464, where the listener has to
  // receive it.
  conn.SetPort(70000);
  conn.Connect();
  dorvex::platform::TcpSocket accepted;
  // Accepting after Connect works because the system completes connections into the listen queue
  // on its own.
  ASSERT_EQ(listener.Accept(1000, accepted), 0);
  EXPECT_TRUE(accepted.IsOpen());
  EXPECT_TRUE(conn.Connected());
}

TEST_F(ManagerConnectionTest, ResetByPeerSeenByReadLn) {
  ConnectThenReset();
  // Gives the single ReadLn below time to see the reset, since it is not retried.
  conn.SetReadTimeout(500);
  if (dorvex::test::RunningUnderWine()) {
    // Wine's recv reports a reset as an end of stream; Windows and POSIX report 10054.
    ExpectFailure([&] { conn.ReadLn(); }, Kind::kClosedGracefully, "Connection Closed Gracefully.");
  } else {
    ExpectSocketFailure([&] { conn.ReadLn(); }, 10054);
  }
  // The reset closed the connection: nothing more goes to the socket.
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kClosedGracefully,
                "Connection Closed Gracefully.");
  EXPECT_FALSE(conn.Connected());  // the failed connection asks to be connected again
}

TEST_F(ManagerConnectionTest, ResetByPeerSeenByConnectedQuietly) {
  ConnectThenReset();
  const auto until = Clock::now() + milliseconds(2000);
  bool connected = true;
  // Connected may answer true until the reset has arrived, hence the polling with a deadline.
  while (connected && Clock::now() < until) {
    connected = conn.Connected();  // must not throw for a reset
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(connected);
  Exchange second{kScripted};
  conn.SetPort(second.Port());
  conn.Connect();  // the slow timer's reconnect
  EXPECT_TRUE(conn.Connected());
}

TEST_F(ManagerConnectionTest, ResetByPeerSeenByWriteLn) {
  ConnectThenReset();
  std::this_thread::sleep_for(milliseconds(20));  // let the reset arrive
  // The first write after the reset reports the socket's code. After that the connection counts as
  // closed, so the next write fails with the closed error and not with 10054 again.
  ExpectSocketFailure([&] { conn.WriteLn(u"Action: Ping"); }, 10054);
  EXPECT_FALSE(conn.Connected());
  ExpectFailure([&] { conn.WriteLn(u"x"); }, Kind::kClosedGracefully,
                "Connection Closed Gracefully.");
}

TEST_F(ManagerConnectionTest, LineReadyNeverWaits) {
  // The peer sends each half only after the test has written "1" or "2", so the test can look at
  // the buffer between the two.
  peer.AwaitReceived("1\r\n").Send("partial").AwaitReceived("2\r\n").Send(" line\r\n");
  conn.Connect();
  conn.SetReadTimeout(5000);  // a wait would show
  auto start = Clock::now();
  EXPECT_FALSE(conn.LineReady());
  EXPECT_LT(MillisSince(start), 1000);

  conn.WriteLn(u"1");
  ASSERT_TRUE(peer.WaitUntilReceived("1\r\n"));
  // The peer has read "1", but "partial" may still be on its way, so the loop below polls.
  // LineReady takes in what has arrived without waiting for a whole line.
  const auto until = Clock::now() + milliseconds(2000);
  while (conn.BufferedBytes() < 7 && Clock::now() < until) conn.LineReady();
  EXPECT_EQ(conn.BufferedBytes(), 7u);
  EXPECT_FALSE(conn.LineReady());  // an incomplete line is not ready

  conn.WriteLn(u"2");
  // The peer has finished its script, but the last half may still need a moment to arrive; the
  // loop below allows for that.
  ASSERT_TRUE(peer.WaitUntilIdle());
  bool ready = false;
  for (auto t = Clock::now() + milliseconds(2000); !ready && Clock::now() < t;) {
    ready = conn.LineReady();
  }
  EXPECT_TRUE(ready);
  start = Clock::now();
  // The 5 s read time-out must not matter for a line that is already ready.
  EXPECT_EQ(conn.ReadLn(), u"partial line");
  EXPECT_LT(MillisSince(start), 1000);
  EXPECT_FALSE(conn.LineReady());
}

TEST(ManagerConnectionLifetime, DestroyingClosesTheConnection) {
  Exchange peer{kScripted};
  {
    ManagerConnection conn;
    Configure(conn, peer.Port());
    conn.Connect();
    conn.WriteLn(u"bye");
    // Makes sure the peer has accepted before conn goes out of scope.
    ASSERT_TRUE(peer.WaitUntilAccepted(1));
  }
  // The test calls nothing that closes the link, so the close seen here comes from the destructor.
  EXPECT_TRUE(peer.WaitUntilDisconnected());
  EXPECT_EQ(peer.Received(), "bye\r\n");
}

}  // namespace
