// The loader's calls, bound to their oldest glibc version. Since glibc 2.34 they live in libc
// under a new version, which the older glibc of many 1C clients lacks; every file that calls
// them includes this header instead of <dlfcn.h>.
#pragma once
#include <dlfcn.h>

#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
__asm__(".symver dladdr,dladdr@GLIBC_2.2.5");
__asm__(".symver dlopen,dlopen@GLIBC_2.2.5");
__asm__(".symver dlclose,dlclose@GLIBC_2.2.5");
__asm__(".symver dlsym,dlsym@GLIBC_2.2.5");
__asm__(".symver dlerror,dlerror@GLIBC_2.2.5");
#endif
