/*
 * Sends the global new and delete forms replaced here through one malloc-based allocator and one
 * release routine. A test switches recording on, runs its code, then stops it to collect the freed
 * addresses. Each release claims its array slot through an atomic counter.
 */
#include "addin/alloc_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Fixed storage: operator delete must not allocate.
constexpr size_t kCapacity = 1 << 16;
const void* freedBlocks[kCapacity];
std::atomic<size_t> freedCount{0};
std::atomic<bool> recording{false};
std::atomic<size_t> failSize{0};

void* Allocate(size_t bytes) {
  size_t armed = bytes;
  // The exchange disarms as it matches: with 24 armed, one request for 24 bytes throws and the
  // next succeeds. Zero means unarmed.
  if (bytes != 0 && failSize.compare_exchange_strong(armed, 0)) throw std::bad_alloc();
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}

void Release(void* p) noexcept {
  if (p && recording.load()) {
    const size_t i = freedCount.fetch_add(1);
    if (i < kCapacity) freedBlocks[i] = p;
  }
  std::free(p);
}

}  // namespace

namespace alloc_hooks {

void StartRecordingFrees() {
  freedCount = 0;
  recording = true;
}

std::vector<const void*> StopRecordingFrees() {
  recording = false;
  // The counter runs on past the array, so 70000 frees yield the first 65536.
  const size_t n = freedCount.load() < kCapacity ? freedCount.load() : kCapacity;
  return std::vector<const void*>(freedBlocks, freedBlocks + n);
}

void FailNextAllocationOf(size_t bytes) { failSize = bytes; }
void CancelFailure() { failSize = 0; }

}  // namespace alloc_hooks

void* operator new(size_t bytes) { return Allocate(bytes); }
void* operator new[](size_t bytes) { return Allocate(bytes); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
