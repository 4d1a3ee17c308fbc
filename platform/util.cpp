// Shared helpers: random bytes, coarse monotonic clock, texts, stream search,
// adaptive interval.
#include "platform/util.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/raii.h"

#ifndef LOG_LEVEL_UTIL
#define LOG_LEVEL_UTIL LOG_LEVEL_DEFAULT
#endif

namespace {
constexpr int k_log_level = LOG_LEVEL_UTIL;

constexpr size_t k_random_cache = 128;

struct util_state_t {
  pthread_mutex_t random_lock = PTHREAD_MUTEX_INITIALIZER;
  uint8_t random_cache[k_random_cache] = {};
  size_t random_left = 0;  // the last random_left bytes of the cache are unused
  pthread_once_t seed_once = PTHREAD_ONCE_INIT;

  pthread_mutex_t ring_lock = PTHREAD_MUTEX_INITIALIZER;
  char ring[TEXT_RING_SIZE] = {};
  size_t ring_pos = 0;
};
constinit util_state_t g_util;

// random() is only the fallback while the kernel pool is not ready; seed it
// once from what differs between boots and processes, so two daemons started
// early do not draw the same bytes.
void _seed_fallback() noexcept {
  timespec mono{}, real{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  uint64_t s = static_cast<uint64_t>(mono.tv_nsec) * 2654435761u ^ static_cast<uint64_t>(real.tv_sec) ^
               static_cast<uint64_t>(real.tv_nsec) << 16 ^ static_cast<uint64_t>(getpid()) << 40 ^
               reinterpret_cast<uintptr_t>(&mono);
  srandom(static_cast<unsigned>(s ^ s >> 32));
}

void _fill_fallback(uint8_t *p, size_t n) noexcept {
  pthread_once(&g_util.seed_once, _seed_fallback);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(random());
}

// Old kernels lack getrandom(2); read /dev/urandom there (it never blocks).
int _read_urandom(uint8_t *p, size_t n) noexcept {
  unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) {
    LOG_PLAIN("read random fail: %s", strerror(errno));
    return -1;
  }
  while (n) {
    ssize_t r = read(fd.get(), p, n);
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) {
      LOG_PLAIN("read random fail: %s", r == 0 ? "end of file" : strerror(errno));
      return -1;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int _random_fill(uint8_t *p, size_t n) noexcept {
  while (n) {
    ssize_t r = getrandom(p, n, GRND_NONBLOCK);
    if (r == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {  // pool not initialised yet: do not wait for it
        _fill_fallback(p, n);
        return 0;
      }
      if (errno == ENOSYS) return _read_urandom(p, n);
      LOG_PLAIN("read random fail: %s", strerror(errno));
      return -1;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

bool _mono_now(timespec *ts) noexcept { return clock_gettime(CLOCK_MONOTONIC_COARSE, ts) == 0; }

// Reads digits of `base` only (at least one); a value above max is refused.
// Returns the position behind them or nullptr.
const char *_parse_digits(const char *p, uint32_t base, uint32_t max, uint32_t *out) noexcept {
  uint64_t v = 0;
  const char *start = p;
  for (;; ++p) {
    uint32_t d;
    const char c = *p;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else break;
    if (d >= base) break;
    v = v * base + d;
    if (v > max) return nullptr;
  }
  if (p == start) return nullptr;
  *out = static_cast<uint32_t>(v);
  return p;
}

// C's automatic base: "0x"/"0X" and hex digits, "0" and octal digits (the
// leading 0 counts, so "0" alone is 0), else decimal.
const char *_parse_auto(const char *p, uint32_t max, uint32_t *out) noexcept {
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return _parse_digits(p + 2, 16, max, out);
  return _parse_digits(p, p[0] == '0' ? 8 : 10, max, out);
}

// Longest proper border of needle[0, p): the largest q < p whose prefix of q
// bytes equals the q bytes ending at p.
size_t _border(const uint8_t *n, size_t p) noexcept {
  for (size_t q = p - 1; q > 0; --q)
    if (memcmp(n, n + p - q, q) == 0) return q;
  return 0;
}
}  // namespace

// ---- random ----------------------------------------------------------------

int get_random(void *buf, size_t n) noexcept {
  if (!n) return 0;
  if (!buf) {
    LOG_PLAIN("null argument");
    return -EINVAL;
  }
  return _random_fill(static_cast<uint8_t *>(buf), n);
}

int get_random_buf(void *buf, size_t n) noexcept {
  if (!buf) {
    LOG_PLAIN("null argument");
    return -EINVAL;
  }
  uint8_t *p = static_cast<uint8_t *>(buf);
  mutex_guard g(&g_util.random_lock);
  size_t take = std::min(n, g_util.random_left);
  if (take) {
    uint8_t *from = g_util.random_cache + k_random_cache - g_util.random_left;
    memcpy(p, from, take);
    memset(from, 0, take);  // handed-out bytes are never served twice
    g_util.random_left -= take;
    p += take;
    n -= take;
  }
  if (!n) return 0;
  if (n >= k_random_cache) return _random_fill(p, n);
  // The cache is empty here; only a successful refill makes it usable again.
  if (_random_fill(g_util.random_cache, k_random_cache) != 0) return -1;
  memcpy(p, g_util.random_cache, n);
  memset(g_util.random_cache, 0, n);
  g_util.random_left = k_random_cache - n;
  return 0;
}

// ---- clocks ----------------------------------------------------------------

uint32_t current_mono_millisecond() noexcept {
  timespec ts{};
  if (!_mono_now(&ts)) {
    LOG_PLAIN("clock gettime failed cause %s", strerror(errno));
    return 0;
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

uint64_t current_mono_nanosecond() noexcept {
  timespec ts{};
  if (!_mono_now(&ts)) {
    LOG_PLAIN("clock gettime failed cause %s", strerror(errno));
    return 0;
  }
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t fine_mono_nanosecond() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- texts -----------------------------------------------------------------

size_t hex_encode(char *out, const uint8_t *bytes, size_t n) noexcept {
  static constexpr char k_digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = k_digits[bytes[i] >> 4];
    out[2 * i + 1] = k_digits[bytes[i] & 15];
  }
  out[2 * n] = '\0';
  return 2 * n;
}

const char *parse_ipv4(const char *text, uint32_t *addr, uint16_t *port, uint8_t *prefix,
                       bool decimal_only) noexcept {
  if (!text) return nullptr;
  auto number = [decimal_only](const char *at, uint32_t max, uint32_t *v) noexcept {
    return decimal_only ? _parse_digits(at, 10, max, v) : _parse_auto(at, max, v);
  };
  const char *p = text;
  uint8_t octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i && *p++ != '.') return nullptr;
    uint32_t v;
    if (!(p = number(p, 255, &v))) return nullptr;
    octets[i] = static_cast<uint8_t>(v);
  }
  if (prefix) {
    if (*p == '/') {
      uint32_t v;
      if (!(p = _parse_digits(p + 1, 10, 32, &v))) return nullptr;
      *prefix = static_cast<uint8_t>(v);
    } else if (*prefix > 32) {
      return nullptr;
    }
  }
  if (port) {
    if (*p == ':') {
      uint32_t v;
      if (!(p = number(p + 1, 65535, &v)) || v == 0) return nullptr;
      *port = static_cast<uint16_t>(v);
    } else if (*port == 0) {
      return nullptr;
    }
  }
  if (addr) memcpy(addr, octets, 4);  // the octets in text order are network order
  return p;
}

int float_to_text(char *out, float v) noexcept {
  if (std::isnan(v)) {
    out[0] = '\0';
    return 0;
  }
  if (std::isinf(v)) return snprintf(out, FLOAT_TEXT_SIZE, "%s", v > 0 ? "1e309" : "-1e309");
  const double x = v;
  const double r = std::nearbyint(x);
  if (std::fabs(r) <= 16777215.0 && std::fabs(x - r) < 1.1754943508222875e-38)
    return snprintf(out, FLOAT_TEXT_SIZE, "%d", static_cast<int>(r));
  return snprintf(out, FLOAT_TEXT_SIZE, "%.7e", x);
}

char *text_ring_alloc(size_t n) noexcept {
  if (n < 1 || n > 256) return nullptr;
  mutex_guard g(&g_util.ring_lock);
  // A block never straddles the end: the tail that is too short is skipped.
  if (TEXT_RING_SIZE - g_util.ring_pos < n) g_util.ring_pos = 0;
  char *block = g_util.ring + g_util.ring_pos;
  g_util.ring_pos = (g_util.ring_pos + n) % TEXT_RING_SIZE;
  block[n - 1] = '\0';
  return block;
}

// ---- search and timing -----------------------------------------------------

ptrdiff_t memmem_inc(const void *hay, size_t haylen, const void *needle, size_t needlelen,
                     size_t prematched) noexcept {
  if (!hay || !needle) {
    LOG_ERROR(k_log_level, "null argument");
    return MEMMEM_INC_ERROR;
  }
  if (prematched >= needlelen) {
    LOG_ERROR(k_log_level, "prematched(%u) >= needlelen(%u)", static_cast<unsigned>(prematched),
              static_cast<unsigned>(needlelen));
    return MEMMEM_INC_ERROR;
  }
  const uint8_t *h = static_cast<const uint8_t *>(hay);
  const uint8_t *nd = static_cast<const uint8_t *>(needle);
  // A match carried over from the previous piece, or the longest shorter one.
  for (size_t p = prematched; p > 0; p = _border(nd, p)) {
    const size_t cmp = std::min(haylen, needlelen - p);
    if (memcmp(h, nd + p, cmp) == 0) return -static_cast<ptrdiff_t>(p);
  }
  for (size_t i = 0; i < haylen; ++i) {
    const size_t cmp = std::min(haylen - i, needlelen);
    if (h[i] == nd[0] && memcmp(h + i, nd, cmp) == 0) return static_cast<ptrdiff_t>(i);
  }
  return static_cast<ptrdiff_t>(haylen);
}

uint16_t adaptive_interval(uint32_t current, uint32_t elapsed, uint32_t minimum, uint32_t maximum,
                           uint32_t step) noexcept {
  const uint64_t M = maximum == 0 ? 1 : std::min<uint32_t>(maximum, 65535);
  const uint64_t m = std::min<uint64_t>(minimum, M);
  const uint64_t c = current < m ? m : std::min<uint64_t>(current, M);
  const uint64_t e = elapsed, s = step;
  if (e >= M) {
    const uint64_t d = (e - M) * s / M;
    return static_cast<uint16_t>(c - m < d ? m : c - d);
  }
  if (c == M) return static_cast<uint16_t>(M);
  const uint64_t gap = M - c;
  const uint64_t u = ((M - e) * s + gap - 1) / gap;  // at most 2^16 * 2^32: no overflow
  return static_cast<uint16_t>(u >= gap ? M : c + u);
}
