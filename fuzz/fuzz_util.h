// What the fuzz targets share: a check that stops the run, a quiet standard
// output, the input copied into an exact-size block so that any read past
// its end is caught, the default loop run dry, and a client of the
// management socket.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/el.h"

inline void fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

// Log lines go to /dev/null: the fuzzer's own output stays readable.
inline void fuzz_quiet_stdout() {
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
}

// The input in a block of its own size (one octet for none).
inline std::unique_ptr<uint8_t[]> fuzz_copy(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> mem(new uint8_t[size ? size : 1]);
  if (size) memcpy(mem.get(), data, size);
  return mem;
}

// A client of the management socket this process serves (its abstract name
// carries the pid), non-blocking; aborts when it cannot connect.
inline int fuzz_connect_mgmt() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "bacnet_server_%d", static_cast<int>(getpid()));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)))
    abort();
  return fd;
}

// Runs the default loop until a pass finds nothing to do.
inline void fuzz_pump() {
  while (el_run_once(el_default(), 0) > 0) {
  }
}
