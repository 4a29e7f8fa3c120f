// The manager-interface side of one session of a fake Asterisk exchange, as a function over
// bytes: feed it what the client sent, get back what the exchange answers and what it logs.
// No sockets here (ExchangeServer moves the bytes), so it is tested on its own.
//
// It answers as an Asterisk 20 exchange does: the greeting line, a login (accepted, refused
// and then closed, or "Already authenticated"), an empty request (the lone "." that the
// component's action terminator makes) with "Missing action in request", an Originate with
// "Originate successfully queued", and, when asked, the dial events of the call that the
// Originate places.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvex::fake {

enum class DialStyle {
  kOld,   // "Event: Dial" with Source, Destination, CallerID (older exchanges)
  kNew,   // "Event: DialBegin" / "Event: DialEnd" as Asterisk 12 and later send them
  kBoth,  // the old block first, then the new ones
};

struct ExchangeOptions {
  bool check_credentials = false;  // refuse a login whose name or secret differ from these
  std::string login;
  std::string secret;
  bool call_after_originate = false;
  DialStyle dial_style = DialStyle::kBoth;
};

struct SessionOutput {
  std::string to_send;           // bytes for the client, in order
  std::vector<std::string> log;  // one line per thing worth telling; secrets masked
  bool close = false;            // close the connection once to_send has gone out
};

class ExchangeSession {
 public:
  static constexpr std::string_view kGreeting = "Asterisk Call Manager/9.0.0\r\n";

  explicit ExchangeSession(ExchangeOptions options, uint32_t first_channel_id = 1);

  // Consumes client bytes; every complete request (header lines up to an empty line) is
  // answered. After `close` has been returned once, further bytes are ignored.
  SessionOutput Feed(std::string_view bytes);

  bool Authenticated() const { return authenticated_; }
  uint32_t NextChannelId() const { return next_channel_; }

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  void Answer(const std::vector<std::string>& lines, SessionOutput* out);
  void AnswerLogin(const Headers& h, SessionOutput* out);
  void AnswerOriginate(const Headers& h, SessionOutput* out);
  std::string Channel(std::string_view peer);

  ExchangeOptions options_;
  std::string pending_;               // bytes of a line not yet complete
  std::vector<std::string> request_;  // lines of the request being read
  bool authenticated_ = false;
  bool closed_ = false;
  uint32_t next_channel_;
  uint64_t next_unique_ = 1797896180;
};

// The header value for `name` (case-insensitive), or empty.
std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name);
// "Action: login, Username: test, Secret: ****": a request's lines as one log line, the
// value of every Secret header masked.
std::string DescribeRequest(const std::vector<std::string>& lines);

}  // namespace dorvex::fake
