/*
 * Reads the process's memory, handle and thread figures from the system, through the Windows API
 * or through /proc, with one set of functions compiled per platform. Each call takes a fresh
 * reading, so a test compares a figure taken before its work with one taken after. PeakMeter
 * builds on these: it asks for a new peak window first and falls back to a sampling thread when
 * that is refused.
 */
#include "component/reliability/process_probe.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>

#include <fstream>
#endif

namespace dorvex::test {

#if defined(_WIN32)

namespace {
PROCESS_MEMORY_COUNTERS Counters() {
  PROCESS_MEMORY_COUNTERS pmc{};
  // The structure's size has to be filled in before the call, which uses it to tell how much it
  // may write.
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return pmc;
}
}  // namespace

size_t ResidentBytes() { return Counters().WorkingSetSize; }
size_t PeakResidentBytes() { return Counters().PeakWorkingSetSize; }
// The refusal makes PeakMeter sample on this platform.
bool StartPeakWindow() { return false; }

namespace {
// Wine shows its Unix side at Z:; /proc/self there is the Wine process, which is this program.
size_t WineDescriptorCount() {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(L"Z:\\proc\\self\\fd\\*", &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  do {
    if (found.cFileName[0] != L'.') ++count;
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return count - 1;  // the search's own descriptor
}

bool HandleCountWorks() {
  DWORD count = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0;
}
}  // namespace

// A failed call or a count of zero both lead to the descriptor count, the same test by which
// OpenHandleKind picks its wording.
size_t OpenHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  return WineDescriptorCount();
}

const char* OpenHandleKind() {
  return HandleCountWorks() ? "handles" : "descriptors of the Wine process";
}

size_t ThreadCount() {
  size_t count = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    // The snapshot holds the threads of the whole system, so those of other processes are filtered
    // out here.
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snap);
  return count;
}

#else

namespace {
// A "Vm...:   1234 kB" line of /proc/self/status, in bytes.
size_t StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    // The colon must follow the name directly, so that a field whose name merely begins the same
    // is passed over. A value of 1234 kB returns 1263616; a missing field returns 0.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return static_cast<size_t>(std::strtoull(line.c_str() + n + 1, nullptr, 10)) * 1024;
    }
  }
  return 0;
}
}  // namespace

size_t ResidentBytes() { return StatusKb("VmRSS"); }
size_t PeakResidentBytes() { return StatusKb("VmHWM"); }

bool StartPeakWindow() {
  // Writing 5 sets the peak back to the current resident size (Linux 4.0 on).
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The stream buffers the digit, so a refused write shows in its state only after the flush.
  clear.flush();
  return static_cast<bool>(clear);
}

const char* OpenHandleKind() { return "descriptors"; }

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
  }
  return count;
}

size_t OpenHandleCount() {
  size_t count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
    --count;  // the directory stream's own descriptor
  }
  return count;
}

#endif

PeakMeter::PeakMeter() {
  if (!StartPeakWindow()) {
    std::atomic<bool> started{false};
    sampler_ = std::thread([this, &started] {
      started = true;
      while (!stop_) {
        const size_t now = ResidentBytes();
        if (now > sampled_peak_) sampled_peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // The sampler's own thread is not part of what is measured.
    while (!started) std::this_thread::yield();
  }
  // Read only once the sampler runs, so that the thread's own cost is already in the base.
  base_ = ResidentBytes();
  sampled_peak_ = base_;
}

PeakMeter::~PeakMeter() {
  stop_ = true;
  if (sampler_.joinable()) sampler_.join();
}

size_t PeakMeter::Peak() const {
  // A joinable sampler marks the sampling mode. Otherwise the peak is the process's own, which a
  // later StartPeakWindow resets for every meter.
  return sampler_.joinable() ? sampled_peak_.load() : PeakResidentBytes();
}

bool RunningUnderValgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "vgpreload") != nullptr;
}

int64_t EnvCount(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Trailing text rejects the whole value: "300" gives 300, while "300x", "0" and "-5" give the
  // fallback.
  return (*end == '\0' && v > 0) ? v : fallback;
}

}  // namespace dorvex::test
