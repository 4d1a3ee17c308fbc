// Log line formatting; one write(2) per line so threads never interleave.
#include "platform/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t k_line_max = 4096;

void _write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w == -1) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void log_vwrite(const char *tag, const char *func, const char *fmt, va_list ap) {
  char line[k_line_max];
  int n = snprintf(line, sizeof line, "%s%s: ", tag ? tag : "", func ? func : "?");
  size_t pos = n < 0 ? 0 : static_cast<size_t>(n);
  if (pos > sizeof line - 3) pos = sizeof line - 3;
  int m = vsnprintf(line + pos, sizeof line - pos - 2, fmt, ap);
  if (m > 0) pos += static_cast<size_t>(m);
  if (pos > sizeof line - 3) pos = sizeof line - 3;
  line[pos++] = '\r';
  line[pos++] = '\n';
  // Standard output may be a line-buffered stdio stream as well: flush it
  // first so both kinds of output keep their order.
  fflush(stdout);
  _write_all(line, pos);
}

void log_write(const char *tag, const char *func, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_vwrite(tag, func, fmt, ap);
  va_end(ap);
}

void log_raw(const char *fmt, ...) {
  char line[k_line_max];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n <= 0) return;
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  fflush(stdout);
  _write_all(line, len);
}
