// TLS on Linux: the system's OpenSSL (3.x, else 1.1), loaded at run time so the shared object
// needs nothing beyond the C library and runs where no OpenSSL headers were ever installed. The
// few types, constants and calls used are declared here; the session talks to OpenSSL through
// two memory BIOs, never a socket.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/dl_posix.h"
#include "platform/tls_common.h"

namespace dorvex::platform {
namespace {

// Opaque to us: only pointers pass through.
struct SSL_METHOD;
struct SSL_CTX;
struct SSL;
struct BIO;
struct BIO_METHOD;
struct X509;
struct EVP_MD;
struct X509_VERIFY_PARAM;

// From the 1.1 and 3.0 headers alike.
constexpr int kErrorWantRead = 2;                  // SSL_ERROR_WANT_READ
constexpr int kErrorWantWrite = 3;                 // SSL_ERROR_WANT_WRITE
constexpr int kErrorZeroReturn = 6;                // SSL_ERROR_ZERO_RETURN
constexpr int kCtrlSetHostname = 55;               // SSL_CTRL_SET_TLSEXT_HOSTNAME
constexpr long kNameTypeHost = 0;                  // TLSEXT_NAMETYPE_host_name
constexpr int kCtrlSetMinProto = 123;              // SSL_CTRL_SET_MIN_PROTO_VERSION
constexpr long kTls12 = 0x0303;                    // TLS1_2_VERSION
constexpr int kCtrlSetEofReturn = 130;             // BIO_C_SET_BUF_MEM_EOF_RETURN
constexpr int kCtrlPending = 10;                   // BIO_CTRL_PENDING
constexpr int kVerifyNone = 0;                     // SSL_VERIFY_NONE
constexpr int kVerifyPeer = 1;                     // SSL_VERIFY_PEER
constexpr long kVerifyOk = 0;                      // X509_V_OK
constexpr long kVerifyHostname = 62;               // X509_V_ERR_HOSTNAME_MISMATCH
constexpr long kVerifyIp = 64;                     // X509_V_ERR_IP_ADDRESS_MISMATCH
constexpr uint64_t kNoRenegotiation = 0x40000000;  // SSL_OP_NO_RENEGOTIATION

struct Api {
  const SSL_METHOD* (*TLS_client_method)();
  SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*);
  long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*);
  // unsigned long in 1.1, uint64_t in 3.0: the same register on x86-64.
  uint64_t (*SSL_CTX_set_options)(SSL_CTX*, uint64_t);
  int (*SSL_CTX_set_default_verify_paths)(SSL_CTX*);
  SSL* (*SSL_new)(SSL_CTX*);
  void (*SSL_free)(SSL*);
  void (*SSL_set_bio)(SSL*, BIO*, BIO*);
  void (*SSL_set_connect_state)(SSL*);
  long (*SSL_ctrl)(SSL*, int, long, void*);
  void (*SSL_set_verify)(SSL*, int, void*);
  int (*SSL_set1_host)(SSL*, const char*);
  X509_VERIFY_PARAM* (*SSL_get0_param)(SSL*);
  int (*SSL_do_handshake)(SSL*);
  int (*SSL_read)(SSL*, void*, int);
  int (*SSL_write)(SSL*, const void*, int);
  int (*SSL_get_error)(const SSL*, int);
  long (*SSL_get_verify_result)(const SSL*);
  X509* (*SSL_get1_peer_certificate)(const SSL*);  // SSL_get_peer_certificate in 1.1
  const BIO_METHOD* (*BIO_s_mem)();
  BIO* (*BIO_new)(const BIO_METHOD*);
  void (*BIO_free_all)(BIO*);
  int (*BIO_read)(BIO*, void*, int);
  int (*BIO_write)(BIO*, const void*, int);
  long (*BIO_ctrl)(BIO*, int, long, void*);
  int (*X509_VERIFY_PARAM_set1_ip_asc)(X509_VERIFY_PARAM*, const char*);
  int (*X509_digest)(const X509*, const EVP_MD*, unsigned char*, unsigned int*);
  void (*X509_free)(X509*);
  const EVP_MD* (*EVP_sha256)();
  void (*ERR_clear_error)();

  SSL_CTX* context = nullptr;  // shared by every session of the process
};

template <typename F>
bool Bind(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
  return f != nullptr;
}

bool BindAll(void* ssl, void* crypto, Api& a) {
  return Bind(ssl, "TLS_client_method", a.TLS_client_method) &&
         Bind(ssl, "SSL_CTX_new", a.SSL_CTX_new) && Bind(ssl, "SSL_CTX_ctrl", a.SSL_CTX_ctrl) &&
         Bind(ssl, "SSL_CTX_set_options", a.SSL_CTX_set_options) &&
         Bind(ssl, "SSL_CTX_set_default_verify_paths", a.SSL_CTX_set_default_verify_paths) &&
         Bind(ssl, "SSL_new", a.SSL_new) && Bind(ssl, "SSL_free", a.SSL_free) &&
         Bind(ssl, "SSL_set_bio", a.SSL_set_bio) &&
         Bind(ssl, "SSL_set_connect_state", a.SSL_set_connect_state) &&
         Bind(ssl, "SSL_ctrl", a.SSL_ctrl) && Bind(ssl, "SSL_set_verify", a.SSL_set_verify) &&
         Bind(ssl, "SSL_set1_host", a.SSL_set1_host) &&
         Bind(ssl, "SSL_get0_param", a.SSL_get0_param) &&
         Bind(ssl, "SSL_do_handshake", a.SSL_do_handshake) && Bind(ssl, "SSL_read", a.SSL_read) &&
         Bind(ssl, "SSL_write", a.SSL_write) && Bind(ssl, "SSL_get_error", a.SSL_get_error) &&
         Bind(ssl, "SSL_get_verify_result", a.SSL_get_verify_result) &&
         (Bind(ssl, "SSL_get1_peer_certificate", a.SSL_get1_peer_certificate) ||
          Bind(ssl, "SSL_get_peer_certificate", a.SSL_get1_peer_certificate)) &&
         Bind(crypto, "BIO_s_mem", a.BIO_s_mem) && Bind(crypto, "BIO_new", a.BIO_new) &&
         Bind(crypto, "BIO_free_all", a.BIO_free_all) && Bind(crypto, "BIO_read", a.BIO_read) &&
         Bind(crypto, "BIO_write", a.BIO_write) && Bind(crypto, "BIO_ctrl", a.BIO_ctrl) &&
         Bind(crypto, "X509_VERIFY_PARAM_set1_ip_asc", a.X509_VERIFY_PARAM_set1_ip_asc) &&
         Bind(crypto, "X509_digest", a.X509_digest) && Bind(crypto, "X509_free", a.X509_free) &&
         Bind(crypto, "EVP_sha256", a.EVP_sha256) &&
         Bind(crypto, "ERR_clear_error", a.ERR_clear_error);
}

// Loads the library and makes the shared context. Never unloaded: OpenSSL keeps state of its
// own (and exit handlers) that must outlive us.
bool Load(Api& a) {
  static const char* const kPairs[][2] = {{"libssl.so.3", "libcrypto.so.3"},
                                          {"libssl.so.1.1", "libcrypto.so.1.1"}};
  for (const auto& pair : kPairs) {
    void* ssl = dlopen(pair[0], RTLD_NOW | RTLD_LOCAL);
    void* crypto = ssl ? dlopen(pair[1], RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!crypto || !BindAll(ssl, crypto, a)) continue;
    a.ERR_clear_error();
    // One context for all: reading the system's trust store costs more than a handshake.
    a.context = a.SSL_CTX_new(a.TLS_client_method());
    if (!a.context) return false;
    a.SSL_CTX_ctrl(a.context, kCtrlSetMinProto, kTls12, nullptr);
    a.SSL_CTX_set_options(a.context, kNoRenegotiation);
    a.SSL_CTX_set_default_verify_paths(a.context);  // with no store, every chain is untrusted
    a.ERR_clear_error();
    return true;
  }
  return false;
}

// Null when this system has no usable OpenSSL; the first call decides, once per process.
const Api* Library() {
  static Api api;
  static const bool loaded = Load(api);
  return loaded ? &api : nullptr;
}

class OpensslClient final : public TlsClient {
 public:
  OpensslClient(const Api& api, const TlsPeer& peer, const CheckedHost& checked)
      : api_(api), peer_(peer), checked_(checked) {}
  ~OpensslClient() override {
    if (ssl_) api_.SSL_free(ssl_);  // frees both BIOs too
  }

  // False when the host cannot be checked; throws std::bad_alloc when OpenSSL has no memory.
  bool Start() {
    api_.ERR_clear_error();
    ssl_ = api_.SSL_new(api_.context);
    if (!ssl_) throw std::bad_alloc();
    BIO* in = api_.BIO_new(api_.BIO_s_mem());
    BIO* out = in ? api_.BIO_new(api_.BIO_s_mem()) : nullptr;
    if (!out) {
      if (in) api_.BIO_free_all(in);
      throw std::bad_alloc();
    }
    // An empty BIO then reads as "try again", not as the end of the stream.
    api_.BIO_ctrl(in, kCtrlSetEofReturn, -1, nullptr);
    api_.SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    api_.SSL_set_connect_state(ssl_);

    const char* host = peer_.host.c_str();
    if (checked_.SendsServerName() && !peer_.host.empty()) {
      api_.SSL_ctrl(ssl_, kCtrlSetHostname, kNameTypeHost, const_cast<char*>(host));
    }
    if (peer_.pinned) {
      api_.SSL_set_verify(ssl_, kVerifyNone, nullptr);
    } else {
      api_.SSL_set_verify(ssl_, kVerifyPeer, nullptr);
      const int set = checked_.SendsServerName()
                          ? api_.SSL_set1_host(ssl_, host)
                          : api_.X509_VERIFY_PARAM_set1_ip_asc(api_.SSL_get0_param(ssl_), host);
      if (set != 1) {
        api_.ERR_clear_error();
        return false;
      }
    }
    Drive();
    return true;
  }

  void TakeCipher(std::string_view cipher) override {
    while (!cipher.empty()) {
      const int piece = static_cast<int>(std::min<size_t>(cipher.size(), 1 << 20));
      if (api_.BIO_write(in_, cipher.data(), piece) != piece) throw std::bad_alloc();
      cipher.remove_prefix(piece);
    }
    Drive();
  }

  void Encrypt(std::string_view plain) override {
    while (!plain.empty()) {
      const int piece = static_cast<int>(std::min(plain.size(), kMaxRecordPlaintext));
      api_.ERR_clear_error();
      if (api_.SSL_write(ssl_, plain.data(), piece) != piece) {
        Fail(Error::kTlsBroken);
        return;
      }
      plain.remove_prefix(piece);
    }
    Flush();
  }

 private:
  // Runs the handshake, then reads records, until OpenSSL wants more bytes from the peer.
  void Drive() {
    if (!established_) {
      api_.ERR_clear_error();
      const int r = api_.SSL_do_handshake(ssl_);
      if (r != 1) {
        const int error = api_.SSL_get_error(ssl_, r);
        if (error == kErrorWantRead || error == kErrorWantWrite) return Flush();
        return Fail(HandshakeFailure());
      }
      if (const Error why = CheckPeer(); why != Error::kOk) return Fail(why);
      established_ = true;
    }
    char buffer[16 * 1024];
    for (;;) {
      api_.ERR_clear_error();
      const int r = api_.SSL_read(ssl_, buffer, sizeof buffer);
      if (r > 0) {
        plain_in_.append(buffer, static_cast<size_t>(r));
        continue;
      }
      const int error = api_.SSL_get_error(ssl_, r);
      if (error == kErrorZeroReturn) {
        peer_closed_ = true;
      } else if (error != kErrorWantRead && error != kErrorWantWrite) {
        return Fail(Error::kTlsBroken);
      }
      return Flush();
    }
  }

  Error HandshakeFailure() const {
    if (peer_.pinned) return Error::kTlsHandshake;
    const long verify = api_.SSL_get_verify_result(ssl_);
    if (verify == kVerifyOk) return Error::kTlsHandshake;
    if (verify == kVerifyHostname || verify == kVerifyIp) return Error::kTlsNameMismatch;
    return Error::kTlsUntrusted;
  }

  // After the handshake: the pin, or (already checked by OpenSSL) the chain and the name.
  Error CheckPeer() const {
    X509* cert = api_.SSL_get1_peer_certificate(ssl_);
    if (!cert) return NoCertificateFailure(peer_);
    if (!peer_.pinned) {
      api_.X509_free(cert);
      return api_.SSL_get_verify_result(ssl_) == kVerifyOk ? Error::kOk : Error::kTlsUntrusted;
    }
    unsigned char digest[64];  // EVP_MAX_MD_SIZE
    unsigned int size = 0;
    const int ok = api_.X509_digest(cert, api_.EVP_sha256(), digest, &size);
    api_.X509_free(cert);
    return ok == 1 && PinMatches(peer_, digest, size) ? Error::kOk : Error::kTlsPinMismatch;
  }

  // Moves what OpenSSL wrote (handshake, records, alerts) to the caller's outgoing bytes.
  void Flush() {
    const long pending = api_.BIO_ctrl(out_, kCtrlPending, 0, nullptr);
    if (pending <= 0) return;
    const size_t at = cipher_out_.size();
    cipher_out_.resize(at + static_cast<size_t>(pending));
    const int got = api_.BIO_read(out_, cipher_out_.data() + at, static_cast<int>(pending));
    cipher_out_.resize(at + static_cast<size_t>(got > 0 ? got : 0));
  }

  // Sends the alert OpenSSL may have queued, and leaves nothing in this thread's error queue.
  void Fail(Error why) {
    failure_ = why;
    Flush();
    api_.ERR_clear_error();
  }

  const Api& api_;
  const TlsPeer peer_;
  const CheckedHost checked_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // what the peer sent, for OpenSSL to read
  BIO* out_ = nullptr;  // what OpenSSL wrote, for the peer
};

}  // namespace

bool TlsEngineAvailable() { return Library() != nullptr; }

std::unique_ptr<TlsClient> StartEngineClient(const TlsPeer& peer, const CheckedHost& host,
                                             EngineStart& outcome) {
  outcome = EngineStart::kStarted;
  const Api* api = Library();
  if (!api) {
    outcome = EngineStart::kNoEngine;
    return nullptr;
  }
  auto client = std::make_unique<OpensslClient>(*api, peer, host);
  if (!client->Start()) {
    outcome = EngineStart::kHostRefused;
    return nullptr;
  }
  return client;
}

}  // namespace dorvex::platform
