// Threads, mutexes and wake-up conditions with time-outs. Kept in a namespace:
// the MQTT library exports C functions with the same names.
#pragma once

#include <pthread.h>

namespace tk {

using thread_type = unsigned long;  // 0: no thread was started
using thread_fn = void* (*)(void*);

struct Mutex;  // a default (non-recursive) POSIX mutex
struct Cond;   // condition (monotonic clock) with its private mutex; a wake-up hint only

constexpr int kThreadStack = 2 * 1024 * 1024;

// Starts a detached thread with a 2 MiB stack; its id, or 0 when not created.
// The thread also gets a signal stack of its own (below), so a crash handler
// installed with SA_ONSTACK still runs when the thread overflows its stack.
thread_type Thread_start(thread_fn fn, void* arg);

// Gives the calling thread an alternate signal stack unless it has one;
// false when none could be set up. The stack stays for the thread's life.
bool install_signal_stack();

Mutex* Thread_create_mutex(int* rc);
int Thread_lock_mutex(Mutex* m);
int Thread_unlock_mutex(Mutex* m);
int Thread_destroy_mutex(Mutex* m);

Cond* Thread_create_cond(int* rc);
int Thread_signal_cond(Cond* c);
// 0 when woken (also spuriously), ETIMEDOUT when the deadline passed.
int Thread_wait_cond(Cond* c, int timeout_s);
int Thread_wait_ms_cond(Cond* c, int timeout_ms);
int Thread_destroy_cond(Cond* c);

// Scoped lock over a kit mutex.
class Lock {
 public:
  explicit Lock(Mutex* m) : m_(m) {
    if (m_) Thread_lock_mutex(m_);
  }
  ~Lock() {
    if (m_) Thread_unlock_mutex(m_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex* m_;
};

}  // namespace tk
