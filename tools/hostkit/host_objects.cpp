// The host's memory manager and connection on Windows: plain structs whose first word is the
// table, laid out as MSVC lays out the host's interfaces.
#include "tools/hostkit/host_memory.h"
#include "tools/hostkit/hostkit.h"

namespace dorvex::hostkit {

namespace {

// The table holds plain functions, so the object arrives as an ordinary first argument. Unlike the
// Linux class, this entry takes no lock and does not check the calling thread; it hands the
// request straight on.
bool HOSTKIT_CALL MmAlloc(MemoryManager* self, void** block, uint32_t bytes) {
  return MemoryAllocCall(self, block, bytes);
}

void HOSTKIT_CALL MmFree(MemoryManager* self, void** block) { MemoryFreeCall(self, block); }

// The host's destructors are never called by an add-in; the entries only hold the place.
void HOSTKIT_CALL DestructorNeverCalled(void*) {}
#if HOSTKIT_DTOR_SLOTS == 2
// Fills the destructor member at the head of both tables, one entry for each slot
// HOSTKIT_DTOR_SLOTS reserves, so that the first real operation lands at index HOSTKIT_DTOR_SLOTS.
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
  // The thread is stamped here, on the caller's own thread, which is why the callers leave that
  // last field empty.
  call.thread = std::this_thread::get_id();
  // Recorded before the observer is told, so an observer that counts or copies the calls already
  // finds this one.
  self->calls->push_back(call);
  // The observer gets a reference into the vector. It holds only until the vector grows or is
  // cleared, so an observer must copy what it wants to keep.
  if (self->observer != nullptr) self->observer(self->observer_context, self->calls->back());
}

bool HOSTKIT_CALL ConnAddError(Connection* self, unsigned short code, const char16_t* source,
                               const char16_t* descr, int32_t scode) {
  // Text copies both strings, a nil one as empty, so the record stays readable after the add-in
  // reuses its buffers.
  ConnectionCall c{CallKind::kAddError, code, scode, 0, Text(source), Text(descr), {}, {}};
  Note(self, c);
  return true;
}

// Value, error and description are left untouched; the false result and the kUnexpected record are
// all that comes of the call.
bool HOSTKIT_CALL ConnRead(Connection* self, char16_t*, Variant*, int32_t*, char16_t**) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"Read", {}, {}, {}});
  return false;
}

bool HOSTKIT_CALL ConnWrite(Connection* self, char16_t*, Variant*) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"Write", {}, {}, {}});
  return false;
}

bool HOSTKIT_CALL ConnRegisterProfileAs(Connection* self, char16_t*) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"RegisterProfileAs", {}, {}, {}});
  return false;
}

bool HOSTKIT_CALL ConnSetEventBufferDepth(Connection* self, int32_t depth) {
  // Stored before Note runs, so the observer already sees the new depth on the connection.
  self->event_buffer_depth = depth;
  Note(self, {CallKind::kSetEventBufferDepth, 0, 0, depth, {}, {}, {}, {}});
  return true;
}

// Recorded as unexpected, yet still answered with the stored depth, which is 1 until the add-in
// sets another.
int32_t HOSTKIT_CALL ConnGetEventBufferDepth(Connection* self) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"GetEventBufferDepth", {}, {}, {}});
  return self->event_buffer_depth;
}

bool HOSTKIT_CALL ConnExternalEvent(Connection* self, const char16_t* source,
                                    const char16_t* message, const char16_t* data) {
  Note(self, {CallKind::kExternalEvent, 0, 0, 0, Text(source), Text(message), Text(data), {}});
  // Read after Note, so an observer can still change the answer to this very call.
  return self->external_event_result;
}

void HOSTKIT_CALL ConnCleanEventBuffer(Connection* self) {
  Note(self, {CallKind::kCleanEventBuffer, 0, 0, 0, {}, {}, {}, {}});
}

bool HOSTKIT_CALL ConnSetStatusLine(Connection* self, char16_t*) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"SetStatusLine", {}, {}, {}});
  return false;
}

void HOSTKIT_CALL ConnResetStatusLine(Connection* self) {
  Note(self, {CallKind::kUnexpected, 0, 0, 0, u"ResetStatusLine", {}, {}, {}});
}

// Filled by position, so the order must follow ConnectionTable. ConnRegisterProfileAs and
// ConnSetStatusLine have the same type, as do ConnCleanEventBuffer and ConnResetStatusLine, so the
// compiler would accept either pair swapped.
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
// With one destructor slot and 8-byte pointers this is (0 + 1) * 8 = 8; with 4-byte pointers it is
// 4.
static_assert(offsetof(MemoryManagerTable, AllocMemory) ==
              (0 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(MemoryManagerTable, FreeMemory) == (1 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, AddError) == (0 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, SetEventBufferDepth) ==
              (4 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, ExternalEvent) == (6 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
static_assert(offsetof(ConnectionTable, CleanEventBuffer) ==
              (7 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));
// Ten operations and one slot make 11 entries, 88 bytes with 8-byte pointers. The size also
// catches an entry added or lost at the end, which the offsets above would miss.
static_assert(sizeof(ConnectionTable) == (10 + HOSTKIT_DTOR_SLOTS) * sizeof(void*));

void MemoryManagerInit(MemoryManager* mm) {
  MemoryReset(mm);
  mm->table = &kMemoryManagerTable;
}

// A plain struct has no constructor, so this must run before the add-in gets the connection. It
// allocates a new list each time; call ConnectionDestroy before a second Init, or the first list
// is lost.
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
  // Nil makes a second Destroy do nothing, but the counting, copying and clearing functions
  // dereference the list and need another Init first.
  conn->calls = nullptr;
}

size_t ConnectionCount(const Connection* conn, CallKind kind) {
  size_t n = 0;
  for (const auto& c : *conn->calls) n += c.kind == kind ? 1 : 0;
  return n;
}

std::vector<ConnectionCall> ConnectionCalls(const Connection* conn) { return *conn->calls; }

std::vector<ConnectionCall> ConnectionCallsOf(const Connection* conn, CallKind kind) {
  std::vector<ConnectionCall> out;
  for (const auto& c : *conn->calls) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

}  // namespace dorvex::hostkit
