/*
 * Attaches to a shared memory object and a named semaphore that already exist, and lets go of them
 * again. The region's descriptor stays open beside the mapping so that the object's current size
 * can be asked for later, while the semaphore side turns a relative timeout into one fixed
 * deadline. Both classes mark a closed handle with -1 or nullptr, which is how a destructor knows
 * what is left to release.
 */
#include "hostpush/transport/ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lumo::transport {

IPCMem::~IPCMem() {
  if (shmPtr_ != nullptr) {
    munmap(shmPtr_, size_t(size_));
  }
  if (shmId_ >= 0) {
    close(shmId_);
  }
}

uint8_t* IPCMem::get_shm(const std::string& name, int32_t size) {
  size_ = size;
  shmId_ = shm_open(name.c_str(), O_RDWR, 0600);
  if (shmId_ < 0) {
    fmt::print(err_, "Failed to get shmget {}\n", name);
    return nullptr;
  }
  struct stat st {};
  // Each failure from here on resets shmId_ to -1, so the destructor does not close the same
  // descriptor number a second time.
  if (fstat(shmId_, &st) != 0 || st.st_size < off_t(size)) {
    fmt::print(err_, "Failed to check size {}: {} bytes, {} needed\n", name, st.st_size, size);
    close(shmId_);
    shmId_ = -1;
    return nullptr;
  }
  void* p = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, shmId_, 0);
  if (p == MAP_FAILED) {
    fmt::print(err_, "Failed to shmat\n");
    close(shmId_);
    shmId_ = -1;
    return nullptr;
  }
  shmPtr_ = static_cast<uint8_t*>(p);
  return shmPtr_;
}

bool IPCMem::size_intact() const {
  struct stat st {};
  return shmId_ >= 0 && fstat(shmId_, &st) == 0 && st.st_size >= off_t(size_);
}

// A mapping outlives its descriptor, so closing the descriptor first does no harm. A second call
// finds both markers cleared and returns 0.
int IPCMem::close_shm() {
  if (shmId_ >= 0) {
    close(shmId_);
    shmId_ = -1;
  }
  if (shmPtr_ == nullptr) {
    return 0;
  }
  int rc = munmap(shmPtr_, size_t(size_));
  shmPtr_ = nullptr;
  if (rc != 0) {
    fmt::print(err_, "shmdt failed: {}\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

IPCSem::~IPCSem() {
  if (sem_ != nullptr) {
    sem_close(sem_);
  }
}

sem_t* IPCSem::get_sem(const std::string& name) {
  // O_EXCL without O_CREAT: open only, the semaphore must already exist.
  sem_t* s = sem_open(name.c_str(), O_EXCL);
  if (s == SEM_FAILED) {
    fmt::print(err_, "Failed to get semaphore\n");
    return nullptr;
  }
  sem_ = s;
  return sem_;
}

int IPCSem::lock_p(std::chrono::nanoseconds timeout) {
  if (sem_ == nullptr) {
    fmt::print(err_, "semaphore lock failed [{}]\n", std::strerror(EINVAL));
    return -1;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // A negative timeout counts as zero. The sum is split because tv_nsec must stay below one
  // second: 900000000 ns on the clock plus a 200 ms timeout gives 1100000000, so one second is
  // carried and 100000000 remains.
  const int64_t ns = deadline.tv_nsec + int64_t(std::max(timeout, std::chrono::nanoseconds::zero()).count());
  deadline.tv_sec += time_t(ns / 1000000000);
  deadline.tv_nsec = long(ns % 1000000000);
  // A signal delivered while we wait says nothing about the semaphore: wait again rather
  // than report a failure or, worse, touch the region without holding it.
  while (sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) {
      fmt::print(err_, "semaphore lock failed [{}]\n", std::strerror(errno));
      return -1;
    }
  }
  return 0;
}

int IPCSem::unlock_v() {
  if (sem_ == nullptr || sem_post(sem_) != 0) {
    fmt::print(err_, "semaphore unlock failed [{}]\n", std::strerror(sem_ == nullptr ? EINVAL : errno));
    return -1;
  }
  return 0;
}

int IPCSem::close_sem() {
  if (sem_ == nullptr) {
    return 0;
  }
  int rc = sem_close(sem_);
  sem_ = nullptr;
  if (rc != 0) {
    fmt::print(out_, "sem close failed");
  }
  return rc;
}

}  // namespace lumo::transport
