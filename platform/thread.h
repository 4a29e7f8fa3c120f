// Threads of the library's own. The Linux I/O thread of a component is a joinable Thread. A
// name lookup runs on a helper thread that keeps the library loaded while it runs, so that a
// host unloading the library while a slow lookup is still going cannot pull its code away.
#pragma once
#include <functional>
#include <memory>

namespace dorvex::platform {

class Thread {
 public:
  Thread();
  ~Thread();  // joins a thread still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts `body` on a new thread; false when the system would not make one.
  bool Start(std::function<void()> body);
  bool Running() const { return started_; }
  // Waits for the thread to end (not from the thread itself).
  void Join();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool started_ = false;
};

// Runs `body` on a thread nobody waits for; the library stays loaded until it has returned.
// False when the system would not make the thread.
bool StartHelperThread(std::function<void()> body);
// Releases what finished helper threads left behind (called at unload, and by the next start).
void ReapHelperThreads();
// Helper threads started and not yet reaped, finished or not (tests).
size_t HelperThreadCount();

}  // namespace dorvex::platform
