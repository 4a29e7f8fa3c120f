// The base of a component the host creates by its class name. A component declares its methods
// as one table on the class; the host interface answers the host's questions from it and calls
// the row's member:
//
//   class Greeter : public addin::Component<Greeter> {
//    public:
//     bool Greet(addin::Variant* result, addin::Params params);
//     static constexpr Method kMethods[] = {
//         {0, u"Greet", u"Поприветствовать", 1, kFunction, &Greeter::Greet}};
//   };
//   addin::RegisterClass<Greeter>(u"TGreeter", u"GreeterExtension");  // at library start-up
//
// The table is public, a C array or a std::array (empty for a class without methods), its rows
// numbered 0, 1, 2, ... in order (checked when the class is compiled). A member answers what the
// host's call answers; what it throws becomes the host's error record (code 1006) and false. It
// gets the result variant for a function (null for a procedure) and the host's parameters with
// their count.
#pragma once
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "addin/layouts.h"

namespace dorvex::addin {

// The host's parameters of one call, as it passed them.
class Params {
 public:
  Params(Variant* data, long count) : data_(data), count_(count) {}
  Variant* data() const { return data_; }
  long count() const { return count_; }
  // Parameter `index` as text: a kTypePwstr value up to its first zero. Any other value, and an
  // index past the count, reads as "".
  std::u16string Text(long index) const;

 private:
  Variant* data_;
  long count_;
};

// Codes of the host's error records: 1006 fails the call, 1003 is shown and the call goes on.
inline constexpr uint16_t kCodeFailed = 1006;
inline constexpr uint16_t kCodeImportant = 1003;

// The host's connection as Init handed it over; a copy may go to the component's own thread,
// where the host allows only ExternalEvent (Linux). Every call does nothing without a connection.
class Host {
 public:
  Host() = default;
  explicit Host(HostConnection* connection) : connection_(connection) {}
  explicit operator bool() const { return connection_ != nullptr; }

  // A record with the source "Внешняя компонента" and the error code E_FAIL.
  bool AddError(uint16_t code, const char16_t* text) const;
  bool ExternalEvent(const char16_t* source, const char16_t* message, const char16_t* data) const;
  bool SetEventBufferDepth(long depth) const;
  void CleanEventBuffer() const;

 private:
  HostConnection* connection_ = nullptr;
};

class ComponentBase {
 public:
  enum MethodKind : bool { kProcedure = false, kFunction = true };

  // What the host reads of one row of a component's table.
  struct MethodEntry {
    long number;  // the row's index, as the host numbers the methods
    const char16_t* name;
    const char16_t* localName;
    long params;
    MethodKind kind;
  };

  ComponentBase(const ComponentBase&) = delete;
  ComponentBase& operator=(const ComponentBase&) = delete;
  virtual ~ComponentBase() = default;

  // The host is done with the component (IInitDoneBase::Done).
  virtual void Done() {}

 protected:
  ComponentBase() = default;

  // The result is a Boolean.
  void SetBool(Variant* result, bool value);
  // The result is a copy of `text` in the host's memory. False, the type set and the text left
  // out, when there is no memory manager yet or the host refuses the block.
  bool SetString(Variant* result, std::u16string_view text);
  Host host() const { return Host(connection_); }
  // The locale as SetLocale last gave it; empty before.
  const std::u16string& locale() const { return locale_; }

 private:
  friend class Operations;

  virtual long MethodCount() const noexcept = 0;
  virtual const MethodEntry& MethodAt(long number) const noexcept = 0;
  virtual bool Run(long number, Variant* result, Params params) = 0;

  // Hands back the block a variant holds (or releases its interface) and zeroes it.
  void Clear(Variant* value);

  HostMemoryManager* memory_ = nullptr;
  HostConnection* connection_ = nullptr;
  std::u16string locale_;
  std::u16string extension_;  // the registered class's
};

// A row of the table of class T.
template <class T>
struct Method : ComponentBase::MethodEntry {
  bool (T::*run)(Variant* result, Params params);
};

template <class T>
class Component : public ComponentBase {
 protected:
  using Method = addin::Method<T>;

 private:
  static constexpr bool NumberedInOrder() {
    long i = 0;
    for (const auto& row : T::kMethods) {
      if (row.number != i++) return false;
    }
    return true;
  }
  long MethodCount() const noexcept final {
    static_assert(NumberedInOrder(), "rows are numbered 0, 1, 2, ... in table order");
    return static_cast<long>(std::size(T::kMethods));
  }
  const MethodEntry& MethodAt(long number) const noexcept final { return T::kMethods[number]; }
  bool Run(long number, Variant* result, Params params) final {
    return (static_cast<T*>(this)->*T::kMethods[number].run)(result, params);
  }
};

using ComponentFactory = ComponentBase* (*)();

// Adds a class the host may create by `name`; its objects register as `extension`.
void RegisterClass(std::u16string_view name, std::u16string_view extension, ComponentFactory make);
template <class T>
void RegisterClass(std::u16string_view name, std::u16string_view extension) {
  RegisterClass(name, extension, []() -> ComponentBase* { return new T(); });
}

// Library start-up (an empty registry, before any class registers) and shutdown (the registry
// freed; the host has destroyed its objects by then).
void StartHostInterface();
void StopHostInterface();

// The component behind what the host holds (null for null).
ComponentBase* ComponentOf(ComponentInterfaces* held);

}  // namespace dorvex::addin

// The library's exports (plain C convention). GetClassObject answers 1 when it made an object;
// DestroyObject always answers 0, and on Linux also clears the host's pointer.
extern "C" {
long GetClassObject(const char16_t* name, dorvex::addin::ComponentInterfaces** out);
const char16_t* GetClassNames();
long DestroyObject(dorvex::addin::ComponentInterfaces** held);
#if !defined(_WIN32)
// The platform capability level the add-in works with, and that it may run in or out of the
// host's process.
int SetPlatformCapabilities(int capabilities);
int GetAttachType();
#endif
}
