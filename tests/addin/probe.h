// A component of known behaviour for the host-interface tests: every method notes what it was
// handed, and the base's helpers are reachable from the test.
#pragma once
#include <stdexcept>
#include <string>

#include "addin/component.h"

namespace dorvex::test {

inline const std::string kFailure = "Не вышло: failure";  // UTF-8, as every error message

class Probe : public addin::Component<Probe> {
 public:
  using Variant = addin::Variant;
  using Params = addin::Params;

  Probe() { ++live; }
  ~Probe() override { --live; }
  void Done() override { ++dones; }

  bool Echo(Variant* result, Params params) {
    Note(result, params);
    return SetString(result, params.Text(0));
  }
  bool Touch(Variant* result, Params params) {
    Note(result, params);
    return true;
  }
  bool Fail(Variant* result, Params params) {
    Note(result, params);
    SetBool(result, true);  // stays in the host's variant
    throw std::runtime_error(kFailure);
  }
  bool Odd(Variant* result, Params params) {
    Note(result, params);
    return false;
  }
  bool Raise(Variant* result, Params params) {
    Note(result, params);
    throw 42;  // not an error object: still stopped at the boundary
  }
  bool Report(Variant* result, Params params) {
    Note(result, params);
    SetBool(result, host().AddError(addin::kCodeImportant, u"шаг"));
    return true;
  }

  static constexpr Method kMethods[] = {
      {0, u"Echo", u"Эхо", 1, kFunction, &Probe::Echo},
      {1, u"Touch", u"Тронуть", 2, kProcedure, &Probe::Touch},
      {2, u"Fail", u"Сбой", 0, kFunction, &Probe::Fail},
      {3, u"Odd", u"Echo", 0, kProcedure, &Probe::Odd},  // row 0's English name wins over this
      {4, u"Raise", u"Бросить", 0, kProcedure, &Probe::Raise},
      {5, u"Report", u"СообщитьОбОшибке", 3, kFunction, &Probe::Report},
  };
  enum { kEcho, kTouch, kFail, kOdd, kRaise, kReport, kCount };

  // The base's helpers, for the tests.
  using ComponentBase::host;
  using ComponentBase::locale;
  using ComponentBase::SetBool;
  using ComponentBase::SetString;

  static inline int live = 0;
  int dones = 0;
  // What the last method was handed.
  int calls = 0;
  Variant* result = nullptr;
  Variant* params = nullptr;
  long count = -1;

 private:
  void Note(Variant* r, Params p) {
    ++calls;
    result = r;
    params = p.data();
    count = p.count();
  }
};

}  // namespace dorvex::test
