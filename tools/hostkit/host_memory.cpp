// The host's memory blocks: every block carries a header in front of it, so the manager can
// tell its own blocks from foreign pointers and release whatever is left at the end.
#include "tools/hostkit/host_memory.h"

#include <cstdlib>
#include <cstring>

namespace dorvex::hostkit {

struct BlockHeader {
  uint32_t magic;
  uint32_t size;
  BlockHeader* prev;
  BlockHeader* next;
  void* pad;  // keeps the block 16-byte aligned on 64-bit
};

namespace {

constexpr uint32_t kMagic = 0x484B4D4Du;  // "HKMM"

BlockHeader* HeaderOf(const MemoryManager* mm, const void* p) {
  if (p == nullptr) return nullptr;
  for (BlockHeader* h = mm->blocks; h != nullptr; h = h->next) {
    if (static_cast<const void*>(h + 1) == p) return h;
  }
  return nullptr;
}

void Unlink(MemoryManager* mm, BlockHeader* h) {
  if (h->prev != nullptr) {
    h->prev->next = h->next;
  } else {
    mm->blocks = h->next;
  }
  if (h->next != nullptr) h->next->prev = h->prev;
  h->magic = 0;
  std::free(h);
  --mm->live;
}

void* Allocate(MemoryManager* mm, uint32_t bytes) {
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + bytes + 1));
  if (h == nullptr) return nullptr;
  h->magic = kMagic;
  h->size = bytes;
  h->prev = nullptr;
  h->next = mm->blocks;
  h->pad = nullptr;
  if (mm->blocks != nullptr) mm->blocks->prev = h;
  mm->blocks = h;
  ++mm->live;
  // Fill with garbage so a caller that forgets the terminator is seen.
  std::memset(h + 1, 0xCD, bytes);
  return h + 1;
}

}  // namespace

bool MemoryAllocCall(MemoryManager* mm, void** block, uint64_t bytes) {
  mm->last_alloc_target = block;
  mm->last_alloc_bytes = bytes;
  if (block == nullptr) {
    ++mm->refusals;
    return false;
  }
  // More than a host would ever hand out for a name or a value: refused, not truncated.
  void* p =
      mm->refuse || bytes > UINT32_MAX / 2 ? nullptr : Allocate(mm, static_cast<uint32_t>(bytes));
  if (p == nullptr) {
    ++mm->refusals;
    *block = nullptr;
    return false;
  }
  ++mm->allocations;
  *block = p;
  return true;
}

void MemoryFreeCall(MemoryManager* mm, void** block) {
  mm->last_free_target = block;
  BlockHeader* h = block == nullptr ? nullptr : HeaderOf(mm, *block);
  if (h == nullptr) {
    ++mm->bad_frees;
    return;
  }
  Unlink(mm, h);
  ++mm->frees;
  *block = nullptr;
}

void MemoryReset(MemoryManager* mm) {
  mm->refuse = false;
  mm->live = 0;
  mm->allocations = 0;
  mm->refusals = 0;
  mm->frees = 0;
  mm->bad_frees = 0;
  mm->last_alloc_target = nullptr;
  mm->last_free_target = nullptr;
  mm->last_alloc_bytes = 0;
  mm->blocks = nullptr;
}

void MemoryManagerFreeAll(MemoryManager* mm) {
  while (mm->blocks != nullptr) Unlink(mm, mm->blocks);
}

bool MemoryOwns(const MemoryManager* mm, const void* p) { return HeaderOf(mm, p) != nullptr; }

uint32_t MemoryBlockSize(const MemoryManager* mm, const void* p) {
  const BlockHeader* h = HeaderOf(mm, p);
  return h == nullptr ? 0 : h->size;
}

void MemoryRelease(MemoryManager* mm, void* p) {
  if (BlockHeader* h = HeaderOf(mm, p)) Unlink(mm, h);
}

void* MemoryAllocate(MemoryManager* mm, uint32_t bytes) { return Allocate(mm, bytes); }

}  // namespace dorvex::hostkit
