// A system without OpenSSL: run with tls_refuse_openssl preloaded, which fails every dlopen of
// libssl and libcrypto. No session starts, and the failed load is not tried again.
#include <dlfcn.h>

#include <thread>

#include "gtest/gtest.h"
#include "platform/tls.h"

namespace dorvex::platform {
namespace {

TEST(TlsNoLibrary, NoSessionAndOneAttempt) {
  auto refused = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "RefusedTlsLoads"));
  ASSERT_NE(refused, nullptr) << "run with tls_refuse_openssl preloaded";
  ASSERT_EQ(refused(), 0);
  auto start = [] {
    Error why = Error::kOk;
    const bool started = StartTlsClient(TlsPeer{"localhost"}, why) != nullptr;
    EXPECT_FALSE(started);
    EXPECT_EQ(why, Error::kTlsNoLibrary);
  };
  start();
  const int attempts = refused();
  EXPECT_EQ(attempts, 2) << "libssl.so.3, then libssl.so.1.1";
  std::thread(start).join();
  start();
  EXPECT_EQ(refused(), attempts) << "the failed load is remembered";
}

}  // namespace
}  // namespace dorvex::platform
