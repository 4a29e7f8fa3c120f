// SChannel through SSPI, over the object's own buffers. The certificate is always validated here
// rather than by SChannel: Wine's automatic validation accepts any certificate, and a pin must
// bypass the chain altogether.
#include <windows.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "platform/tls_common.h"

namespace dorvex::platform {
namespace {

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

// Record content types.
constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kApplicationData = 23;

std::wstring Wide(const std::string& text) {
  std::u16string u = FromUtf8(text);
  return std::wstring(u.begin(), u.end());
}

// A SecBufferDesc over `n` buffers.
template <size_t n>
SecBufferDesc Describe(SecBuffer (&buffers)[n]) {
  return SecBufferDesc{SECBUFFER_VERSION, static_cast<ULONG>(n), buffers};
}

class SchannelClient final : public TlsClient {
 public:
  SchannelClient(const TlsPeer& peer, const CheckedHost& checked)
      : peer_(peer), checked_(checked), host_(Wide(peer.host)) {}

  ~SchannelClient() override { Release(); }

  // Acquires the credentials and produces the ClientHello; false when SChannel will not start.
  // TLS 1.2 and 1.3, else 1.2 alone: a system without 1.3 may refuse the pair, in the
  // credentials or the hello.
  bool Start() {
    for (DWORD protocols :
         {DWORD{SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT}, DWORD{SP_PROT_TLS1_2_CLIENT}}) {
      SCHANNEL_CRED cred{};
      cred.dwVersion = SCHANNEL_CRED_VERSION;
      cred.grbitEnabledProtocols = protocols;
      cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
      TimeStamp expiry;
      have_credentials_ = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                      SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
                                                      nullptr, &credentials_, &expiry) == SEC_E_OK;
      if (have_credentials_) Handshake(true);
      if (have_credentials_ && failure_ == Error::kOk) return true;
      Release();
      failure_ = Error::kOk;
      cipher_out_.clear();
    }
    return false;
  }

 private:
  void TakeCipher(std::string_view cipher) override {
    in_.append(cipher);
    if (handshaking_) {
      Handshake(false);
    } else {
      Decrypt();
    }
  }

  void Encrypt(std::string_view plain) override {
    if (handshaking_) {  // a renegotiation is under way: encrypt once it is over
      pending_.append(plain);
      return;
    }
    const size_t most =
        std::min<size_t>(sizes_.cbMaximumMessage ? sizes_.cbMaximumMessage : kMaxRecordPlaintext,
                         kMaxRecordPlaintext);
    while (!plain.empty()) {
      const size_t n = std::min(most, plain.size());
      const size_t at = cipher_out_.size();
      cipher_out_.resize(at + sizes_.cbHeader + n + sizes_.cbTrailer);
      char* p = &cipher_out_[at];
      std::memcpy(p + sizes_.cbHeader, plain.data(), n);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p},
                        {static_cast<ULONG>(n), SECBUFFER_DATA, p + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + n},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc = Describe(b);
      if (::EncryptMessage(&context_, 0, &desc, 0) != SEC_E_OK) {
        cipher_out_.resize(at);
        Fail(Error::kTlsBroken);
        return;
      }
      // The header and data keep their sizes; only the trailer (padding, tag) may come out short.
      cipher_out_.resize(at + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
      plain.remove_prefix(n);
    }
  }

  void Release() {
    if (have_context_) ::DeleteSecurityContext(&context_);
    if (have_credentials_) ::FreeCredentialsHandle(&credentials_);
    have_context_ = have_credentials_ = false;
  }

  void Fail(Error why) {
    failure_ = why;
    in_.clear();
    pending_.clear();
  }

  // One handshake step per complete message in `in_`. `first` makes the call that starts the
  // context; a renegotiation restarts the steps on an existing one.
  void Handshake(bool first) {
    while (failure_ == Error::kOk && handshaking_) {
      if (!first && in_.empty()) return;
      if (!NextRecordPlausible()) {
        Fail(established_ ? Error::kTlsBroken : Error::kTlsHandshake);
        return;
      }
      SecBuffer in[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc in_desc = Describe(in), out_desc = Describe(out);
      ULONG attributes = 0;
      wchar_t* target = checked_.SendsServerName() ? host_.data() : nullptr;
      SECURITY_STATUS s = ::InitializeSecurityContextW(
          &credentials_, have_context_ ? &context_ : nullptr, target, kContextFlags, 0, 0,
          have_context_ ? &in_desc : nullptr, 0, &context_, &out_desc, &attributes, nullptr);
      if (!have_context_ && (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)) have_context_ = true;
      first = false;
      if (out[0].pvBuffer) {
        if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED) {
          cipher_out_.append(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        }
        ::FreeContextBuffer(out[0].pvBuffer);
      }
      if (s == SEC_E_INCOMPLETE_MESSAGE) return;  // the rest of the record is still on its way
      if (s != SEC_E_OK && s != SEC_I_CONTINUE_NEEDED) {
        Fail(established_ ? Error::kTlsBroken : Error::kTlsHandshake);
        return;
      }
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        in_.erase(0, in_.size() - in[1].cbBuffer);
      } else {
        in_.clear();
      }
      if (s == SEC_E_OK) Finish();
    }
    if (failure_ == Error::kOk && !handshaking_) Decrypt();
  }

  // The handshake is over: the sizes of records, the certificate's check, anything held back.
  void Finish() {
    handshaking_ = false;
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      Fail(established_ ? Error::kTlsBroken : Error::kTlsHandshake);
      return;
    }
    if (!established_) {
      Error why = CheckCertificate();
      if (why != Error::kOk) {
        Fail(why);
        return;
      }
      established_ = true;
    }
    if (!pending_.empty()) {
      std::string held;
      held.swap(pending_);
      Encrypt(held);
    }
  }

  // Application records from `in_`, as many as are complete.
  void Decrypt() {
    while (!in_.empty() && failure_ == Error::kOk && !peer_closed_ && !handshaking_) {
      if (!NextRecordPlausible()) {
        Fail(Error::kTlsBroken);
        return;
      }
      const bool alert = static_cast<uint8_t>(in_[0]) == kAlert;
      SecBuffer b[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc = Describe(b);
      SECURITY_STATUS s = ::DecryptMessage(&context_, &desc, 0, nullptr);
      if (s == SEC_E_INCOMPLETE_MESSAGE) return;
      if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE && s != SEC_I_CONTEXT_EXPIRED) {
        Fail(Error::kTlsBroken);
        return;
      }
      // The buffers point into `in_`, decrypted in place: copy out before it changes.
      std::string extra;
      for (const SecBuffer& x : b) {
        if (x.BufferType == SECBUFFER_DATA && x.cbBuffer > 0) {
          plain_in_.append(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
        } else if (x.BufferType == SECBUFFER_EXTRA && x.cbBuffer > 0) {
          extra.assign(static_cast<const char*>(x.pvBuffer), x.cbBuffer);
        }
      }
      const bool data = b[1].BufferType == SECBUFFER_DATA && b[1].cbBuffer > 0;
      in_.swap(extra);
      // Wine reports close_notify as an alert record that decrypts to nothing.
      if (s == SEC_I_CONTEXT_EXPIRED || (s == SEC_E_OK && alert && !data)) {  // close_notify
        peer_closed_ = true;
        in_.clear();
        return;
      }
      if (s == SEC_I_RENEGOTIATE) {  // a post-handshake message (a TLS 1.3 ticket) or a rehandshake
        handshaking_ = true;
        Handshake(true);
        return;  // Handshake goes on decrypting once it is through
      }
    }
  }

  // Whether `in_` starts like a TLS record: a known content type, major version 3, a length TLS
  // allows. SChannel under Wine waits for the rest of anything else, so a plain-text banner
  // ("Asterisk Call Manager/...") would never fail.
  bool NextRecordPlausible() const {
    const auto at = [&](size_t i) { return static_cast<uint8_t>(in_[i]); };
    if (in_.empty()) return true;
    if (at(0) < kChangeCipherSpec || at(0) > kApplicationData) return false;
    if (in_.size() >= 2 && at(1) != 3) return false;
    return in_.size() < 5 || (size_t{at(3)} << 8 | at(4)) <= kMaxRecordPlaintext + 2048;
  }

  Error CheckCertificate() {
    PCCERT_CONTEXT cert = nullptr;
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK ||
        !cert) {
      return NoCertificateFailure(peer_);
    }
    Error why = peer_.pinned ? CheckPin(cert) : CheckChain(cert);
    ::CertFreeCertificateContext(cert);
    return why;
  }

  Error CheckPin(PCCERT_CONTEXT cert) {
    BYTE hash[32];
    DWORD size = sizeof hash;
    const bool hashed = ::CryptHashCertificate(0, CALG_SHA_256, 0, cert->pbCertEncoded,
                                               cert->cbCertEncoded, hash, &size);
    return hashed && PinMatches(peer_, hash, size) ? Error::kOk : Error::kTlsPinMismatch;
  }

  // The chain to a root the system trusts, for server authentication, and the host's name.
  // Only what is cached is fetched: a chain check must not wait on the network.
  Error CheckChain(PCCERT_CONTEXT cert) {
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!::CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para,
                                   CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain)) {
      return Error::kTlsUntrusted;
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host_.data();
    // Wine matches no address against the IP entries of the alternative names: those are ours.
    constexpr DWORD kIgnoreName = 0x1000;  // SECURITY_FLAG_IGNORE_CERT_CN_INVALID
    if (!checked_.SendsServerName()) ssl.fdwChecks = kIgnoreName;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    BOOL ran = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    // Wine's policy passes a chain that stops short of any root: its own status tells.
    const DWORD chain_errors = chain->TrustStatus.dwErrorStatus;
    ::CertFreeCertificateChain(chain);
    if (!ran) return Error::kTlsUntrusted;
    if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return Error::kTlsNameMismatch;
    if (status.dwError != 0 || chain_errors != 0) return Error::kTlsUntrusted;
    return checked_.SendsServerName() || HasAddress(cert) ? Error::kOk : Error::kTlsNameMismatch;
  }

  // Whether the alternative names list the address (IPv4 or IPv6) the host is.
  bool HasAddress(PCCERT_CONTEXT cert) const {
    const CERT_INFO* info = cert->pCertInfo;
    PCERT_EXTENSION ext =
        ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!ext || !::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                                       ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                                       &size)) {
      return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
      const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
      found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
              AddressMatches(checked_, e.IPAddress.pbData, e.IPAddress.cbData);
    }
    ::LocalFree(names);
    return found;
  }

  const TlsPeer peer_;
  const CheckedHost checked_;
  std::wstring host_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool have_credentials_ = false;
  bool have_context_ = false;
  bool handshaking_ = true;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;       // received, not yet taken by SChannel
  std::string pending_;  // Send during a renegotiation
};

}  // namespace

// SSPI is part of every Windows: whether SChannel will serve shows when the credentials are asked.
bool TlsEngineAvailable() { return true; }

std::unique_ptr<TlsClient> StartEngineClient(const TlsPeer& peer, const CheckedHost& host,
                                             EngineStart& outcome) {
  auto client = std::make_unique<SchannelClient>(peer, host);
  if (!client->Start()) {
    outcome = EngineStart::kNoEngine;
    return nullptr;
  }
  outcome = EngineStart::kStarted;
  return client;
}

}  // namespace dorvex::platform
