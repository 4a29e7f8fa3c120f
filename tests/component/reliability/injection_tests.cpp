// Line breaks and oversized values in any parameter of either method: nothing but the
// component's own header lines ever reaches the exchange, including on the keep-alive's
// later logins.
#include <gtest/gtest.h>

#include <memory>

#include "component/component_harness.h"
#include "tools/fake_exchange/exchange.h"

using namespace dorvex::test;
using dorvex::fake::Exchange;
using dorvex::fake::kScripted;
using std::chrono::milliseconds;

namespace {

// The exchange refuses longer header lines.
constexpr size_t kExchangeLineLimit = 1022;

// The received bytes as lines, broken at CR LF, at LF and at a lone CR: the strictest reading,
// so that a stray CR cannot hide a header inside a line.
std::vector<std::string> WireLines(const std::string& bytes) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char ch = bytes[i];
    if (ch == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (ch == '\r' || ch == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += ch;
    }
  }
  return lines;
}

// Why `line` is not one the component writes itself; empty when it is.
std::string Foreign(const std::string& line) {
  static const char* const kOwn[] = {"Action: ",  "Username: ", "Secret: ",   "Channel: ",
                                     "Context: ", "Exten: ",    "Priority: ", "Callerid: "};
  if (line.size() > kExchangeLineLimit) return "longer than the exchange accepts";
  if (line.empty() || line == ".") return "";
  bool own = false;
  for (const char* name : kOwn) own = own || line.rfind(name, 0) == 0;
  if (!own) return "not a header of the component";
  if (line.rfind("Action: ", 0) == 0 && line != "Action: login" && line != "Action: Originate") {
    return "an action the component never sends";
  }
  if (line.find("Action:", 1) != std::string::npos || line.find("Command") != std::string::npos) {
    return "holds injected header text";
  }
  return "";
}

}  // namespace

TEST(Injection, OnlyTheComponentsOwnHeadersReachTheWire) {
  const std::u16string values[] = {
      u"x\rAction: Command\rCommand: core stop now",
      u"x\nAction: Command\nCommand: core stop now",
      u"x\r\nAction: Command\r\nCommand: core stop now\r\n\r\n",
      std::u16string(100000, u'7'),
  };
  const char* const kValueNames[] = {"CR", "LF", "CR LF", "100 000 characters"};
  const char* const kParams[] = {"host",      "port", "login",  "secret",
                                 "extension", "peer", "number", "context"};
  struct Row {
    std::string name;
    int param;
    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<Component> c;
    bool accepted = false;
  };
  // Every case side by side, so that one keep-alive interval covers them all.
  std::vector<Row> rows;
  for (int param = 0; param < 8; ++param) {
    for (size_t v = 0; v < std::size(values); ++v) {
      Row r;
      r.name = std::string(kParams[param]) + " with " + kValueNames[v];
      r.param = param;
      r.exchange = std::make_unique<Exchange>(kScripted);
      r.exchange->Send(kGreeting).AwaitReceived("\r\n\r\n").Send(kAccepted);
      r.c = std::make_unique<Component>();
      std::u16string init[] = {u"127.0.0.1", PortText(r.exchange->Port()), u"test", u"test",
                               u"102"};
      if (param < 5) init[param] = values[v];
      r.accepted = r.c->Initialise(init[0], init[1], init[2], init[3], init[4]);
      if (param >= 5) {
        std::u16string call[] = {u"101", u"2002", u"C"};
        call[param - 5] = values[v];
        EXPECT_FALSE(r.c->Originate(call[0], call[1], call[2])) << r.name;
      }
      rows.push_back(std::move(r));
    }
  }
  PassTime(milliseconds(11100));  // the keep-alive of every running component logs in again

  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only a line break in the watched extension still logs in: it never goes on the wire.
    EXPECT_EQ(r.accepted, r.param == 4 || r.param >= 5);
    EXPECT_EQ(r.c->connection.Errors().size(), r.param >= 5 ? 1u : 0u);
    if (r.accepted) {
      // The keep-alive's login may still be on its way to the exchange's thread.
      const std::string login = LoginBytes("test", "test");
      EXPECT_TRUE(r.exchange->WaitUntilReceived(login + login));
    }
    const std::string wire = r.exchange->Received();
    for (const std::string& line : WireLines(wire)) {
      const std::string why = Foreign(line);
      EXPECT_EQ(why, "") << "line: " << line.substr(0, 80);
    }
    // A running component sent its login twice (at initialisation and at the keep-alive).
    if (r.accepted) {
      size_t logins = 0;
      for (size_t at = wire.find("Action: login"); at != std::string::npos;
           at = wire.find("Action: login", at + 1)) {
        ++logins;
      }
      EXPECT_EQ(logins, 2u);
    }
  }
}
