/*
 * Runs the Python TLS front as a separate process and steers it with lines of text over a loopback
 * connection. Start listens, launches the script with the port to call back, and reads its
 * certificate details until it says "ready"; routes and counts can be asked for after that. Each
 * request goes through Ask, which holds the mutex for one command and its reply, while ReadLine
 * keeps surplus bytes in pending_ for the next call. TrustCa depends on the CA that Start
 * received, and the destructor ends the connection, undoes the trust and, natively, reaps the
 * child.
 */
#include "support/tls_front.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_sockets.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, whose types it uses
#include <wincrypt.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#ifndef DORVEX_TLS_FRONT_SCRIPT
#error "DORVEX_TLS_FRONT_SCRIPT names tools/tls_front/tls_front.py"
#endif

namespace dorvex::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReplyMs = 5000;
// One budget for the whole start: the connection and all the certificate lines share it.
constexpr int kStartMs = 20000;

int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, since a negative time-out means no limit to poll. Fractions are dropped: 12.7
  // ms left gives 12, and a passed deadline gives 0.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool IsHex(const std::string& text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    // Lower case is refused, because Sha256 promises upper-case digits.
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Accepts either case: "0aFF" gives the bytes 10 and 255. Empty text and an odd number of digits
// are refused before `out` is touched; a bad digit further on leaves the bytes before it in `out`.
bool ParseHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

// The words are part of the route command, so they must match what the script accepts.
const char* CertWord(TlsFront::Cert cert) {
  switch (cert) {
    case TlsFront::Cert::kTrusted:
      return "trusted";
    case TlsFront::Cert::kSelfSigned:
      return "self";
    case TlsFront::Cert::kWrongName:
      return "wrongname";
  }
  return "?";
}

const char* ModeWord(TlsFront::Mode mode) {
  switch (mode) {
    case TlsFront::Mode::kPass:
      return "pass";
    case TlsFront::Mode::kPieces:
      return "pieces";
    case TlsFront::Mode::kCut:
      return "cut";
  }
  return "?";
}

}  // namespace

// True means only that the process was created. Whether the script really runs shows when it
// connects back to Start.
bool TlsFront::Launch(uint16_t control_port, std::string& error) {
  const std::string port = std::to_string(control_port);
#ifdef _WIN32
  // Wine fork-execs a non-PE image as a native process. With both standard handles invalid it
  // gives the child /dev/null for them; the script drops the rest (stderr is Wine's own, which
  // ctest reads). The handle cannot be waited on: the process ends when the control does.
  std::string command = "Z:\\usr\\bin\\python3 \"" DORVEX_TLS_FRONT_SCRIPT "\" --control " + port;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process{};
  // With no application name given, the program is the first word of the command line; the quotes
  // keep a script path with spaces in one argument.
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
    error = "CreateProcess(" + command + ") failed: " + std::to_string(::GetLastError());
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
#else
  // Standard streams to /dev/null: a child holding ctest's output pipe would keep a passed
  // test running until ctest's time-out.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added, so stderr becomes a copy of stdout after that already
  // points to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string script = DORVEX_TLS_FRONT_SCRIPT;
  // argv takes pointers to writable characters, so the arguments are local copies that live until
  // the spawn returns.
  char python[] = "/usr/bin/python3";
  char flag[] = "--control";
  std::string port_arg = port;
  char* argv[] = {python, script.data(), flag, port_arg.data(), nullptr};
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. A child that cannot run the program
  // may instead exit on its own, which Start notices.
  int rc = posix_spawn(&pid, python, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::string("posix_spawn(/usr/bin/python3) failed: ") + std::to_string(rc);
    return false;
  }
  child_ = pid;
  return true;
#endif
}

bool TlsFront::Start(std::string& error) {
  TcpListener listener;
  // Listening comes before the launch, so the child finds the port open however fast it starts.
  // Port 0 lets the system choose, which keeps parallel tests apart.
  if (Error rc = listener.Listen(0, 1); rc != Error::kOk) {
    error = "control listen failed: " + make_error_code(rc).message();
    return false;
  }
  if (!Launch(listener.LocalPort(), error)) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
  while (!control_.IsOpen()) {
    if (Remaining(deadline) == 0) {
      error = "the front did not connect within 20 s";
      return false;
    }
    // Short waits let the loop look at the child in between, so an early exit is noticed after
    // about 100 ms instead of 20 s. A wait that runs out returns kOk and leaves control_ closed.
    if (Error rc = listener.Accept(100, control_); rc != Error::kOk) {
      error = "control accept failed: " + make_error_code(rc).message();
      return false;
    }
#ifndef _WIN32
    int status = 0;
    if (!control_.IsOpen() && ::waitpid(static_cast<pid_t>(child_), &status, WNOHANG) > 0) {
      // waitpid has already reaped it and the system may reuse the pid, so the destructor must not
      // wait for it or kill it.
      child_ = -1;
      error = "the front exited at once (status " + std::to_string(status) + ")";
      return false;
    }
#endif
  }
  // In the order of the Cert enumerators, because Sha256 indexes the array by the enum's value.
  // The trailing space belongs to the prefix, so what follows it is the bare value.
  const char* names[] = {"trusted-sha256 ", "self-sha256 ", "wrongname-sha256 "};
  std::string line;
  // The details may come in any order before "ready". A line with no known prefix ends the start
  // and becomes the error text, so a complaint from the script reaches the test.
  while (true) {
    if (!ReadLine(line, Remaining(deadline))) {
      error = "the front did not get ready within 20 s";
      return false;
    }
    if (line == "ready") break;
    bool known = false;
    for (int i = 0; i < 3; ++i) {
      if (line.rfind(names[i], 0) == 0) {
        sha256_[i] = line.substr(std::string(names[i]).size());
        known = true;
      }
    }
    if (line.rfind("ca-file ", 0) == 0) {
      ca_file_ = line.substr(8);
    } else if (line.rfind("ca-der ", 0) == 0) {
      if (!ParseHex(line.substr(7), ca_der_)) {
        error = "the front gave an unreadable ca-der";
        return false;
      }
    } else if (!known) {
      error = "the front said: " + line;
      return false;
    }
  }
  // A line that never came leaves its string empty, which fails the length check here.
  for (const std::string& key : sha256_) {
    if (!IsHex(key, 64)) {
      error = "the front gave no SHA-256 for some certificate";
      return false;
    }
  }
  if (ca_file_.empty() || ca_der_.empty()) {
    error = "the front did not name its CA";
    return false;
  }
  // The listener closes on return; the connection already accepted lives on in control_.
  return true;
}

// Returns one line without its line end. If "port 41" and then "000\nha" arrive, the line is "port
// 41000" and "ha" stays in pending_.
bool TlsFront::ReadLine(std::string& line, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Looked for before waiting: several lines can arrive in one read, and the socket would not
    // become readable again for those already taken.
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    bool ready = false;
    // Each wait gets only what is left of the time, so a line arriving in small pieces cannot
    // stretch the total.
    if (control_.WaitReadable(Remaining(deadline), ready) != Error::kOk || !ready) return false;
    char buffer[4096];
    size_t got = 0;
    const Error rc = control_.Receive(buffer, sizeof buffer, got);
    // The socket may be reported readable and still have nothing to give; the deadline continues
    // to apply.
    if (rc == Error::kWouldBlock) continue;
    if (rc != Error::kOk || got == 0) return false;  // the front has gone
    pending_.append(buffer, got);
  }
}

std::string TlsFront::Ask(const std::string& command) {
  // Held until the reply is read: replies carry no identifier, so two threads' commands could
  // otherwise get each other's answers.
  std::lock_guard<std::mutex> lock(mutex_);
  // Before a successful connection there is nobody to ask, and the empty string makes Route return
  // 0 and Count return -1.
  if (!control_.IsOpen()) return {};
  const std::string bytes = command + "\n";
  size_t sent = 0;
  bool nothing = false;
  std::string line;
  if (SendAll(control_, bytes.data(), bytes.size(), sent, nothing) != Error::kOk || nothing) {
    return {};
  }
  if (!ReadLine(line, kReplyMs)) return {};
  return line;
}

uint16_t TlsFront::Route(uint16_t upstream_port, Cert cert, Mode mode) {
  // For example "route 5038 trusted pass" answered by "port 41000" returns 41000; the 5 below
  // skips "port ".
  std::string reply =
      Ask("route " + std::to_string(upstream_port) + " " + CertWord(cert) + " " + ModeWord(mode));
  if (reply.rfind("port ", 0) != 0) return 0;
  long port = std::strtol(reply.c_str() + 5, nullptr, 10);
  // strtol gives 0 when there are no digits, so the range check covers both unreadable text and
  // values such as 70000.
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

int TlsFront::Count(const char* what, uint16_t route_port) {
  const std::string word = what;
  std::string reply = Ask(word + " " + std::to_string(route_port));
  // The reply must repeat the word that was asked: "handshakes 41000" answered by "handshakes 2"
  // gives 2.
  if (reply.rfind(word + " ", 0) != 0) return -1;
  char* end = nullptr;
  long n = std::strtol(reply.c_str() + word.size() + 1, &end, 10);
  // The number must run to the end of the line, so "2 x" counts as a failure.
  return *end == 0 && n >= 0 ? static_cast<int>(n) : -1;
}

int TlsFront::Handshakes(uint16_t route_port) { return Count("handshakes", route_port); }
int TlsFront::Connections(uint16_t route_port) { return Count("connections", route_port); }

#ifdef _WIN32
namespace {
// The registry part of the current user's Root store, where the chain engine looks for roots
// (deleting through the whole system store does not reach the registry under Wine 8).
HCERTSTORE OpenUserRoot() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         L"Root");
}

// The very certificate `der` in `store` (by its SHA-1, as the store keeps them), or null.
PCCERT_CONTEXT FindIn(HCERTSTORE store, const std::vector<uint8_t>& der) {
  // This context serves only to compute the hash and is freed below. The one returned is a
  // separate reference that the caller must free or use up by deleting it.
  PCCERT_CONTEXT cert =
      ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) return nullptr;
  BYTE hash[20];
  // In: the room in `hash`; out: the bytes written, which then size the search blob.
  DWORD size = sizeof hash;
  PCCERT_CONTEXT found = nullptr;
  if (::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) {
    CRYPT_HASH_BLOB blob{size, hash};
    found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                         nullptr);
  }
  ::CertFreeCertificateContext(cert);
  return found;
}
}  // namespace
#endif

bool TlsFront::TrustCa() {
  if (ca_der_.empty()) return false;
#ifdef _WIN32
  HCERTSTORE store = OpenUserRoot();
  if (!store) return false;
  // Replacing an existing entry lets a repeated call succeed.
  BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, ca_der_.data(),
                                                  static_cast<DWORD>(ca_der_.size()),
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  if (!added) return false;
#else
  // Only the first call saves the old value; a second would save this front's own path and the
  // destructor would restore that. Unset and empty are kept apart, and the text is copied because
  // setenv may invalidate the pointer from getenv.
  if (!trusted_) {
    const char* old = std::getenv("SSL_CERT_FILE");
    had_cert_file_ = old != nullptr;
    old_cert_file_ = old ? old : "";
  }
  if (::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1) != 0) return false;
#endif
  // Set only after the change succeeded, so the destructor undoes nothing that was not done.
  trusted_ = true;
  return true;
}

TlsFront::~TlsFront() {
  // Must come before the wait below: the end of this connection is what tells the child to exit.
  control_.Close();
  if (trusted_) {
#ifdef _WIN32
    // Every start makes a new CA: left in the prefix they would pile up, one per run.
    if (HCERTSTORE store = OpenUserRoot()) {
      if (PCCERT_CONTEXT found = FindIn(store, ca_der_)) {
        ::CertDeleteCertificateFromStore(found);  // frees `found`
      }
      ::CertCloseStore(store, 0);
    }
#else
    if (had_cert_file_) {
      ::setenv("SSL_CERT_FILE", old_cert_file_.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
#endif
  }
#ifndef _WIN32
  // Also keeps -1 away from the calls below, where it would mean any child to waitpid and every
  // reachable process to kill.
  if (child_ > 0) {
    // It exits as soon as it reads the end of the control connection.
    const pid_t pid = static_cast<pid_t>(child_);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means still running; the pid or an error ends the loop. waitpid has no time-out of its
    // own, so it is polled every 10 ms, and after 5 s the child is killed and then reaped, so no
    // zombie stays behind.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
#endif
}

}  // namespace dorvex::test
