// fake_exchange: an Asterisk manager interface on 127.0.0.1 for demos and manual checks.
//   fake_exchange --port P [--login L --secret S] [--call-after-originate]
//                 [--dial-style old|new|both] [--originate-ring SECONDS]
//                 [--ring-after SECONDS CALLER CALLEE] [--seconds N] [--quiet]
// Port 0 picks a free port; the first line on standard output is always "listening on <port>".
// The first leg of an Originate rings for 2 s unless --originate-ring says otherwise (0: it
// answers at once). --ring-after sends an incoming call from CALLER to CALLEE to every
// logged-in session that many seconds after the start.
// Secrets are never printed. Ends on SIGINT/SIGTERM or after --seconds.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/fake_exchange/exchange_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(
      stderr,
      "usage: fake_exchange --port P [--login L --secret S] [--call-after-originate]\n"
      "                     [--dial-style old|new|both] [--originate-ring SECONDS]\n"
      "                     [--ring-after SECONDS CALLER CALLEE] [--seconds N] [--quiet]\n");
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
    } else if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      return Usage();
    }
  }
  if (port < 0 || have_login != have_secret) return Usage();
  options.check_credentials = have_login;

  auto log = [quiet](const std::string& line) {
    if (quiet) return;
    std::printf("fake exchange: %s\n", line.c_str());
    std::fflush(stdout);
  };
  dorvex::fake::ExchangeServer server(options, log);
  std::string error;
  if (!server.Listen(static_cast<uint16_t>(port), &error)) {
    std::fprintf(stderr, "fake exchange: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %u\n", static_cast<unsigned>(server.Port()));
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);
#endif
  using Clock = std::chrono::steady_clock;
  const auto ring_at = Clock::now() + std::chrono::duration<double>(ring_after);
  bool rung = ring_after < 0;
  auto should_stop = [&] {
    if (!rung && Clock::now() >= ring_at) {
      log("an incoming call from " + ring_caller + " to " + ring_callee);
      server.RingExtension(ring_caller, ring_callee);
      rung = true;
    }
    return g_stop != 0;
  };
  server.Serve(should_stop, seconds);
  log("stopped after " + std::to_string(server.Accepted()) + " connection(s)");
  return 0;
}
