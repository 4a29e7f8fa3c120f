/* Linked into the Linux add-in only. The C++ run time is linked in statically, and built on a
   newer glibc than many 1C clients run, it would bind symbols of glibc 2.25 to 2.36. Each is
   given here instead, with the same behaviour, from calls old glibc has (2.2.5 to 2.17):

   - __libc_single_threaded (2.32): the C++ headers read it to skip atomic reference counts in
     single-threaded processes. Ours says "not single-threaded": counts are always atomic.
   - _dl_find_object (2.35): the unwinder finds a frame's unwind table through it. Ours finds
     the object and its PT_GNU_EH_FRAME segment with dl_iterate_phdr.
   - arc4random, getentropy (2.36, 2.25): std::random_device is linked in with std::string,
     though unused. Ours read the kernel's getrandom.
   - pthread_once, __pthread_key_create (2.34 by default): the C++ run time's weak references,
     wrapped (-Wl,--wrap) onto their 2.2.5 versions. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#define HIDDEN __attribute__((visibility("hidden")))

HIDDEN char __libc_single_threaded = 0;

struct FindRequest {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int FindInObject(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct FindRequest* request = data;
  uintptr_t start = UINTPTR_MAX, end = 0, eh_frame = 0;
  int inside = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      if (from < start) start = from;
      if (from + ph->p_memsz > end) end = from + ph->p_memsz;
      if (request->address >= from && request->address < from + ph->p_memsz) inside = 1;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      eh_frame = from;
    }
  }
  if (!inside) return 0;
  request->result->dlfo_flags = 0;
  request->result->dlfo_map_start = (void*)start;
  request->result->dlfo_map_end = (void*)end;
  request->result->dlfo_link_map = NULL;
  request->result->dlfo_eh_frame = (void*)eh_frame;
  request->found = 1;
  return 1;
}

HIDDEN int _dl_find_object(void* address, struct dl_find_object* result) {
  struct FindRequest request = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(FindInObject, &request);
  return request.found ? 0 : -1;
}

static int FillRandom(void* buffer, size_t length) {
  unsigned char* p = buffer;
  while (length > 0) {
    const long got = syscall(SYS_getrandom, p, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += got;
    length -= (size_t)got;
  }
  return 0;
}

HIDDEN int getentropy(void* buffer, size_t length) {
  if (length > 256) {
    errno = EIO;
    return -1;
  }
  return FillRandom(buffer, length);
}

HIDDEN uint32_t arc4random(void) {
  uint32_t value = 0;
  while (FillRandom(&value, sizeof value) != 0) {
  }
  return value;
}

extern int OldPthreadOnce(pthread_once_t* once, void (*init)(void));
extern int OldPthreadKeyCreate(pthread_key_t* key, void (*destructor)(void*));
__asm__(".symver OldPthreadOnce,pthread_once@GLIBC_2.2.5");
__asm__(".symver OldPthreadKeyCreate,__pthread_key_create@GLIBC_2.2.5");

HIDDEN int __wrap_pthread_once(pthread_once_t* once, void (*init)(void)) {
  return OldPthreadOnce(once, init);
}

HIDDEN int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return OldPthreadKeyCreate(key, destructor);
}
