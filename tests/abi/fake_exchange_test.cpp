// The fake exchange answers as the recorded Asterisk 20 session does, shapes its dial events
// as the watcher expects them, never logs a secret, and serves reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tools/fake_exchange/exchange_server.h"
#include "tools/fake_exchange/exchange_session.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace dorvex::fake {
namespace {

// The component's login, with its action terminator write.
std::string LoginBytes(const std::string& user, const std::string& secret) {
  return "Action: login\r\nUsername: " + user + "\r\nSecret: " + secret + "\r\n" + "\r\n.\r\n\r\n";
}

const std::string kOriginate =
    "Action: Originate\r\nChannel: SIP/101\r\nContext: from-internal\r\nExten: 102\r\n"
    "Priority: 1\r\nCallerid: 101\r\n\r\n.\r\n\r\n";

const std::string kAccepted =
    "Response: Success\r\nMessage: Authentication accepted\r\n\r\n"
    "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 17\r\nLastReload: 17\r\n"
    "Status: Fully Booted\r\n\r\n";
const std::string kMissingAction = "Response: Error\r\nMessage: Missing action in request\r\n\r\n";
const std::string kQueued = "Response: Success\r\nMessage: Originate successfully queued\r\n\r\n";

ExchangeOptions WithCredentials() {
  ExchangeOptions o;
  o.check_credentials = true;
  o.login = "demo";
  o.secret = "demo-secret";
  return o;
}

// The blocks of an answer, each as its lines.
std::vector<std::vector<std::string>> Blocks(const std::string& bytes) {
  std::vector<std::vector<std::string>> out(1);
  size_t start = 0;
  for (size_t crlf; (crlf = bytes.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    std::string line = bytes.substr(start, crlf - start);
    if (line.empty()) {
      out.emplace_back();
    } else {
      out.back().push_back(line);
    }
  }
  out.pop_back();
  return out;
}

void ExpectNoSecretIn(const SessionOutput& o, const std::string& secret) {
  for (const auto& line : o.log) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
}

TEST(FakeExchangeSession, AnswersTheLoginAndTheLoneDotAsAsterisk20) {
  // Whole, and cut into pieces of every size: the same answer.
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{13}}) {
    SCOPED_TRACE(piece);
    ExchangeSession s(WithCredentials());
    const std::string in = LoginBytes("demo", "demo-secret");
    std::string sent;
    std::vector<std::string> log;
    for (size_t at = 0; at < in.size(); at += piece == 0 ? in.size() : piece) {
      SessionOutput o = s.Feed(in.substr(at, piece == 0 ? in.size() : piece));
      EXPECT_FALSE(o.close);
      ExpectNoSecretIn(o, "demo-secret");
      sent += o.to_send;
      log.insert(log.end(), o.log.begin(), o.log.end());
    }
    EXPECT_EQ(kAccepted + kMissingAction, sent);
    EXPECT_TRUE(s.Authenticated());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ("received Action: login, Username: demo, Secret: ****", log.front());
  }
}

TEST(FakeExchangeSession, RefusesWrongCredentialsAndCloses) {
  struct Case {
    std::string user, secret;
  };
  for (const Case& c : {Case{"demo", "wrong"}, Case{"other", "demo-secret"}, Case{"", ""}}) {
    SCOPED_TRACE(c.user + "/" + c.secret);
    ExchangeSession s(WithCredentials());
    SessionOutput o = s.Feed(LoginBytes(c.user, c.secret));
    EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n", o.to_send)
        << "nothing after the refusal, not even the answer to the dot";
    EXPECT_TRUE(o.close);
    EXPECT_FALSE(s.Authenticated());
    if (!c.secret.empty()) ExpectNoSecretIn(o, c.secret);
    EXPECT_TRUE(s.Feed(LoginBytes("demo", "demo-secret")).to_send.empty()) << "closed";
  }
  // Without credentials to check, every login is accepted.
  ExchangeSession open(ExchangeOptions{});
  EXPECT_EQ(kAccepted + kMissingAction, open.Feed(LoginBytes("any", "thing")).to_send);
}

TEST(FakeExchangeSession, ASecondLoginIsAlreadyAuthenticatedWhateverTheSecret) {
  ExchangeSession s(WithCredentials());
  s.Feed(LoginBytes("demo", "demo-secret"));
  SessionOutput o = s.Feed(LoginBytes("demo", "not-checked"));
  EXPECT_EQ("Response: Success\r\nMessage: Already authenticated\r\n\r\n" + kMissingAction,
            o.to_send);
  EXPECT_FALSE(o.close);
  ExpectNoSecretIn(o, "not-checked");
}

TEST(FakeExchangeSession, OriginateNeedsALoginAndIsQueued) {
  ExchangeSession s(WithCredentials());
  EXPECT_EQ("Response: Error\r\nMessage: Permission denied\r\n\r\n" + kMissingAction,
            s.Feed(kOriginate).to_send);
  s.Feed(LoginBytes("demo", "demo-secret"));
  SessionOutput o = s.Feed(kOriginate);
  EXPECT_EQ(kQueued + kMissingAction, o.to_send) << "no call unless asked for";
  ASSERT_FALSE(o.log.empty());
  EXPECT_EQ(
      "received Action: Originate, Channel: SIP/101, Context: from-internal, Exten: 102, "
      "Priority: 1, Callerid: 101",
      o.log.front());
}

TEST(FakeExchangeSession, TheOriginatedCallIsSentInTheAskedDialStyles) {
  for (DialStyle style : {DialStyle::kOld, DialStyle::kNew, DialStyle::kBoth}) {
    SCOPED_TRACE(static_cast<int>(style));
    ExchangeOptions o = WithCredentials();
    o.call_after_originate = true;
    o.dial_style = style;
    ExchangeSession s(o);
    s.Feed(LoginBytes("demo", "demo-secret"));
    const std::string sent = s.Feed(kOriginate).to_send;
    ASSERT_EQ(0u, sent.find(kQueued));
    auto blocks = Blocks(sent);
    std::vector<std::string> events;
    for (const auto& b : blocks) {
      if (!b.empty() && b[0].rfind("Event: ", 0) == 0) events.push_back(b[0]);
    }
    std::vector<std::string> expected;
    if (style != DialStyle::kNew) expected.push_back("Event: Dial");
    if (style != DialStyle::kOld) {
      expected.insert(expected.end(), {"Event: DialBegin", "Event: DialBegin", "Event: DialEnd"});
    }
    EXPECT_EQ(expected, events);
    for (const auto& b : blocks) {
      if (b.empty()) continue;
      if (b[0] == "Event: Dial") {
        // Five lines: the destination peer after 17 characters, the caller after 10.
        ASSERT_EQ(5u, b.size());
        EXPECT_EQ("Privilege: call,all", b[1]);
        EXPECT_EQ(0u, b[2].find("Source: SIP/101-"));
        EXPECT_EQ(0u, b[3].find("Destination: SIP/102-"));
        EXPECT_EQ("102", b[3].substr(17, b[3].find('-') - 17));
        EXPECT_EQ("CallerID: 101", b[4]);
      } else if (b[0] == "Event: DialBegin" &&
                 std::find(b.begin(), b.end(), "CallerIDNum: 101") != b.end()) {
        // The second leg, from the originated channel to the extension.
        auto has_prefix = [&](const std::string& p) {
          return std::any_of(b.begin(), b.end(),
                             [&](const std::string& l) { return l.rfind(p, 0) == 0; });
        };
        EXPECT_TRUE(has_prefix("Channel: SIP/101-"));
        EXPECT_TRUE(has_prefix("DestChannel: SIP/102-"));
        EXPECT_TRUE(has_prefix("DialString: 102"));
      }
    }
    EXPECT_EQ(kMissingAction, s.Feed(".\r\n\r\n").to_send);
  }
}

TEST(FakeExchangeSession, NeverLogsASecretWhateverTheLetterCase) {
  ExchangeSession s(ExchangeOptions{});
  SessionOutput o = s.Feed(
      "Action: login\r\nUsername: u\r\nSECRET: hush-1\r\n\r\n"
      "Action: Ping\r\nsecret : hush-2\r\n\r\n");
  ExpectNoSecretIn(o, "hush");
  ASSERT_EQ(3u, o.log.size());  // two requests and the login's verdict
  EXPECT_EQ("received Action: login, Username: u, SECRET: ****", o.log[0]);
  EXPECT_EQ("received Action: Ping, secret : ****", o.log[2]);
}

#if !defined(_WIN32)
// A blocking loopback client, enough to talk to the server.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& s) {
    ASSERT_EQ(ssize_t(s.size()), send(fd_, s.data(), s.size(), 0));
  }
  // Reads until `want` bytes have come, the peer closed, or a second passed.
  std::string Read(size_t want, bool* closed = nullptr) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(FakeExchangeServer, ServesOneConnectionAfterAnother) {
  std::vector<std::string> log;
  std::mutex log_mutex;
  ExchangeServer server(WithCredentials(), [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back(line);
  });
  std::string error;
  ASSERT_TRUE(server.Listen(0, &error)) << error;
  ASSERT_NE(0, server.Port());
  server.Start();
  const std::string greeting(ExchangeSession::kGreeting);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Client c(server.Port());
    ASSERT_TRUE(c.Connected());
    EXPECT_EQ(greeting, c.Read(greeting.size()));
    c.Send(LoginBytes("demo", "demo-secret"));
    EXPECT_EQ(kAccepted + kMissingAction, c.Read(kAccepted.size() + kMissingAction.size()));
  }
  // A refused login: the answer, then the exchange closes the connection.
  {
    Client c(server.Port());
    c.Read(greeting.size());
    c.Send(LoginBytes("demo", "bad"));
    bool closed = false;
    EXPECT_EQ("Response: Error\r\nMessage: Authentication failed\r\n\r\n",
              c.Read(1 << 20, &closed));
    EXPECT_TRUE(closed);
  }
  // An exchange that drops its clients.
  Client held(server.Port());
  held.Read(greeting.size());
  server.CloseConnections();
  bool closed = false;
  held.Read(1 << 20, &closed);
  EXPECT_TRUE(closed);
  server.Stop();
  EXPECT_EQ(5, server.Accepted());
  EXPECT_EQ(0, server.Open());
  std::lock_guard<std::mutex> lock(log_mutex);
  for (const auto& line : log) EXPECT_EQ(std::string::npos, line.find("demo-secret")) << line;
}
#endif

}  // namespace
}  // namespace dorvex::fake
