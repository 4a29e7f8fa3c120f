// fake_exchange: an Asterisk manager interface on 127.0.0.1 for demos and manual checks.
//   fake_exchange --port P [--login L --secret S] [--call-after-originate]
//                 [--dial-style old|new|both] [--originate-ring SECONDS]
//                 [--ring-after SECONDS CALLER CALLEE] [--replay FILE] [--seconds N] [--quiet]
//                 [--play-call SECONDS CALLER CALLEE END]... [--ring-for S] [--talk-for S]
//                 [--whole-originate] [--refuse-channel-list]
//                 [--drop-after SECONDS] [--restart-after SECONDS]
// Port 0 picks a free port; the first line on standard output is always "listening on <port>".
// The first leg of an Originate rings for 2 s unless --originate-ring says otherwise (0: it
// answers at once). --ring-after sends an incoming call from CALLER to CALLEE to every
// logged-in session that many seconds after the start. --replay sends a recorded session's
// bytes (a .recv file): its greeting, and the rest once a login has come.
// --play-call plays a whole call from CALLER to CALLEE (Newchannel to Hangup, as Asterisk 22
// with PJSIP sends it) that many seconds after the first login, to every logged-in session (and
// to those that log in while it lasts, from then on); END is
// caller-hangs-up, callee-hangs-up, missed (the caller cancels) or busy. It rings --ring-for
// seconds (1) and, answered, lasts --talk-for seconds (2). --whole-originate makes an Originate
// play its whole click-to-call the same way. --refuse-channel-list answers CoreShowChannels
// "Permission denied". --drop-after resets every connection that many seconds after the first
// login while the calls go on, as a network that fails; --restart-after does so as an exchange
// that restarts, whose calls are gone without a word.
// Secrets are never printed. Ends on SIGINT/SIGTERM or after --seconds.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tools/fake_exchange/exchange.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(
      stderr,
      "usage: fake_exchange --port P [--login L --secret S] [--call-after-originate]\n"
      "                     [--dial-style old|new|both] [--originate-ring SECONDS]\n"
      "                     [--ring-after SECONDS CALLER CALLEE] [--replay FILE] [--seconds N]\n"
      "                     [--quiet] [--play-call SECONDS CALLER CALLEE END]...\n"
      "                     [--ring-for S] [--talk-for S] [--whole-originate]\n"
      "                     [--refuse-channel-list] [--drop-after SECONDS]\n"
      "                     [--restart-after SECONDS]\n"
      "END: caller-hangs-up, callee-hangs-up, missed or busy\n");
  return 2;
}

bool ParseSeconds(const char* text, double* seconds) {
  char* end = nullptr;
  *seconds = std::strtod(text, &end);
  return end != text && *end == 0 && *seconds >= 0 && *seconds < 86400;
}

bool ParsePort(const char* text, long* port) {
  char* end = nullptr;
  *port = std::strtol(text, &end, 10);
  return end != text && *end == 0 && *port >= 0 && *port <= 65535;
}

bool ParseEnd(const std::string& text, dorvex::fake::CallEnd* end) {
  using dorvex::fake::CallEnd;
  const struct {
    const char* name;
    CallEnd end;
  } ends[] = {{"caller-hangs-up", CallEnd::kCallerHangsUp},
              {"callee-hangs-up", CallEnd::kCalleeHangsUp},
              {"missed", CallEnd::kCallerCancels},
              {"busy", CallEnd::kBusy}};
  for (const auto& e : ends) {
    if (text == e.name) {
      *end = e.end;
      return true;
    }
  }
  return false;
}

struct PlannedCall {
  double after = 0;
  dorvex::fake::CallPlan plan;
  bool played = false;
};

}  // namespace

int main(int argc, char** argv) {
  using dorvex::fake::DialStyle;
  dorvex::fake::ExchangeOptions options;
  options.originate_ring = std::chrono::seconds(2);
  long port = -1;
  double ring_after = -1;
  std::string ring_caller, ring_callee;
  double seconds = 0;
  bool quiet = false;
  bool have_login = false, have_secret = false;
  std::vector<PlannedCall> calls;
  double ring_for = 1, talk_for = 2;
  double drop_after = -1;
  bool restart = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      if (!ParsePort(argv[++i], &port)) return Usage();
    } else if (a == "--login" && has_value) {
      options.login = argv[++i];
      have_login = true;
    } else if (a == "--secret" && has_value) {
      options.secret = argv[++i];
      have_secret = true;
    } else if (a == "--call-after-originate") {
      options.call_after_originate = true;
    } else if (a == "--dial-style" && has_value) {
      std::string s = argv[++i];
      if (s == "old") {
        options.dial_style = DialStyle::kOld;
      } else if (s == "new") {
        options.dial_style = DialStyle::kNew;
      } else if (s == "both") {
        options.dial_style = DialStyle::kBoth;
      } else {
        return Usage();
      }
    } else if (a == "--originate-ring" && has_value) {
      double ring = 0;
      if (!ParseSeconds(argv[++i], &ring)) return Usage();
      options.originate_ring = std::chrono::milliseconds(std::llround(ring * 1000));
    } else if (a == "--ring-after" && i + 3 < argc) {
      if (!ParseSeconds(argv[++i], &ring_after)) return Usage();
      ring_caller = argv[++i];
      ring_callee = argv[++i];
    } else if (a == "--replay" && has_value) {
      std::ifstream in(argv[++i], std::ios::binary);
      options.replay.assign(std::istreambuf_iterator<char>(in), {});
      if (!in || options.replay.empty()) return Usage();
    } else if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--play-call" && i + 4 < argc) {
      PlannedCall call;
      if (!ParseSeconds(argv[++i], &call.after)) return Usage();
      call.plan.caller = argv[++i];
      call.plan.callee = argv[++i];
      if (!ParseEnd(argv[++i], &call.plan.end)) return Usage();
      calls.push_back(call);
    } else if (a == "--ring-for" && has_value) {
      if (!ParseSeconds(argv[++i], &ring_for)) return Usage();
    } else if (a == "--talk-for" && has_value) {
      if (!ParseSeconds(argv[++i], &talk_for)) return Usage();
    } else if (a == "--whole-originate") {
      options.originated_call = dorvex::fake::CallPlan{};
    } else if ((a == "--drop-after" || a == "--restart-after") && has_value) {
      if (!ParseSeconds(argv[++i], &drop_after)) return Usage();
      restart = a == "--restart-after";
    } else if (a == "--refuse-channel-list") {
      options.refuse_channel_list = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return Usage();
    }
  }
  if (port < 0 || have_login != have_secret) return Usage();
  options.check_credentials = have_login;
  const auto ring = std::chrono::milliseconds(std::llround(ring_for * 1000));
  const auto talk = std::chrono::milliseconds(std::llround(talk_for * 1000));
  for (PlannedCall& call : calls) {
    call.plan.ring_for = ring;
    call.plan.talk_for = talk;
  }
  if (options.originated_call) {
    options.originated_call->ring_for = ring;
    options.originated_call->talk_for = talk;
  }

  auto log = [quiet](const std::string& line) {
    if (quiet) return;
    std::printf("fake exchange: %s\n", line.c_str());
    std::fflush(stdout);
  };
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    dorvex::fake::Exchange exchange(
        {.protocol = options, .port = static_cast<uint16_t>(port), .log = log});
    std::printf("listening on %u\n", static_cast<unsigned>(exchange.Port()));
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto ring_at = start + std::chrono::duration<double>(ring_after);
    bool rung = ring_after < 0;
    while (g_stop == 0 &&
           (seconds <= 0 || Clock::now() - start < std::chrono::duration<double>(seconds))) {
      if (!rung && Clock::now() >= ring_at) {
        log("an incoming call from " + ring_caller + " to " + ring_callee);
        exchange.Ring(ring_caller, ring_callee);
        rung = true;
      }
      for (PlannedCall& call : calls) {
        // Counted from the first login: a host that starts slowly (under Wine) still hears it.
        if (call.played || exchange.LoggedIn() == 0 ||
            Clock::now() < exchange.LoginAt(0) + std::chrono::duration<double>(call.after)) {
          continue;
        }
        call.played = true;
        const auto sent = exchange.Call(call.plan);
        log("a call " + sent.linkedid + " from " + call.plan.caller + " to " + call.plan.callee +
            " (" + dorvex::fake::CallEndName(call.plan.end) + ")");
      }
      if (drop_after >= 0 && exchange.LoggedIn() > 0 &&
          Clock::now() >= exchange.LoginAt(0) + std::chrono::duration<double>(drop_after)) {
        drop_after = -1;
        exchange.EndSessions(true);
        if (restart) {
          log("restarted: the connections reset, " + std::to_string(exchange.DropCalls()) +
              " channel(s) gone");
        } else {
          log("the connections reset; " + std::to_string(exchange.ChannelsUp()) +
              " channel(s) still up");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    log("stopped after " + std::to_string(exchange.Accepted()) + " connection(s)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake exchange: %s\n", e.what());
    return 1;
  }
  return 0;
}
