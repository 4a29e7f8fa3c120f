// Drives the parameter reader and the result setters with arbitrary variant records (64 bytes in
// this native build) and a counting memory manager that refuses on request; every result is
// compared with what the record must hold.
//
// Input: steps of [op byte][record bytes][length byte][payload of that length]; missing
// bytes read as zero. Pointer fields are never taken from the input where the library would
// follow them: they are replaced by a buffer made from the payload, a block of the manager, a
// fake interface or null.
//   op & 3 == 0  Params::Text on the record (pointer: payload text, or null with op & 4)
//   op & 3 == 1  SetBool over the record (no manager with op & 4, null pointer with op & 8)
//   op & 3 == 2  a setter on the kept variant: SetString when (op >> 3) & 4, else SetBool;
//                op & 4: a component without manager (SetString only), op & 0x40: no result
//                (a procedure's), op & 0x80: the manager refuses
//   op & 3 == 3  the record replaces the kept variant (after what it held went back); null
//                pointer with op & 8
// At the end the kept variant is overwritten once more and no block may be left.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addin/component.h"
#include "addin/operations.h"
#include "fuzz_check.h"

namespace {

using dorvex::addin::HostMemoryManager;
using dorvex::addin::kTypeBlob;
using dorvex::addin::kTypeBool;
using dorvex::addin::kTypeInterface;
using dorvex::addin::kTypeMask;
using dorvex::addin::kTypePstr;
using dorvex::addin::kTypePwstr;
using dorvex::addin::Params;
using dorvex::addin::TableEntry;
using dorvex::addin::Variant;

template <class F>
TableEntry Entry(F fn) {
  return reinterpret_cast<TableEntry>(fn);
}

// The host's memory manager: hands out malloc blocks and knows which are live. Its functions
// have exactly the types the library calls them with.
struct CountingManager {
  const TableEntry* table;
  std::vector<void*> live;
  std::vector<unsigned long> requests;
  int frees = 0;
  int unknown_frees = 0;
  bool refuse = false;

  CountingManager() {
    static const TableEntry kTable[] = {
#if !defined(_WIN32)
      Entry(&Unused),
#endif
      Entry(&Unused),
      Entry(&Alloc),
      Entry(&Free)
    };
    table = kTable;
  }
  ~CountingManager() {
    for (void* p : live) std::free(p);
  }
  HostMemoryManager* get() { return reinterpret_cast<HostMemoryManager*>(this); }
  static CountingManager* Of(HostMemoryManager* mm) {
    return reinterpret_cast<CountingManager*>(mm);
  }

  // A block as the host would hand one over inside a variant.
  void* Give(size_t bytes) {
    void* p = std::malloc(bytes ? bytes : 1);
    live.push_back(p);
    return p;
  }
  bool IsLive(const void* p) const {
    for (void* q : live) {
      if (q == p) return true;
    }
    return false;
  }

  static void DORVEX_HOST_CALL Unused(HostMemoryManager*) {
    FUZZ_CHECK(!"manager destructor called");
  }
  static uint8_t DORVEX_HOST_CALL Alloc(HostMemoryManager* mm, void** p, unsigned long bytes) {
    CountingManager* self = Of(mm);
    self->requests.push_back(bytes);
    if (self->refuse) {
      *p = nullptr;
      return 0;
    }
    *p = self->Give(bytes);
    return 1;
  }
  static void DORVEX_HOST_CALL Free(HostMemoryManager* mm, void** p) {
    CountingManager* self = Of(mm);
    ++self->frees;
    for (size_t i = 0; i < self->live.size(); ++i) {
      if (self->live[i] == *p) {
        std::free(*p);
        self->live.erase(self->live.begin() + static_cast<ptrdiff_t>(i));
        *p = nullptr;
        return;
      }
    }
    ++self->unknown_frees;
    *p = nullptr;
  }
};

// A COM-style interface: QueryInterface, AddRef, Release.
struct FakeInterface {
  const TableEntry* table;
  int releases = 0;
  int other_calls = 0;
  FakeInterface() {
    static const TableEntry kTable[] = {Entry(&Other), Entry(&Other), Entry(&Release)};
    table = kTable;
  }
  static uint32_t DORVEX_HOST_CALL Release(void* self) {
    ++static_cast<FakeInterface*>(self)->releases;
    return 0;
  }
  static uint32_t DORVEX_HOST_CALL Other(void* self) {
    ++static_cast<FakeInterface*>(self)->other_calls;
    return 0;
  }
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool AtEnd() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  void Bytes(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = Byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

uint32_t TypeOf(const Variant& v) { return v.vt & kTypeMask; }
bool Owning(uint32_t type) { return type == kTypePstr || type == kTypePwstr || type == kTypeBlob; }
bool SameBytes(const Variant& a, const Variant& b) {
  return std::memcmp(&a, &b, sizeof(Variant)) == 0;
}
Variant Zero() {
  Variant v;
  std::memset(static_cast<void*>(&v), 0, sizeof v);
  return v;
}
std::u16string Units(const std::string& bytes) {
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                 (static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  return out;
}

// A component with no methods: only the base's setters, reachable here.
class Component : public dorvex::addin::Component<Component> {
 public:
  static constexpr std::array<Method, 0> kMethods{};
  using ComponentBase::SetBool;
  using ComponentBase::SetString;
};

struct Session {
  CountingManager mm;
  FakeInterface intf;
  Component obj;   // with the manager
  Component bare;  // without one
  Variant kept = Zero();
  int expected_releases = 0;
  char16_t foreign[4] = u"abc";  // a text the host did not allocate

  Session() { dorvex::addin::Operations::SetMemManager(&obj, mm.get()); }

  // Sets the pointer field where the library may follow it; other types keep the input bytes.
  void PlacePointer(Variant& v, bool null, bool with_manager) {
    const uint32_t type = TypeOf(v);
    if (Owning(type)) {
      v.pstrVal = null           ? nullptr
                  : with_manager ? static_cast<char*>(mm.Give(v.strLen % 64))
                                 : reinterpret_cast<char*>(foreign);
    } else if (type == kTypeInterface) {
      v.pInterfaceVal = null ? nullptr : &intf;
    }
  }

  // A Boolean set over `v` through a component with (or without) the manager: what `v` held
  // must go back first, and the Boolean be all that is left.
  void CheckedSetBool(Component& o, Variant& v, bool value) {
    const uint32_t type = TypeOf(v);
    const bool owned_block = Owning(type) && v.pstrVal && &o == &obj;
    const bool releases = type == kTypeInterface && v.pInterfaceVal;
    const void* block = v.pstrVal;
    const int frees = mm.frees;
    const size_t requests = mm.requests.size();
    const size_t live = mm.live.size();
    o.SetBool(&v, value);
    Variant want = Zero();
    want.vt = kTypeBool;
    want.bVal = value ? 1 : 0;
    FUZZ_CHECK(SameBytes(v, want));
    FUZZ_CHECK(mm.frees == frees + (owned_block ? 1 : 0));
    if (owned_block) FUZZ_CHECK(!mm.IsLive(block));
    FUZZ_CHECK(mm.live.size() == live - (owned_block ? 1 : 0));
    FUZZ_CHECK(mm.unknown_frees == 0);
    FUZZ_CHECK(mm.requests.size() == requests);
    if (releases) ++expected_releases;
    FUZZ_CHECK(intf.releases == expected_releases);
    FUZZ_CHECK(intf.other_calls == 0);
  }

  void Text(Variant v, bool null, const std::string& payload) {
    std::u16string text = Units(payload);
    text += u'\0';
    v.pwstrVal = null ? nullptr : text.data();
    const Variant before = v;
    const std::u16string got = Params(&v, 1).Text(0);
    FUZZ_CHECK(SameBytes(v, before));
    const bool readable = TypeOf(v) == kTypePwstr && !null;
    FUZZ_CHECK(got == (readable ? std::u16string(text.c_str()) : std::u16string()));
    FUZZ_CHECK(Params(&v, 0).Text(0).empty());  // past the count
  }

  void Clear(Variant v, uint8_t op) {
    const bool with_manager = !(op & 4);
    const size_t live = mm.live.size();
    PlacePointer(v, op & 8, with_manager);
    CheckedSetBool(with_manager ? obj : bare, v, v.bVal & 1);
    // A block placed for this record alone is gone again.
    FUZZ_CHECK(mm.live.size() == live);
  }

  void Load(Variant v, uint8_t op) {
    CheckedSetBool(obj, kept, false);
    PlacePointer(v, op & 8, true);
    kept = v;
  }

  void Setter(uint8_t op, const Variant& rec, const std::string& payload) {
    const bool text = (op >> 3) & 4;
    const bool no_manager = op & 4;
    const bool no_result = op & 0x40;
    const bool refuse = op & 0x80;
    Component& o = no_manager ? bare : obj;
    const Variant before = kept;
    const int frees = mm.frees;
    const size_t requests = mm.requests.size();
    const size_t live = mm.live.size();
    if (no_result) {  // nothing to fill
      if (text) {
        FUZZ_CHECK(!o.SetString(nullptr, Units(payload)));
      } else {
        o.SetBool(nullptr, true);
      }
      FUZZ_CHECK(SameBytes(kept, before));
      FUZZ_CHECK(mm.frees == frees && mm.requests.size() == requests);
      return;
    }
    if (!text) {
      CheckedSetBool(obj, kept, rec.bVal & 1);  // the kept value's block is the manager's
      return;
    }

    // A text: what goes into host memory, and the request it takes.
    const std::u16string wide = Units(payload);
    mm.refuse = refuse;
    const bool ok = o.SetString(&kept, wide);
    mm.refuse = false;
    if (no_manager) {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(SameBytes(kept, before));
      FUZZ_CHECK(mm.frees == frees && mm.requests.size() == requests);
      return;
    }
    const bool had_block = Owning(TypeOf(before)) && before.pstrVal;
    if (TypeOf(before) == kTypeInterface && before.pInterfaceVal) ++expected_releases;
    FUZZ_CHECK(intf.releases == expected_releases);
    FUZZ_CHECK(mm.frees == frees + (had_block ? 1 : 0));
    FUZZ_CHECK(mm.unknown_frees == 0);
    const size_t live_after_free = live - (had_block ? 1 : 0);
    const std::u16string z = wide + u'\0';
    FUZZ_CHECK(mm.requests.size() == requests + 1);
    FUZZ_CHECK(mm.requests.back() == z.size() * 2);
    Variant want = Zero();
    want.vt = kTypePwstr;
    if (refuse) {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(SameBytes(kept, want));
      FUZZ_CHECK(mm.live.size() == live_after_free);
      return;
    }
    FUZZ_CHECK(ok);
    FUZZ_CHECK(mm.live.size() == live_after_free + 1);
    FUZZ_CHECK(kept.pwstrVal != nullptr && mm.IsLive(kept.pwstrVal));
    FUZZ_CHECK(std::memcmp(kept.pwstrVal, z.data(), z.size() * 2) == 0);
    want.pwstrVal = kept.pwstrVal;
    want.wstrLen = static_cast<uint32_t>(wide.size());
    FUZZ_CHECK(SameBytes(kept, want));
    FUZZ_CHECK(Params(&kept, 1).Text(0) == std::u16string(wide.c_str()));
  }

  void Finish() {
    CheckedSetBool(obj, kept, false);
    FUZZ_CHECK(mm.live.empty());
    FUZZ_CHECK(mm.unknown_frees == 0);
    FUZZ_CHECK(intf.releases == expected_releases);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Session s;
  FUZZ_CHECK(Params(nullptr, 1).Text(0).empty());
  while (!in.AtEnd()) {
    const uint8_t op = in.Byte();
    Variant rec;
    in.Bytes(&rec, sizeof rec);
    std::string payload(in.Byte(), '\0');
    in.Bytes(payload.data(), payload.size());
    switch (op & 3) {
      case 0:
        s.Text(rec, op & 4, payload);
        break;
      case 1:
        s.Clear(rec, op);
        break;
      case 2:
        s.Setter(op, rec, payload);
        break;
      case 3:
        s.Load(rec, op);
        break;
    }
  }
  s.Finish();
  return 0;
}
