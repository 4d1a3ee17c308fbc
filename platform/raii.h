// Small RAII helpers shared by the .cpp files: descriptors, lock guards, scope exit.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <utility>

// Owns one file descriptor; closes it on destruction.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Runs `f` when the scope ends unless dismissed.
template <class F>
class scope_exit {
 public:
  explicit scope_exit(F f) noexcept : f_(std::move(f)) {}
  scope_exit(const scope_exit &) = delete;
  scope_exit &operator=(const scope_exit &) = delete;
  ~scope_exit() {
    if (active_) f_();
  }
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

class mutex_guard {
 public:
  explicit mutex_guard(pthread_mutex_t *m) noexcept : m_(m) { pthread_mutex_lock(m_); }
  ~mutex_guard() { pthread_mutex_unlock(m_); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  pthread_mutex_t *m_;
};

class rwlock_read_guard {
 public:
  explicit rwlock_read_guard(pthread_rwlock_t *l) noexcept : l_(l) { pthread_rwlock_rdlock(l_); }
  ~rwlock_read_guard() { pthread_rwlock_unlock(l_); }
  rwlock_read_guard(const rwlock_read_guard &) = delete;
  rwlock_read_guard &operator=(const rwlock_read_guard &) = delete;

 private:
  pthread_rwlock_t *l_;
};

class rwlock_write_guard {
 public:
  explicit rwlock_write_guard(pthread_rwlock_t *l) noexcept : l_(l) { pthread_rwlock_wrlock(l_); }
  ~rwlock_write_guard() { pthread_rwlock_unlock(l_); }
  rwlock_write_guard(const rwlock_write_guard &) = delete;
  rwlock_write_guard &operator=(const rwlock_write_guard &) = delete;

 private:
  pthread_rwlock_t *l_;
};
