// Replacement global operator new/delete for this test program: records which blocks are
// released, and can make one allocation of a given size fail.
#pragma once
#include <cstddef>
#include <vector>

namespace alloc_hooks {

void StartRecordingFrees();
std::vector<const void*> StopRecordingFrees();
// The next allocation of exactly `bytes` throws std::bad_alloc.
void FailNextAllocationOf(size_t bytes);
void CancelFailure();

}  // namespace alloc_hooks
