// Making and freeing what the host holds for one component object (internal to the exports).
#pragma once
#include "addin/v8napi.h"

namespace dorvex {

// Lays out the Windows operation tables (nothing to do on Linux).
void FillOperationTables();
// A record over `obj`; throws std::bad_alloc.
HostComponent* NewComponentRecord(UserObject* obj);
// Frees the record only; its user object is the caller's.
void DeleteComponentRecord(HostComponent* record);

}  // namespace dorvex
