// Module loading, values, text and the message loop of the host kit.
#include "tools/hostkit/hostkit.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#endif

namespace dorvex::hostkit {

// ---- values -------------------------------------------------------------------------------

void VariantEmpty(Variant* v) { std::memset(v, 0, sizeof *v); }

void VariantSetText(Variant* v, const char16_t* text) {
  VariantEmpty(v);
  v->vt = kVtPwstr;
  v->str.ptr = const_cast<char16_t*>(text);
  // The length is in UTF-16 units without the terminator: u"abc" gives 3, nil gives 0.
  v->str.len = static_cast<uint32_t>(Text(text).size());
}

void VariantSetInt(Variant* v, int32_t value) {
  VariantEmpty(v);
  v->vt = kVtI4;
  v->lVal = value;
}

void VariantSetBool(Variant* v, bool value) {
  VariantEmpty(v);
  v->vt = kVtBool;
  // Only one byte of the value is written; the rest of the union is zero from VariantEmpty.
  v->bVal = value ? 1 : 0;
}

void VariantFill(Variant* v, unsigned char pattern) { std::memset(v, pattern, sizeof *v); }

// Compares every byte, padding included. A callee that happened to write the pattern's own value
// cannot be told from one that wrote nothing.
bool VariantIsFilled(const Variant& v, unsigned char pattern) {
  const auto* b = reinterpret_cast<const unsigned char*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) {
    if (b[i] != pattern) return false;
  }
  return true;
}

std::u16string VariantText(const Variant& v) {
  if (TypeOf(v) != kVtPwstr) return {};
  // Reads up to the terminator and ignores str.len, so the text must be zero-terminated.
  return Text(static_cast<const char16_t*>(v.str.ptr));
}

// ---- text ---------------------------------------------------------------------------------

std::string ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
      // below as F0 9F 98 80. The extra step of i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t c = 0xFFFD;
    // The lead byte's top bits give the sequence length: 110 means 2, 1110 means 3, 11110 means 4.
    // A continuation byte in lead position gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 1) {
      c = b;
    } else if (n > 1 && i + n <= text.size()) {
      // Keeps the lead's payload bits: for E2 82 AC, n is 3 and the mask 0x0F leaves 2; the loop
      // then makes 0x82 and 0x20AC.
      c = b & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) {
        auto t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xC0) != 0x80) {
          c = 0xFFFD;
          // Consumes only the bytes before the bad one, which is then read afresh as a lead: E2 82
          // 41 gives one U+FFFD and then "A".
          n = k;
          break;
        }
        c = (c << 6) | (t & 0x3F);
      }
    } else {
      // A stray byte, or a sequence cut off by the end of the text, becomes U+FFFD and moves on by
      // one byte, so the loop always advances.
      n = 1;
    }
    i += n;
    if (c >= 0x10000) {
      // The reverse of the joining in ToUtf8: 0x1F600 leaves 0xF600, whose upper bits 0x3D give
      // D83D and lower bits 0x200 give DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string Text(const char16_t* text) { return text == nullptr ? std::u16string() : text; }

// ---- the module ---------------------------------------------------------------------------

namespace {

void SetError(Module* m, const std::string& text) {
  // Cuts a long message to fit and still terminates it. The "%s" keeps a percent sign in a path
  // from being read as a format.
  std::snprintf(m->error, sizeof m->error, "%s", text.c_str());
}

// The three exports by name, once the library is loaded; unloads it when one is missing.
bool BindExports(Module* m, const char* utf8_path) {
  m->GetClassObject = reinterpret_cast<GetClassObjectFn>(ModuleSymbol(m, "GetClassObject"));
  m->GetClassNames = reinterpret_cast<GetClassNamesFn>(ModuleSymbol(m, "GetClassNames"));
  m->DestroyObject = reinterpret_cast<DestroyObjectFn>(ModuleSymbol(m, "DestroyObject"));
  if (m->GetClassObject == nullptr || m->GetClassNames == nullptr || m->DestroyObject == nullptr) {
    // Unloading clears the handle and the pointers but not the error text, so a failed load leaves
    // nothing to free and a message to read.
    ModuleFree(m);
    SetError(m, std::string(utf8_path) + " lacks GetClassObject, GetClassNames or DestroyObject");
    return false;
  }
#if !defined(_WIN32)
  // Not part of the check above: either may be nil, and callers must test them before use.
  m->SetPlatformCapabilities =
      reinterpret_cast<int (*)(int)>(ModuleSymbol(m, "SetPlatformCapabilities"));
  m->GetAttachType = reinterpret_cast<int (*)()>(ModuleSymbol(m, "GetAttachType"));
#endif
  return true;
}

}  // namespace

#if defined(_WIN32)

namespace {
std::wstring Wide(const std::string& utf8) {
  std::u16string s = FromUtf8(utf8);
  // Copies unit by unit, which works because wchar_t is 16 bits on Windows, so surrogate pairs
  // pass through unchanged.
  return std::wstring(s.begin(), s.end());
}
}  // namespace

std::string HostPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool ModuleLoad(Module* m, const char* utf8_path) {
  // Wipes the old handle without freeing it, so a module that holds a library must go through
  // ModuleFree first.
  std::memset(m, 0, sizeof *m);
  HMODULE h = LoadLibraryW(Wide(utf8_path).c_str());
  if (h == nullptr) {
    SetError(m, std::string("cannot load ") + utf8_path + " (error " +
                    std::to_string(GetLastError()) + ")");
    return false;
  }
  m->handle = h;
  return BindExports(m, utf8_path);
}

// The cleared handle makes a second call harmless. Function pointers the caller copied out of the
// module do not survive the unload.
void ModuleFree(Module* m) {
  if (m->handle != nullptr) FreeLibrary(static_cast<HMODULE>(m->handle));
  m->handle = nullptr;
  m->GetClassObject = nullptr;
  m->GetClassNames = nullptr;
  m->DestroyObject = nullptr;
}

void* ModuleSymbol(const Module* m, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m->handle), name));
}

void* ModuleOrdinal(const Module* m, unsigned ordinal) {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(m->handle), MAKEINTRESOURCEA(ordinal)));
}

bool ModuleContains(const Module* m, const void* address) {
  MEMORY_BASIC_INFORMATION info;
  if (address == nullptr || VirtualQuery(address, &info, sizeof info) == 0) return false;
  // For a mapped image the allocation base is the address it was loaded at, which is also the
  // value of its HMODULE.
  return info.AllocationBase == m->handle;
}

std::string ProgramDirectory() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH * 2);
  std::u16string path(buf, buf + n);
  size_t cut = path.find_last_of(u"\\/");
  // Keeps the separator, so a file name can be appended directly; without any separator the result
  // is empty.
  return ToUtf8(cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1));
}

#else

bool ModuleLoad(Module* m, const char* utf8_path) {
  std::memset(m, 0, sizeof *m);
  // RTLD_NOW makes an unresolved function fail here, with a message, rather than at its first
  // call; RTLD_LOCAL keeps the add-in's symbols from serving libraries loaded later.
  void* h = dlopen(utf8_path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // Kept in a variable because reading dlerror clears it, and a second read would return nil.
    const char* why = dlerror();
    SetError(m, std::string("cannot load ") + utf8_path + ": " + (why ? why : "?"));
    return false;
  }
  m->handle = h;
  return BindExports(m, utf8_path);
}

void ModuleFree(Module* m) {
  if (m->handle != nullptr) dlclose(m->handle);
  m->handle = nullptr;
  m->GetClassObject = nullptr;
  m->GetClassNames = nullptr;
  m->DestroyObject = nullptr;
  m->SetPlatformCapabilities = nullptr;
  m->GetAttachType = nullptr;
}

void* ModuleSymbol(const Module* m, const char* name) { return dlsym(m->handle, name); }

void* ModuleOrdinal(const Module*, unsigned) { return nullptr; }

std::string HostPath(const std::string& path) { return path; }

bool ModuleContains(const Module* m, const void* address) {
  Dl_info mine{}, theirs{};
  // The handle from dlopen is not the load address, so a known export stands for the module, and
  // both addresses are compared by the base of the image they lie in.
  void* anchor = ModuleSymbol(m, "GetClassNames");
  if (address == nullptr || anchor == nullptr) return false;
  if (dladdr(anchor, &mine) == 0 || dladdr(address, &theirs) == 0) return false;
  return mine.dli_fbase == theirs.dli_fbase;
}

std::string ProgramDirectory() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.find_last_of('/') + 1);
}

#endif

// ---- the message loop ---------------------------------------------------------------------

#if defined(_WIN32)

void PumpMessages(uint32_t milliseconds, PumpStats* stats, const volatile bool* stop) {
  LARGE_INTEGER freq, start, now;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&start);
  auto seconds_since = [&](const LARGE_INTEGER& t) {
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - t.QuadPart) / static_cast<double>(freq.QuadPart);
  };
  // Zero milliseconds means no time limit; then only `stop` ends the loop, and with a nil `stop`
  // it never returns.
  const bool forever = milliseconds == 0;
  const double limit = milliseconds / 1000.0;
  for (;;) {
    if (stop != nullptr && *stop) break;
    double elapsed = seconds_since(start);
    if (!forever && elapsed >= limit) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      LARGE_INTEGER before;
      QueryPerformanceCounter(&before);
      DispatchMessageW(&msg);
      if (stats != nullptr) {
        // Added to what is already there, so one PumpStats can total several runs; the caller
        // zeroes it before the first.
        stats->dispatch_seconds += seconds_since(before);
        ++stats->messages;
        if (msg.message == WM_TIMER) ++stats->timer_messages;
      }
      // Looked at after each message too, so a handler that sets `stop` is not followed by the
      // rest of a full queue.
      if (stop != nullptr && *stop) break;
    }
    // Sleep until a message arrives or the time is up; wake now and then to look at `stop`.
    DWORD wait = 100;
    if (!forever) {
      double left = limit - seconds_since(start);
      if (left <= 0) break;
      // Truncates and adds one, so the wait is never zero: 0.0125 seconds left gives 13 ms. The
      // cap below bounds how late a change of `stop` is noticed while no messages come.
      wait = static_cast<DWORD>(left * 1000.0) + 1;
      if (wait > 100) wait = 100;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
  }
  if (stats != nullptr) stats->wall_seconds += seconds_since(start);
}

void PrintLine(std::string_view utf8) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string line(utf8);
  line += '\n';
  DWORD mode = 0;
  DWORD written = 0;
  // Succeeds only for a real console. Output redirected to a file or pipe takes the other branch
  // and stays UTF-8.
  if (GetConsoleMode(out, &mode)) {
    std::u16string w = FromUtf8(line);
    WriteConsoleW(out, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
  } else {
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    FlushFileBuffers(out);
  }
}

#else

void PumpMessages(uint32_t milliseconds, PumpStats* stats, const volatile bool* stop) {
  auto start = std::chrono::steady_clock::now();
  auto limit = std::chrono::milliseconds(milliseconds);
  while (!(stop != nullptr && *stop)) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (milliseconds != 0 && elapsed >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Only the wall time grows here, as no messages are dispatched.
  if (stats != nullptr) {
    stats->wall_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

void PrintLine(std::string_view utf8) {
  // Events are printed from the add-in's thread while the host's thread prints too.
  static std::mutex printing;
  std::string line(utf8);
  line += '\n';
  // The line is complete, newline included, before the lock is taken, so the lock covers just the
  // write and the flush.
  std::lock_guard<std::mutex> lock(printing);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

#endif

}  // namespace dorvex::hostkit
