// The host's operations over a component. No exception leaves an operation. A component has
// methods only: the property operations and the defaults answer as for a class without any.
#include "addin/operations.h"

#include <exception>

#include "base/text.h"
#include "platform/names.h"

namespace dorvex::addin {
namespace {

// A null pointer becomes an empty view, since building a view from null is undefined behaviour.
std::u16string_view Text(const char16_t* p) { return p ? std::u16string_view(p) : u""; }

// Case-sensitive, locale-aware, as the host compares names.
bool SameName(const char16_t* registered, std::u16string_view asked) {
  return platform::NamesEqual(registered, asked);
}

}  // namespace

bool Operations::Init(ComponentBase* component, HostConnection* connection) noexcept {
  component->connection_ = connection;
  return true;
}

bool Operations::SetMemManager(ComponentBase* component, HostMemoryManager* memory) noexcept {
  component->memory_ = memory;
  return true;
}

long Operations::GetInfo(ComponentBase*) noexcept { return 2000; }  // version 2.0 of the API

void Operations::Done(ComponentBase* component) noexcept {
  try {
    component->Done();
  } catch (...) {
  }
}

bool Operations::RegisterExtensionAs(ComponentBase* component, char16_t** name) noexcept {
  if (!name) return false;
  *name = HostCopy(component->memory_, component->extension_);
  return true;
}

long Operations::GetNProps(ComponentBase*) noexcept { return 0; }
long Operations::FindProp(ComponentBase*, const char16_t*) noexcept { return -1; }
char16_t* Operations::GetPropName(ComponentBase*, long, long) noexcept { return nullptr; }
bool Operations::GetPropVal(ComponentBase*, long, Variant*) noexcept { return false; }
bool Operations::SetPropVal(ComponentBase*, long, Variant*) noexcept { return false; }
bool Operations::IsPropReadable(ComponentBase*, long) noexcept { return false; }
bool Operations::IsPropWritable(ComponentBase*, long) noexcept { return false; }

long Operations::GetNMethods(ComponentBase* component) noexcept { return component->MethodCount(); }

long Operations::FindMethod(ComponentBase* component, const char16_t* name) noexcept {
  try {
    const std::u16string_view wanted = Text(name);
    for (long i = 0; i < component->MethodCount(); ++i) {
      const ComponentBase::MethodEntry& row = component->MethodAt(i);
      if (SameName(row.localName, wanted) || SameName(row.name, wanted)) return i;
    }
  } catch (...) {
  }
  return -1;
}

char16_t* Operations::GetMethodName(ComponentBase* component, long num, long alias) noexcept {
  if (num < 0 || num >= component->MethodCount()) return nullptr;
  const ComponentBase::MethodEntry& row = component->MethodAt(num);
  return HostCopy(component->memory_, alias == 0 ? row.name : row.localName);
}

long Operations::GetNParams(ComponentBase* component, long num) noexcept {
  if (num < 0 || num >= component->MethodCount()) return 0;
  return component->MethodAt(num).params;
}

bool Operations::GetParamDefValue(ComponentBase*, long, long, Variant*) noexcept { return false; }

bool Operations::HasRetVal(ComponentBase* component, long num) noexcept {
  if (num < 0 || num >= component->MethodCount()) return false;
  return component->MethodAt(num).kind == ComponentBase::kFunction;
}

namespace {

// Runs a method; what it throws becomes the host's error record and false.
template <class Call>
bool Guarded(Host host, Call call) noexcept {
  try {
    try {
      return call();
    } catch (const std::exception& e) {
      if (host) host.AddError(kCodeFailed, FromUtf8(e.what()).c_str());
    }
  } catch (...) {
    // Not an error with a message, or the report itself failed: false is all there is to say.
  }
  return false;
}

}  // namespace

// A method is only called as its own kind: a function asked for as a procedure (or the other
// way round) is refused.
bool Operations::CallAsProc(ComponentBase* component, long num, Variant* params,
                            long count) noexcept {
  if (num < 0 || num >= component->MethodCount()) return false;
  if (component->MethodAt(num).kind != ComponentBase::kProcedure) return false;
  return Guarded(component->host(),
                 [&] { return component->Run(num, nullptr, Params(params, count)); });
}

bool Operations::CallAsFunc(ComponentBase* component, long num, Variant* result, Variant* params,
                            long count) noexcept {
  if (num < 0 || num >= component->MethodCount()) return false;
  if (component->MethodAt(num).kind != ComponentBase::kFunction) return false;
  return Guarded(component->host(),
                 [&] { return component->Run(num, result, Params(params, count)); });
}

void Operations::SetLocale(ComponentBase* component, const char16_t* locale) noexcept {
  try {
    component->locale_ = Text(locale);
  } catch (...) {
  }
}

void Operations::SetExtension(ComponentBase* component, std::u16string_view extension) {
  component->extension_ = extension;
}

}  // namespace dorvex::addin
