#include "tools/fake_exchange/exchange_session.h"

#include <cctype>
#include <cstdio>

namespace dorvex::fake {

namespace {

// A line longer than this without an end is not a manager client; drop it.
constexpr size_t kMaxPending = 64 * 1024;

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// The peer of a channel text: "SIP/101" gives "101".
std::string PeerOf(const std::string& channel) {
  size_t slash = channel.rfind('/');
  return slash == std::string::npos ? channel : channel.substr(slash + 1);
}

}  // namespace

std::string HeaderValue(const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (SameText(n, name)) return v;
  }
  return {};
}

std::string DescribeRequest(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += ", ";
    size_t colon = line.find(':');
    if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), "Secret")) {
      out += line.substr(0, colon) + ": ****";
    } else {
      out += line;
    }
  }
  return out;
}

ExchangeSession::ExchangeSession(ExchangeOptions options, uint32_t first_channel_id)
    : options_(std::move(options)), next_channel_(first_channel_id) {}

SessionOutput ExchangeSession::Feed(std::string_view bytes) {
  SessionOutput out;
  if (closed_) return out;
  pending_.append(bytes);
  size_t start = 0;
  for (;;) {
    size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    std::string line = pending_.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      request_.push_back(std::move(line));
      continue;
    }
    if (request_.empty()) continue;  // blank lines between requests say nothing
    std::vector<std::string> lines;
    lines.swap(request_);
    Answer(lines, &out);
    if (out.close) {
      closed_ = true;
      pending_.clear();
      return out;
    }
  }
  pending_.erase(0, start);
  if (pending_.size() > kMaxPending) {
    out.log.push_back("a line longer than " + std::to_string(kMaxPending) + " bytes; closing");
    out.close = true;
    closed_ = true;
  }
  return out;
}

void ExchangeSession::Answer(const std::vector<std::string>& lines, SessionOutput* out) {
  Headers h;
  for (const auto& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      h.emplace_back(Trim(line), std::string());
    } else {
      h.emplace_back(Trim(std::string_view(line).substr(0, colon)),
                     Trim(std::string_view(line).substr(colon + 1)));
    }
  }
  const std::string action = HeaderValue(h, "Action");
  const std::string id = HeaderValue(h, "ActionID");
  const std::string id_line = id.empty() ? std::string() : "ActionID: " + id + "\r\n";
  if (action.empty()) {
    out->log.push_back("received a request without an action (" + DescribeRequest(lines) + ")");
    out->to_send += "Response: Error\r\n" + id_line + "Message: Missing action in request\r\n\r\n";
    return;
  }
  out->log.push_back("received " + DescribeRequest(lines));
  if (SameText(action, "login")) {
    AnswerLogin(h, out);
  } else if (!authenticated_) {
    out->to_send += "Response: Error\r\n" + id_line + "Message: Permission denied\r\n\r\n";
  } else if (SameText(action, "originate")) {
    AnswerOriginate(h, out);
  } else if (SameText(action, "ping")) {
    out->to_send += "Response: Success\r\n" + id_line + "Ping: Pong\r\n\r\n";
  } else if (SameText(action, "logoff")) {
    out->to_send += "Response: Goodbye\r\n" + id_line + "Message: Thanks for all the fish.\r\n\r\n";
    out->close = true;
  } else {
    out->to_send += "Response: Error\r\n" + id_line + "Message: Invalid/unknown command\r\n\r\n";
  }
}

void ExchangeSession::AnswerLogin(const Headers& h, SessionOutput* out) {
  const std::string user = HeaderValue(h, "Username");
  if (authenticated_) {
    // A logged-in session does not check the secret again.
    out->to_send += "Response: Success\r\nMessage: Already authenticated\r\n\r\n";
    out->log.push_back("login again on a logged-in session: already authenticated");
    return;
  }
  if (options_.check_credentials &&
      (user != options_.login || HeaderValue(h, "Secret") != options_.secret)) {
    out->to_send += "Response: Error\r\nMessage: Authentication failed\r\n\r\n";
    out->log.push_back("login refused for '" + user + "'; closing the connection");
    out->close = true;
    return;
  }
  authenticated_ = true;
  out->to_send +=
      "Response: Success\r\nMessage: Authentication accepted\r\n\r\n"
      "Event: FullyBooted\r\nPrivilege: system,all\r\nUptime: 17\r\nLastReload: 17\r\n"
      "Status: Fully Booted\r\n\r\n";
  out->log.push_back("login accepted for '" + user + "'");
}

std::string ExchangeSession::Channel(std::string_view peer) {
  char id[16];
  std::snprintf(id, sizeof id, "%08x", static_cast<unsigned>(next_channel_++));
  return "SIP/" + std::string(peer) + "-" + id;
}

void ExchangeSession::AnswerOriginate(const Headers& h, SessionOutput* out) {
  out->to_send += "Response: Success\r\nMessage: Originate successfully queued\r\n\r\n";
  if (!options_.call_after_originate) return;
  // The exchange rings the channel's peer first; once it answers, the peer dials the
  // extension, which is the call a watcher of that extension hears about.
  const std::string caller = PeerOf(HeaderValue(h, "Channel"));
  const std::string callee = HeaderValue(h, "Exten");
  const std::string context = HeaderValue(h, "Context");
  if (options_.dial_style != DialStyle::kNew) {
    out->to_send += "Event: Dial\r\nPrivilege: call,all\r\nSource: " + Channel(caller) +
                    "\r\nDestination: " + Channel(callee) + "\r\nCallerID: " + caller + "\r\n\r\n";
  }
  if (options_.dial_style != DialStyle::kOld) {
    const std::string first_leg = Channel(caller);
    const std::string uid1 = std::to_string(next_unique_++) + ".0";
    out->to_send += "Event: DialBegin\r\nPrivilege: call,all\r\nDestChannel: " + first_leg +
                    "\r\nDestChannelState: 0\r\nDestChannelStateDesc: Down\r\n"
                    "DestCallerIDNum: " +
                    caller +
                    "\r\nDestCallerIDName: <unknown>\r\n"
                    "DestContext: " +
                    context + "\r\nDestExten: \r\nDestPriority: 1\r\nDestUniqueid: " + uid1 +
                    "\r\nDestLinkedid: " + uid1 + "\r\nDialString: " + caller + "\r\n\r\n";
    const std::string& from = first_leg;  // the originated channel goes on to dial the extension
    const std::string to = Channel(callee);
    const std::string uid2 = std::to_string(next_unique_++) + ".1";
    std::string caller_part = "Channel: " + from +
                              "\r\nChannelState: 4\r\nChannelStateDesc: Ring\r\n"
                              "CallerIDNum: " +
                              caller +
                              "\r\nCallerIDName: <unknown>\r\n"
                              "ConnectedLineNum: <unknown>\r\nConnectedLineName: <unknown>\r\n"
                              "Language: en\r\nAccountCode: \r\nContext: " +
                              context + "\r\nExten: " + callee +
                              "\r\nPriority: 1\r\nUniqueid: " + uid1 + "\r\nLinkedid: " + uid1 +
                              "\r\n";
    std::string callee_part =
        "DestChannel: " + to +
        "\r\nDestChannelState: 0\r\nDestChannelStateDesc: Down\r\n"
        "DestCallerIDNum: " +
        callee + "\r\nDestCallerIDName: <unknown>\r\nDestConnectedLineNum: " + caller +
        "\r\nDestConnectedLineName: <unknown>\r\nDestLanguage: en\r\n"
        "DestAccountCode: \r\nDestContext: " +
        context + "\r\nDestExten: " + callee + "\r\nDestPriority: 1\r\nDestUniqueid: " + uid2 +
        "\r\nDestLinkedid: " + uid1 + "\r\n";
    out->to_send += "Event: DialBegin\r\nPrivilege: call,all\r\n" + caller_part + callee_part +
                    "DialString: " + callee + "\r\n\r\n";
    out->to_send += "Event: DialEnd\r\nPrivilege: call,all\r\n" + caller_part + callee_part +
                    "DialStatus: ANSWER\r\n\r\n";
  }
  const char* style = options_.dial_style == DialStyle::kOld   ? "Dial"
                      : options_.dial_style == DialStyle::kNew ? "DialBegin"
                                                               : "Dial and DialBegin";
  out->log.push_back(std::string("sent a call from ") + caller + " to " + callee + " (" + style +
                     ")");
}

}  // namespace dorvex::fake
