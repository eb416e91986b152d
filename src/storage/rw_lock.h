// The engine's reader-writer lock: a shared mutex over a POSIX rwlock.
// Write mode is exclusive, read mode shared. A read acquisition that the
// system refuses because too many readers hold the lock (EAGAIN) is retried;
// a deadlock report (EDEADLK: this thread already holds write mode) and any
// other failure are thrown as std::system_error. Not recursive.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace zorvane {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock() { pthread_rwlock_destroy(&rwlock_); }

  void lock() {
    int rc = pthread_rwlock_wrlock(&rwlock_);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
  }
  void unlock() { pthread_rwlock_unlock(&rwlock_); }

  void lock_shared() {
    int rc;
    do {
      rc = pthread_rwlock_rdlock(&rwlock_);
    } while (rc == EAGAIN);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
  }
  void unlock_shared() { pthread_rwlock_unlock(&rwlock_); }

 private:
  pthread_rwlock_t rwlock_ = PTHREAD_RWLOCK_INITIALIZER;
};

}  // namespace zorvane
