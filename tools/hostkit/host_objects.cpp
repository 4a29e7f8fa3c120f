// The host's memory manager and connection: plain structs whose first word is the table.
#include <cstdlib>
#include <cstring>

#include "tools/hostkit/hostkit.h"

namespace dorvex::hostkit {

// Every block carries a header in front of it, so the manager can tell its own blocks from
// foreign pointers and release whatever is left at the end.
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

bool HOSTKIT_CALL MmAlloc(MemoryManager* self, void** block, uint32_t bytes) {
  self->last_alloc_target = block;
  self->last_alloc_bytes = bytes;
  if (block == nullptr) {
    ++self->refusals;
    return false;
  }
  if (self->refuse) {
    ++self->refusals;
    *block = nullptr;
    return false;
  }
  void* p = Allocate(self, bytes);
  if (p == nullptr) {
    ++self->refusals;
    *block = nullptr;
    return false;
  }
  ++self->allocations;
  *block = p;
  return true;
}

void HOSTKIT_CALL MmFree(MemoryManager* self, void** block) {
  self->last_free_target = block;
  BlockHeader* h = block == nullptr ? nullptr : HeaderOf(self, *block);
  if (h == nullptr) {
    ++self->bad_frees;
    return;
  }
  Unlink(self, h);
  ++self->frees;
  *block = nullptr;
}

// The host's destructors are never called by an add-in; the entries only hold the place.
void HOSTKIT_CALL DestructorNeverCalled(void*) {}
#if HOSTKIT_DTOR_SLOTS == 2
#define HOSTKIT_DESTRUCTORS                             \
  {                                                     \
    reinterpret_cast<void*>(&DestructorNeverCalled),    \
        reinterpret_cast<void*>(&DestructorNeverCalled) \
  }
#else
#define HOSTKIT_DESTRUCTORS \
  { reinterpret_cast<void*>(&DestructorNeverCalled) }
#endif

const MemoryManagerTable kMemoryManagerTable = {
    HOSTKIT_DESTRUCTORS,
    &MmAlloc,
    &MmFree,
};

// ---- connection ---------------------------------------------------------------------------

void Note(Connection* self, ConnectionCall call) {
  self->calls->push_back(call);
  if (self->observer != nullptr) self->observer(self->observer_context, self->calls->back());
}

bool HOSTKIT_CALL ConnAddError(Connection* self, unsigned short code, const char16_t* source,
                               const char16_t* descr, int32_t scode) {
  ConnectionCall c{CallKind::kAddError, code, scode, 0, Text(source), Text(descr), {}};
  Note(self, c);
  return true;
}

bool HOSTKIT_CALL ConnRead(Connection* self, char16_t*, Variant*, int32_t*, char16_t**) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"Read", {}, {}});
  return false;
}

bool HOSTKIT_CALL ConnWrite(Connection* self, char16_t*, Variant*) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"Write", {}, {}});
  return false;
}

bool HOSTKIT_CALL ConnRegisterProfileAs(Connection* self, char16_t*) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"RegisterProfileAs", {}, {}});
  return false;
}

bool HOSTKIT_CALL ConnSetEventBufferDepth(Connection* self, int32_t depth) {
  self->event_buffer_depth = depth;
  Note(self, {CallKind::kSetEventBufferDepth, 0, 0, depth, {}, {}, {}});
  return true;
}

int32_t HOSTKIT_CALL ConnGetEventBufferDepth(Connection* self) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"GetEventBufferDepth", {}, {}});
  return self->event_buffer_depth;
}

bool HOSTKIT_CALL ConnExternalEvent(Connection* self, const char16_t* source,
                                    const char16_t* message, const char16_t* data) {
  Note(self, {CallKind::kExternalEvent, 0, 0, 0, Text(source), Text(message), Text(data)});
  return self->external_event_result;
}

void HOSTKIT_CALL ConnCleanEventBuffer(Connection* self) {
  Note(self, {CallKind::kCleanEventBuffer, 0, 0, 0, {}, {}, {}});
}

bool HOSTKIT_CALL ConnSetStatusLine(Connection* self, char16_t*) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"SetStatusLine", {}, {}});
  return false;
}

void HOSTKIT_CALL ConnResetStatusLine(Connection* self) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"ResetStatusLine", {}, {}});
}

const ConnectionTable kConnectionTable = {
    HOSTKIT_DESTRUCTORS,
    &ConnAddError,
    &ConnRead,
    &ConnWrite,
    &ConnRegisterProfileAs,
    &ConnSetEventBufferDepth,
    &ConnGetEventBufferDepth,
    &ConnExternalEvent,
    &ConnCleanEventBuffer,
    &ConnSetStatusLine,
    &ConnResetStatusLine,
};

}  // namespace

// The layouts the add-in relies on: table pointer first, entries by slot.
static_assert(offsetof(MemoryManager, table) == 0);
static_assert(offsetof(Connection, table) == 0);
static_assert(offsetof(MemoryManagerTable, AllocMemory) ==
              (0 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(MemoryManagerTable, FreeMemory) == (1 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, AddError) == (0 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, SetEventBufferDepth) ==
              (4 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, ExternalEvent) == (6 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, CleanEventBuffer) ==
              (7 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(sizeof(ConnectionTable) == (10 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));

void MemoryManagerInit(MemoryManager* mm) {
  std::memset(mm, 0, sizeof *mm);
  mm->table = &kMemoryManagerTable;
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

void ConnectionInit(Connection* conn) {
  conn->table = &kConnectionTable;
  conn->external_event_result = true;
  conn->event_buffer_depth = 1;
  conn->calls = new std::vector<ConnectionCall>();
  conn->observer = nullptr;
  conn->observer_context = nullptr;
}

void ConnectionClear(Connection* conn) { conn->calls->clear(); }

void ConnectionDestroy(Connection* conn) {
  delete conn->calls;
  conn->calls = nullptr;
}

size_t ConnectionCount(const Connection* conn, CallKind kind) {
  size_t n = 0;
  for (const auto& c : *conn->calls) n += c.kind == kind ? 1 : 0;
  return n;
}

std::vector<ConnectionCall> ConnectionCallsOf(const Connection* conn, CallKind kind) {
  std::vector<ConnectionCall> out;
  for (const auto& c : *conn->calls) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

}  // namespace dorvex::hostkit
