// The simulator's JSON-lines log.
#include "sim/usb/sim_log.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct _log_state {
  int fd = -1;
  int64_t start_ms = 0;
};
_log_state g_log;

int64_t _now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int sim_log_open(const char *path) noexcept {
  g_log.start_ms = _now_ms();
  if (!path) return 0;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd == -1) return -errno;
  g_log.fd = fd;
  return 0;
}

void sim_log_close() noexcept {
  if (g_log.fd >= 0) ::close(g_log.fd);
  g_log.fd = -1;
}

void sim_log(const char *event, const char *members, ...) noexcept {
  if (g_log.fd < 0) return;
  char head[96];
  int h = snprintf(head, sizeof head, "{\"t\":%lld,\"ev\":\"%s\"",
                   static_cast<long long>(_now_ms() - g_log.start_ms), event);
  va_list ap;
  va_start(ap, members);
  va_list ap2;
  va_copy(ap2, ap);
  int m = vsnprintf(nullptr, 0, members, ap);
  va_end(ap);
  if (h < 0 || m < 0) {
    va_end(ap2);
    return;
  }
  std::vector<char> line(static_cast<size_t>(h + m) + 4);
  memcpy(line.data(), head, static_cast<size_t>(h));
  size_t pos = static_cast<size_t>(h);
  if (m > 0) {
    line[pos++] = ',';
    vsnprintf(&line[pos], static_cast<size_t>(m) + 1, members, ap2);
    pos += static_cast<size_t>(m);
  }
  va_end(ap2);
  line[pos++] = '}';
  line[pos++] = '\n';
  const char *p = line.data();
  while (pos > 0) {
    ssize_t w = ::write(g_log.fd, p, pos);
    if (w == -1 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    pos -= static_cast<size_t>(w);
  }
}

std::string sim_hex(std::span<const uint8_t> data, size_t max) {
  static constexpr char k_digits[] = "0123456789abcdef";
  size_t n = data.size() < max ? data.size() : max;
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = k_digits[data[i] >> 4];
    s[2 * i + 1] = k_digits[data[i] & 15];
  }
  return s;
}
