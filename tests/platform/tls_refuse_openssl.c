/* Preloaded into tls_no_library_test: a system without OpenSSL, as the loader sees it. Every
   dlopen of libssl or libcrypto fails; the rest pass through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

static int refused;

int RefusedTlsLoads(void) { return __atomic_load_n(&refused, __ATOMIC_SEQ_CST); }

void* dlopen(const char* file, int mode) {
  if (file && (strstr(file, "libssl") || strstr(file, "libcrypto"))) {
    __atomic_add_fetch(&refused, 1, __ATOMIC_SEQ_CST);
    return NULL;
  }
  void* (*next)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  return next(file, mode);
}
