// What the process holds, measured by the system: resident memory and its peak, open handles
// (file descriptors natively), and where the tests run (for cycle counts that suit the runner).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace dorvex::test {

constexpr double kMiB = 1024.0 * 1024.0;

// Resident memory now, bytes.
size_t ResidentBytes();
// Peak resident memory, bytes: since StartPeakWindow() where the system allows a reset
// (Linux), else since the process started.
size_t PeakResidentBytes();
// Starts a new peak window; returns false where the peak cannot be reset (it then stays the
// process's whole-life peak, which bounds the window's peak from above).
bool StartPeakWindow();

// The peak resident memory over a stretch of the program, from construction on: the system's
// own peak where it can be reset (Linux), else the highest of samples taken every millisecond.
class PeakMeter {
 public:
  PeakMeter();
  ~PeakMeter();
  PeakMeter(const PeakMeter&) = delete;
  PeakMeter& operator=(const PeakMeter&) = delete;
  size_t Base() const { return base_; }
  size_t Peak() const;
  size_t Growth() const { return Peak() > base_ ? Peak() - base_ : 0; }
  bool Sampled() const { return sampler_.joinable(); }

 private:
  size_t base_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sampled_peak_{0};
  std::thread sampler_;
};

// Open file descriptors (Linux: /proc/self/fd) or kernel handles (Windows). Wine counts no
// handles; there the count is of the Wine process's own descriptors, which include every
// socket and file the program holds.
size_t OpenHandleCount();
// What OpenHandleCount counts here, for the report.
const char* OpenHandleKind();
// Threads of the process (Linux: /proc/self/task; Windows: the system's thread snapshot).
size_t ThreadCount();

// The program runs under valgrind (its preload library is in the environment).
bool RunningUnderValgrind();

// A whole number from the environment variable `name`, or `fallback` when it is unset or not
// a positive number.
int64_t EnvCount(const char* name, int64_t fallback);

}  // namespace dorvex::test
