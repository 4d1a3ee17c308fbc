// Log line formatting; one write(2) per line so threads never interleave.
#include "platform/log.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/static_record.h"

namespace {

constexpr size_t k_line_max = 4096;

// Restores errno at the end of its scope.
class errno_keeper {
 public:
  errno_keeper() noexcept : saved_(errno) {}
  ~errno_keeper() { errno = saved_; }
  errno_keeper(const errno_keeper &) = delete;
  errno_keeper &operator=(const errno_keeper &) = delete;

 private:
  int saved_;
};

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

uint32_t _coarse_ms() noexcept {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The limiter's state: its clock, and the sites whose count is due. The
// mutex also keeps a count and the line it precedes in order.
struct log_limit_t {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  uint32_t (*clock_ms)() noexcept = _coarse_ms;
  log_site_t *due = nullptr;
};
constinit static_record_t<log_limit_t> s_limit_record;
log_limit_t &s_limit = s_limit_record.value;

// Under the mutex: the site's count, when it held lines back.
void _print_held(log_site_t *s) noexcept {
  if (s->held == 0) return;
  log_write(s->tag, s->func, "held back %u more lines like \"%s\"", s->held, s->fmt);
  s->held = 0;
}

// Under the mutex: prints and unlinks the due sites (all, or those whose
// window has ended at now).
void _flush(bool all, uint32_t now) noexcept {
  for (log_site_t **link = &s_limit.due; *link != nullptr;) {
    log_site_t *s = *link;
    if (!all && s->held != 0 && now - s->window_start < LOG_SITE_WINDOW_MS) {
      link = &s->next;
      continue;
    }
    _print_held(s);
    *link = s->next;
    s->next = nullptr;
    s->pending = 0;
  }
}

}  // namespace

namespace log_detail {
std::atomic<bool> g_limit_on{false};
}  // namespace log_detail

void log_limit_set(bool on, uint32_t (*clock_ms)() noexcept) noexcept {
  pthread_mutex_lock(&s_limit.mutex);
  s_limit.clock_ms = clock_ms != nullptr ? clock_ms : _coarse_ms;
  if (!on) _flush(true, 0);
  log_detail::g_limit_on.store(on, std::memory_order_relaxed);
  pthread_mutex_unlock(&s_limit.mutex);
}

bool log_site_pass(log_site_t *site, const char *tag, const char *func, const char *fmt) noexcept {
  pthread_mutex_lock(&s_limit.mutex);
  const uint32_t now = s_limit.clock_ms();
  if (!site->started || now - site->window_start >= LOG_SITE_WINDOW_MS) {
    _print_held(site);  // stays in the due list until the next flush passes it
    site->started = 1;
    site->window_start = now;
    site->used = 0;
  }
  bool pass = site->used < LOG_SITE_BURST;
  if (pass) {
    ++site->used;
  } else {
    ++site->held;
    site->tag = tag;
    site->func = func;
    site->fmt = fmt;
    if (!site->pending) {
      site->pending = 1;
      site->next = s_limit.due;
      s_limit.due = site;
    }
  }
  pthread_mutex_unlock(&s_limit.mutex);
  return pass;
}

void log_flush_held() noexcept {
  pthread_mutex_lock(&s_limit.mutex);
  _flush(false, s_limit.clock_ms());
  pthread_mutex_unlock(&s_limit.mutex);
}

// Both writers leave errno as they found it: callers log a failure's cause
// and then return it as -errno.
void log_vwrite(const char *tag, const char *func, const char *fmt, va_list ap) {
  const errno_keeper keep;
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
  const errno_keeper keep;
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
