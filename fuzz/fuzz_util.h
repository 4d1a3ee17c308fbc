// What the fuzz targets share: a check that stops the run, a quiet standard
// output, and the input copied into an exact-size block so that any read
// past its end is caught.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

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
