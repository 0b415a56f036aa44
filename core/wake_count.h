// A counted wake-up for one waiting thread: the producer stores its data, then
// posts; the consumer looks at the data and waits only when it found nothing.
// Posts are counted, so none is lost, and a wake-up that finds nothing new
// simply waits again. Unlike a condition variable, a wake-up does not leave the
// consumer's data mutex marked as contended (glibc re-takes it so after a
// condition wait, and its unlock then costs a system call of its own), so a
// hand-over to a sleeping thread costs two system calls: the post's wake and
// the wait. Suited to items that come one at a time (a line's frames); for
// bursts (many indications from one read) every post finds the consumer
// registered as a waiter and wakes it, where a condition variable lets the
// consumer drain the burst in one go.
#pragma once

#include <semaphore.h>

#include <cerrno>

namespace tk {

class WakeCount {
 public:
  WakeCount() { sem_init(&sem_, 0, 0); }
  ~WakeCount() { sem_destroy(&sem_); }
  WakeCount(const WakeCount&) = delete;
  WakeCount& operator=(const WakeCount&) = delete;

  // A system call only when the consumer sleeps. At the counter's limit the
  // consumer has that many wake-ups pending already, so nothing is lost.
  void post() { sem_post(&sem_); }
  // Returns after a post (at once when one is pending).
  void wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
  }

 private:
  sem_t sem_;
};

}  // namespace tk
