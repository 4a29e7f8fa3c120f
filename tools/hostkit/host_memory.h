// The host's memory blocks, shared by both layouts of the memory manager: what AllocMemory and
// FreeMemory do once the call has reached the manager.
#pragma once
#include <cstdint>

#include "tools/hostkit/hostkit.h"

namespace dorvex::hostkit {

bool MemoryAllocCall(MemoryManager* mm, void** block, uint64_t bytes);
void MemoryFreeCall(MemoryManager* mm, void** block);
// Sets every count and pointer to zero (blocks still live are forgotten, not freed).
void MemoryReset(MemoryManager* mm);

}  // namespace dorvex::hostkit
