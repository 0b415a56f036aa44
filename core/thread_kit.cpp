#include "core/thread_kit.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

namespace tk {

struct Mutex {
  pthread_mutex_t m;
};

struct Cond {
  pthread_cond_t cond;
  pthread_mutex_t mutex;  // private to the condition, never a caller's mutex
};

namespace {

constexpr long kNsPerSec = 1000000000L;

// pthread_cond_timedwait refuses a nanosecond part of a full second or more. A 1500 ms wait begun
// at 10.7 s gives 11 s plus 1200000000 ns, which becomes 12 s plus 200000000 ns.
void normalise(timespec* ts) {
  while (ts->tv_nsec >= kNsPerSec) {
    ts->tv_nsec -= kNsPerSec;
    ts->tv_sec += 1;
  }
}

int timed_wait(Cond* c, const timespec& deadline) {
  if (!c) return EINVAL;
  pthread_mutex_lock(&c->mutex);
  int rc = pthread_cond_timedwait(&c->cond, &c->mutex, &deadline);
  pthread_mutex_unlock(&c->mutex);
  return rc == ETIMEDOUT ? ETIMEDOUT : (rc == 0 ? 0 : rc);
}

// Room for a crash handler that takes a backtrace and writes a few lines.
constexpr size_t kSignalStack = 64 * 1024;

size_t signal_stack_size() {
#ifdef _SC_SIGSTKSZ
  long min = sysconf(_SC_SIGSTKSZ);
#else
  long min = SIGSTKSZ;
#endif
  size_t size = kSignalStack;
  // Four times the system minimum wins only when it exceeds 64 KiB: 2048 keeps 65536, while 20000
  // gives 80000. A sysconf result of -1 also keeps 65536.
  if (min > 0 && static_cast<size_t>(min) * 4 > size) size = static_cast<size_t>(min) * 4;
  return size;
}

struct Start {
  thread_fn fn;
  void* arg;
};

void* thread_entry(void* p) {
  Start start = *static_cast<Start*>(p);
  // The record is copied and freed before the function runs, so a function that never returns does
  // not hold it.
  delete static_cast<Start*>(p);
  install_signal_stack();
  return start.fn(start.arg);
}

// Releases the thread's signal stack when it ends.
struct SignalStack {
  void* mem = nullptr;
  ~SignalStack() {
    if (!mem) return;
    stack_t off{};
    // The stack must be disabled before its memory is freed, or a later signal in this thread
    // could run on freed memory.
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(mem);
  }
};
thread_local SignalStack t_signal_stack;

}  // namespace

bool install_signal_stack() {
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return true;
  size_t size = signal_stack_size();
  void* mem = std::malloc(size);
  if (!mem) return false;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return false;
  }
  t_signal_stack.mem = mem;
  return true;
}

thread_type Thread_start(thread_fn fn, void* arg) {
  if (!fn) return 0;
  Start* start = new (std::nothrow) Start{fn, arg};
  if (!start) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return 0;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t id{};
  int rc = pthread_create(&id, &attr, thread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread exists to free the record in this case, so it is released here.
    delete start;
    return 0;
  }
  return static_cast<thread_type>(id);
}

Mutex* Thread_create_mutex(int* rc) {
  Mutex* m = static_cast<Mutex*>(std::malloc(sizeof(Mutex)));
  if (!m) {
    if (rc) *rc = -1;
    return nullptr;
  }
  int r = pthread_mutex_init(&m->m, nullptr);
  if (rc) *rc = r;
  return m;
}

int Thread_lock_mutex(Mutex* m) { return m ? pthread_mutex_lock(&m->m) : EINVAL; }

int Thread_unlock_mutex(Mutex* m) { return m ? pthread_mutex_unlock(&m->m) : EINVAL; }

int Thread_destroy_mutex(Mutex* m) {
  if (!m) return EINVAL;
  int rc = pthread_mutex_destroy(&m->m);
  std::free(m);
  return rc;
}

Cond* Thread_create_cond(int* rc) {
  Cond* c = static_cast<Cond*>(std::malloc(sizeof(Cond)));
  if (!c) {
    if (rc) *rc = -1;
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Deadlines on the monotonic clock: a step of the wall clock (network time,
  // a forged reply, a correction) neither stretches nor cuts a wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int r = pthread_cond_init(&c->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (r == 0) r = pthread_mutex_init(&c->mutex, nullptr);
  if (rc) *rc = r;
  return c;
}

int Thread_signal_cond(Cond* c) {
  if (!c) return EINVAL;
  pthread_mutex_lock(&c->mutex);
  int rc = pthread_cond_signal(&c->cond);
  pthread_mutex_unlock(&c->mutex);
  return rc;
}

int Thread_wait_cond(Cond* c, int timeout_s) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (timeout_s > 0) ts.tv_sec += timeout_s;
  return timed_wait(c, ts);
}

int Thread_wait_ms_cond(Cond* c, int timeout_ms) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (timeout_ms < 0) timeout_ms = 0;
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  normalise(&ts);
  return timed_wait(c, ts);
}

int Thread_destroy_cond(Cond* c) {
  if (!c) return EINVAL;
  pthread_mutex_destroy(&c->mutex);
  int rc = pthread_cond_destroy(&c->cond);
  std::free(c);
  return rc;
}

}  // namespace tk
