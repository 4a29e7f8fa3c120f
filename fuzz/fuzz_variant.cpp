// Drives the variant readers and setters with arbitrary variant records (64 bytes in this native
// build) and a counting memory manager that refuses on request; every result is compared with
// what the record must hold.
//
// Input: steps of [op byte][record bytes][length byte][payload of that length]; missing
// bytes read as zero. Pointer fields are never taken from the input where the library would
// follow them: they are replaced by a buffer made from the payload, a block of the manager, a
// fake interface or null.
//   op & 3 == 0  V8GetWString on the record (pointer: payload text, or null with op & 4)
//   op & 3 == 1  V8ClearVar on the record (no manager with op & 4, null pointer with op & 8)
//   op & 3 == 2  a setter on the kept variant, chosen by (op >> 3) & 7; op & 4: an object
//                without manager (text setters only), op & 0x40: null value, op & 0x80: refuse
//   op & 3 == 3  the record replaces the kept variant (after a clear); null pointer with op & 8
// At the end the kept variant is cleared and no block may be left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "addin/v8napi.h"
#include "fuzz_check.h"

namespace {

template <class F>
V8TableEntry Entry(F fn) {
  return reinterpret_cast<V8TableEntry>(fn);
}

// The host's memory manager: hands out malloc blocks and knows which are live. Its functions
// have exactly the types the library calls them with.
struct CountingManager {
  const V8TableEntry* table;
  std::vector<void*> live;
  std::vector<unsigned long> requests;
  int frees = 0;
  int unknown_frees = 0;
  bool refuse = false;

  CountingManager() {
    static const V8TableEntry kTable[] = {
#if V8_DTOR_SLOTS == 2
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

  static void V8_CALL Unused(HostMemoryManager*) { FUZZ_CHECK(!"manager destructor called"); }
  static uint8_t V8_CALL Alloc(HostMemoryManager* mm, void** p, unsigned long bytes) {
    CountingManager* self = Of(mm);
    self->requests.push_back(bytes);
    if (self->refuse) {
      *p = nullptr;
      return 0;
    }
    *p = self->Give(bytes);
    return 1;
  }
  static void V8_CALL Free(HostMemoryManager* mm, void** p) {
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
  const V8TableEntry* table;
  int releases = 0;
  int other_calls = 0;
  FakeInterface() {
    static const V8TableEntry kTable[] = {Entry(&Other), Entry(&Other), Entry(&Release)};
    table = kTable;
  }
  static uint32_t V8_CALL Release(void* self) {
    ++static_cast<FakeInterface*>(self)->releases;
    return 0;
  }
  static uint32_t V8_CALL Other(void* self) {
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

uint32_t TypeOf(const V8Variant& v) { return v.vt & VTYPE_TYPEMASK; }
bool Owning(uint32_t type) {
  return type == VTYPE_PSTR || type == VTYPE_PWSTR || type == VTYPE_BLOB;
}
bool SameBytes(const V8Variant& a, const V8Variant& b) {
  return std::memcmp(&a, &b, sizeof(V8Variant)) == 0;
}
V8Variant Zero() {
  V8Variant v;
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

struct Session {
  CountingManager mm;
  FakeInterface intf;
  UserObject obj;   // with the manager
  UserObject bare;  // without one
  V8Variant kept = Zero();
  int expected_releases = 0;
  char16_t foreign[4] = u"abc";  // a text the host did not allocate

  Session() { obj.hostMemory = mm.get(); }

  // Sets the pointer field where the library may follow it; other types keep the input bytes.
  void PlacePointer(V8Variant& v, bool null, bool with_manager) {
    const uint32_t type = TypeOf(v);
    if (Owning(type)) {
      v.pstrVal = null           ? nullptr
                  : with_manager ? static_cast<char*>(mm.Give(v.strLen % 64))
                                 : reinterpret_cast<char*>(foreign);
    } else if (type == VTYPE_INTERFACE) {
      v.pInterfaceVal = null ? nullptr : &intf;
    }
  }

  // What clearing `v` through an object with (or without) the manager must hand back.
  void CheckedClear(UserObject& o, V8Variant& v) {
    const uint32_t type = TypeOf(v);
    const bool owned_block = Owning(type) && v.pstrVal && o.hostMemory;
    const bool releases = type == VTYPE_INTERFACE && v.pInterfaceVal;
    const void* block = v.pstrVal;
    const int frees = mm.frees;
    const size_t requests = mm.requests.size();
    const size_t live = mm.live.size();
    o.V8ClearVar(&v);
    FUZZ_CHECK(SameBytes(v, Zero()));
    FUZZ_CHECK(mm.frees == frees + (owned_block ? 1 : 0));
    if (owned_block) FUZZ_CHECK(!mm.IsLive(block));
    FUZZ_CHECK(mm.live.size() == live - (owned_block ? 1 : 0));
    FUZZ_CHECK(mm.unknown_frees == 0);
    FUZZ_CHECK(mm.requests.size() == requests);
    if (releases) ++expected_releases;
    FUZZ_CHECK(intf.releases == expected_releases);
    FUZZ_CHECK(intf.other_calls == 0);
  }

  void GetWString(V8Variant v, bool null, const std::string& payload) {
    std::u16string text = Units(payload);
    text += u'\0';
    v.pwstrVal = null ? nullptr : text.data();
    const V8Variant before = v;
    const std::u16string got = V8GetWString(&v);
    FUZZ_CHECK(SameBytes(v, before));
    const bool readable = TypeOf(v) == VTYPE_PWSTR && !null;
    FUZZ_CHECK(got == (readable ? std::u16string(text.c_str()) : std::u16string()));
  }

  void Clear(V8Variant v, uint8_t op) {
    const bool with_manager = !(op & 4);
    const size_t live = mm.live.size();
    PlacePointer(v, op & 8, with_manager);
    CheckedClear(with_manager ? obj : bare, v);
    // A block placed for this record alone is gone again.
    FUZZ_CHECK(mm.live.size() == live);
  }

  void Load(V8Variant v, uint8_t op) {
    CheckedClear(obj, kept);
    PlacePointer(v, op & 8, true);
    kept = v;
  }

  void Setter(uint8_t op, const V8Variant& rec, const std::string& payload) {
    const int which = (op >> 3) & 7;
    const bool no_manager = op & 4;
    const bool null_value = op & 0x40;
    const bool refuse = op & 0x80;
    switch (which) {
      case 0: {
        const uint8_t b = rec.bVal & 1;
        RunScalar(VTYPE_BOOL, &b, 1, [&](V8Variant* v) { obj.V8SetBool(v, b); });
        return;
      }
      case 1:
        RunScalar(VTYPE_I4, &rec.lVal, 4, [&](V8Variant* v) { obj.V8SetInt(v, rec.lVal); });
        return;
      case 2:
        RunScalar(VTYPE_R8, &rec.dblVal, 8, [&](V8Variant* v) { obj.V8SetDouble(v, rec.dblVal); });
        return;
      case 3:
        RunScalar(VTYPE_DATE, &rec.date, 8, [&](V8Variant* v) { obj.V8SetDate(v, rec.date); });
        return;
    }

    // Texts and blobs: what goes into host memory, and the request it takes.
    const std::u16string wide = Units(payload);
    const std::string narrow = payload;
    const bool negative = (which == 7) && (rec.bVal & 1);
    const int32_t blob_len =
        negative ? -1 - static_cast<int32_t>(payload.size()) : static_cast<int32_t>(payload.size());
    const bool nil = null_value && (which == 6 || which == 7);
    UserObject& o = no_manager ? bare : obj;
    auto call = [&](V8Variant* v) -> bool {
      switch (which) {
        case 4:
          return o.V8SetWString(v, wide);
        case 5:
          return o.V8SetString(v, narrow);
        case 6:
          return o.V8SetPChar(v, nil ? nullptr : narrow.c_str());
        default:
          return o.V8SetBlob(v, nil ? nullptr : payload.data(), blob_len);
      }
    };
    uint32_t vt = VTYPE_BLOB;
    std::string block;  // the bytes the new block must hold
    if (which == 4) {
      vt = VTYPE_PWSTR;
      const std::u16string z = wide + u'\0';
      block.assign(reinterpret_cast<const char*>(z.data()), z.size() * 2);
    } else if (which == 5 || which == 6) {
      vt = VTYPE_PSTR;
      block.assign(narrow.c_str(), std::strlen(narrow.c_str()) + 1);
    } else if (!negative) {
      block = payload;
    }
    const uint32_t length = which == 4   ? static_cast<uint32_t>(wide.size())
                            : which == 7 ? static_cast<uint32_t>(payload.size())
                                         : static_cast<uint32_t>(block.size() - 1);

    const V8Variant before = kept;
    const int frees = mm.frees;
    const size_t requests = mm.requests.size();
    const size_t live = mm.live.size();
    mm.refuse = refuse;
    const bool ok = call(&kept);
    mm.refuse = false;

    if (nil) {  // nothing to store: the variant stays as it was
      FUZZ_CHECK(ok);
      FUZZ_CHECK(SameBytes(kept, before));
      FUZZ_CHECK(mm.frees == frees && mm.requests.size() == requests);
      return;
    }
    if (no_manager) {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(SameBytes(kept, before));
      FUZZ_CHECK(mm.frees == frees && mm.requests.size() == requests);
      return;
    }
    const bool had_block = Owning(TypeOf(before)) && before.pstrVal;
    if (TypeOf(before) == VTYPE_INTERFACE && before.pInterfaceVal) ++expected_releases;
    FUZZ_CHECK(intf.releases == expected_releases);
    FUZZ_CHECK(mm.frees == frees + (had_block ? 1 : 0));
    FUZZ_CHECK(mm.unknown_frees == 0);
    const size_t live_after_free = live - (had_block ? 1 : 0);
    V8Variant want = Zero();
    want.vt = vt;
    if (negative) {  // refused before asking the host
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(mm.requests.size() == requests);
      FUZZ_CHECK(SameBytes(kept, want));
      return;
    }
    FUZZ_CHECK(mm.requests.size() == requests + 1);
    FUZZ_CHECK(mm.requests.back() == block.size());
    if (refuse) {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(SameBytes(kept, want));
      FUZZ_CHECK(mm.live.size() == live_after_free);
      return;
    }
    FUZZ_CHECK(ok);
    FUZZ_CHECK(mm.live.size() == live_after_free + 1);
    FUZZ_CHECK(kept.pstrVal != nullptr && mm.IsLive(kept.pstrVal));
    FUZZ_CHECK(block.empty() || std::memcmp(kept.pstrVal, block.data(), block.size()) == 0);
    want.pstrVal = kept.pstrVal;
    want.strLen = length;
    FUZZ_CHECK(SameBytes(kept, want));
    if (which == 4) {
      FUZZ_CHECK(V8GetWString(&kept) == std::u16string(wide.c_str()));
    }
  }

  // The old value goes back first; a scalar setter then holds exactly its value.
  template <class Set>
  void RunScalar(uint32_t vt, const void* value, size_t value_bytes, Set set) {
    const V8Variant before = kept;
    const bool had_block = Owning(TypeOf(before)) && before.pstrVal;
    const int frees = mm.frees;
    const size_t live = mm.live.size();
    set(&kept);
    if (TypeOf(before) == VTYPE_INTERFACE && before.pInterfaceVal) ++expected_releases;
    FUZZ_CHECK(intf.releases == expected_releases);
    FUZZ_CHECK(mm.frees == frees + (had_block ? 1 : 0));
    FUZZ_CHECK(mm.live.size() == live - (had_block ? 1 : 0));
    V8Variant want = Zero();
    want.vt = vt;
    std::memcpy(static_cast<void*>(&want), value, value_bytes);
    FUZZ_CHECK(SameBytes(kept, want));
  }

  void Finish() {
    CheckedClear(obj, kept);
    FUZZ_CHECK(mm.live.empty());
    FUZZ_CHECK(mm.unknown_frees == 0);
    FUZZ_CHECK(intf.releases == expected_releases);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Session s;
  FUZZ_CHECK(V8GetWString(nullptr).empty());
  while (!in.AtEnd()) {
    const uint8_t op = in.Byte();
    V8Variant rec;
    in.Bytes(&rec, sizeof rec);
    std::string payload(in.Byte(), '\0');
    in.Bytes(payload.data(), payload.size());
    switch (op & 3) {
      case 0:
        s.GetWString(rec, op & 4, payload);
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
