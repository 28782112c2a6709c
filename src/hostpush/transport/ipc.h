// Handles on the host agent's POSIX objects: the shared region (IPCMem) and the named
// semaphore (IPCSem). Both open objects the host agent created; neither ever creates one.
//
// A handle is owned by one thread for one push: open, use, close. Failures are reported as
// text lines on the given streams (standard output / standard error by default), never
// through the agent's log. A handle still open when destroyed is closed silently.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lumo::transport {

class IPCMem {
 public:
  explicit IPCMem(FILE* err = stderr) : err_(err) {}
  ~IPCMem();
  IPCMem(const IPCMem&) = delete;
  IPCMem& operator=(const IPCMem&) = delete;

  // Opens the existing object name read-write and maps size bytes of it shared. The host agent
  // sizes the object; one smaller than size is refused (touching a mapped page past its end
  // would raise SIGBUS), and the object is never resized. Returns the mapping, or nullptr after
  // writing the reason to the error stream.
  uint8_t* get_shm(const std::string& name, int32_t size);
  // True while the object still holds the mapped size; another process may shrink it at any
  // time, so callers ask again right before writing.
  bool size_intact() const;
  // Closes the descriptor and unmaps. 0, or -1 when unmapping fails ("shmdt failed: ...").
  int close_shm();

  int shm_id() const { return shmId_; }
  uint8_t* shm_ptr() const { return shmPtr_; }
  int32_t size() const { return size_; }

 private:
  FILE* err_;
  int shmId_ = -1;
  uint8_t* shmPtr_ = nullptr;
  int32_t size_ = 0;
};

class IPCSem {
 public:
  explicit IPCSem(FILE* out = stdout, FILE* err = stderr) : out_(out), err_(err) {}
  ~IPCSem();
  IPCSem(const IPCSem&) = delete;
  IPCSem& operator=(const IPCSem&) = delete;

  // Opens the existing semaphore name. Returns the handle, or nullptr after
  // "Failed to get semaphore" on the error stream.
  sem_t* get_sem(const std::string& name);
  // Waits (P) for at most timeout on the monotonic clock: a holder that died holding the
  // semaphore must not block every later push. A wait interrupted by a signal is resumed with
  // the same deadline, so 0 means the semaphore is held; -1 means it is not ("semaphore lock
  // failed [...]", "Connection timed out" once the time is up).
  int lock_p(std::chrono::nanoseconds timeout);
  // Posts (V). 0, or -1 ("semaphore unlock failed [...]").
  int unlock_v();
  // Closes the handle; the system result (0 on success, "sem close failed" otherwise).
  int close_sem();

  sem_t* handle() const { return sem_; }

 private:
  FILE* out_;
  FILE* err_;
  sem_t* sem_ = nullptr;
};

}  // namespace lumo::transport
