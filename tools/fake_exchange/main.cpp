// fake_exchange: an Asterisk manager interface on 127.0.0.1 for demos and manual checks.
//   fake_exchange --port P [--login L --secret S] [--call-after-originate]
//                 [--dial-style old|new|both] [--seconds N] [--quiet]
// Port 0 picks a free port; the first line on standard output is always "listening on <port>".
// Secrets are never printed. Ends on SIGINT/SIGTERM or after --seconds.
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
  std::fprintf(stderr,
               "usage: fake_exchange --port P [--login L --secret S] [--call-after-originate]\n"
               "                     [--dial-style old|new|both] [--seconds N] [--quiet]\n");
  return 2;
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
  long port = -1;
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
  server.Serve([] { return g_stop != 0; }, seconds);
  log("stopped after " + std::to_string(server.Accepted()) + " connection(s)");
  return 0;
}
