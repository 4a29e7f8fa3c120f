// POSIX threads. pthread_create and pthread_join are bound to their oldest glibc version here
// (and only here), so the shared object loads on the older glibc of many 1C clients.
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/dl_posix.h"
#include "platform/thread.h"

#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2.5");
#endif

namespace dorvex::platform {
namespace {

void* RunBody(void* arg) {
  auto* body = static_cast<std::function<void()>*>(arg);
  try {
    (*body)();
  } catch (...) {
    // Nothing may leave a thread of ours.
  }
  return nullptr;
}

struct Helper {
  pthread_t thread{};
  void* pin = nullptr;  // a reference to the library that holds this code
  std::function<void()> body;
  std::atomic<bool> finished{false};
};

// Helpers not yet reaped. The list exists only while it has entries, so a library that is loaded
// and unloaded again and again leaves nothing behind; the mutex needs no destruction.
std::mutex g_helpers_mutex;
std::vector<Helper*>* g_helpers = nullptr;

void* RunHelper(void* arg) {
  auto* h = static_cast<Helper*>(arg);
  try {
    h->body();
  } catch (...) {
  }
  h->body = nullptr;
  h->finished = true;  // the reaper joins the thread before it lets the library go
  return nullptr;
}

// A counted reference to the object file this code is in (null for the main program).
void* PinThisLibrary() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PinThisLibrary), &info) == 0 || !info.dli_fname) {
    return nullptr;
  }
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

}  // namespace

struct Thread::Handle {
  pthread_t thread{};
  std::function<void()> body;
};

Thread::Thread() = default;

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<void()> body) {
  Join();
  auto handle = std::make_unique<Handle>();
  handle->body = std::move(body);
  if (pthread_create(&handle->thread, nullptr, &RunBody, &handle->body) != 0) return false;
  handle_ = std::move(handle);
  started_ = true;
  return true;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(handle_->thread, nullptr);
  handle_.reset();
  started_ = false;
}

bool StartHelperThread(std::function<void()> body) {
  ReapHelperThreads();
  auto* h = new Helper;
  h->body = std::move(body);
  h->pin = PinThisLibrary();
  std::lock_guard<std::mutex> lock(g_helpers_mutex);
  if (!g_helpers) g_helpers = new std::vector<Helper*>;
  if (pthread_create(&h->thread, nullptr, &RunHelper, h) != 0) {
    if (h->pin) dlclose(h->pin);
    delete h;
    return false;
  }
  g_helpers->push_back(h);
  return true;
}

void ReapHelperThreads() {
  std::vector<Helper*> done;
  {
    std::lock_guard<std::mutex> lock(g_helpers_mutex);
    if (!g_helpers) return;
    for (auto it = g_helpers->begin(); it != g_helpers->end();) {
      if ((*it)->finished) {
        done.push_back(*it);
        it = g_helpers->erase(it);
      } else {
        ++it;
      }
    }
    if (g_helpers->empty()) {
      delete g_helpers;
      g_helpers = nullptr;
    }
  }
  for (Helper* h : done) {
    pthread_join(h->thread, nullptr);  // it has returned: this only collects it
    if (h->pin) dlclose(h->pin);
    delete h;
  }
}

size_t HelperThreadCount() {
  std::lock_guard<std::mutex> lock(g_helpers_mutex);
  return g_helpers ? g_helpers->size() : 0;
}

}  // namespace dorvex::platform
