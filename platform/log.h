// Log lines on standard output: "[LEVEL]function: text\r\n", one write per line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#ifndef LOG_LEVEL_DEFAULT
#define LOG_LEVEL_DEFAULT 2
#endif

// Levels: errors always print, warnings from 1, information from 2, debug from 3.
inline constexpr int LOG_LVL_WARN = 1;
inline constexpr int LOG_LVL_INFO = 2;
inline constexpr int LOG_LVL_DEBUG = 3;

// Writes tag, func, ": ", the formatted text and "\r\n" in one write(2) to
// standard output. tag may be empty (the untagged form of the file, clock and
// random helpers). Lines longer than the internal buffer are cut, keeping "\r\n".
void log_write(const char *tag, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void log_vwrite(const char *tag, const char *func, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// The text exactly as given (main's untagged lines carry their own "\r\n").
void log_raw(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Rate limit of every site
//
// Once the daemon runs, a peer must not be able to flood the log: each log
// site of whatever level (its own static log_site_t, made by the macros
// below) prints at most LOG_SITE_BURST lines per LOG_SITE_WINDOW_MS, and
// holds back the rest; the first line it prints in a later window is
// preceded by one line that counts what it held back:
//   [WARN]func: held back 9995 more lines like "port(%u) invalid magic"
// log_flush_held prints the counts of sites that stayed quiet since. Start-up
// lines are never held back (the limit is off until the start is done).
inline constexpr uint32_t LOG_SITE_BURST = 10;
inline constexpr uint32_t LOG_SITE_WINDOW_MS = 1000;

// One log site's window. Constant-initialised, so a function-local static
// costs no guard; its fields are read and written under the log's mutex.
struct log_site_t {
  uint32_t window_start = 0;  // ms of the limiter's clock
  uint32_t used = 0;          // lines printed in the window
  uint32_t held = 0;          // lines held back since the last count
  uint8_t started = 0;        // a window has begun
  uint8_t pending = 0;        // in the list of sites whose count is due
  const char *tag = nullptr;  // of the held lines, for their count
  const char *func = nullptr;
  const char *fmt = nullptr;
  log_site_t *next = nullptr;  // the list of sites whose count is due
};

// Switches the limit on (the daemon, once started) or off (the default);
// clock_ms replaces the coarse monotonic clock (tests), none restores it.
// Switching it off prints every count that is due.
void log_limit_set(bool on, uint32_t (*clock_ms)() noexcept = nullptr) noexcept;

// False when the site's line is held back (then counted). func and fmt are
// kept for the count: they must live as long as the process (__func__ and
// literals do).
bool log_site_pass(log_site_t *site, const char *tag, const char *func, const char *fmt) noexcept;

// Prints the count of every site whose window has ended with lines held back.
void log_flush_held() noexcept;

namespace log_detail {
extern std::atomic<bool> g_limit_on;
}  // namespace log_detail

// A site's line, unless the limit holds it back.
#define LOG_LIMITED_(tag, func, ...)                                                       \
  do {                                                                                     \
    static log_site_t log_site_;                                                           \
    if (!log_detail::g_limit_on.load(std::memory_order_relaxed) ||                         \
        log_site_pass(&log_site_, tag, func, LOG_FIRST_(__VA_ARGS__, 0)))                  \
      log_write(tag, func, __VA_ARGS__);                                                   \
  } while (0)
#define LOG_FIRST_(first, ...) first

// `lvl` is the reporting component's level (a constexpr int or, where a level
// must change at run time, a variable). The text carries no "\r\n".
// Every level is rate limited (above).
#define LOG_ERROR(lvl, ...) \
  do { (void)(lvl); LOG_LIMITED_("[ERROR]", __func__, __VA_ARGS__); } while (0)
#define LOG_WARN(lvl, ...) \
  do { if ((lvl) >= LOG_LVL_WARN) LOG_LIMITED_("[WARN]", __func__, __VA_ARGS__); } while (0)
#define LOG_INFO(lvl, ...) \
  do { if ((lvl) >= LOG_LVL_INFO) LOG_LIMITED_("[INFO]", __func__, __VA_ARGS__); } while (0)
#define LOG_DEBUG(lvl, ...) \
  do { if ((lvl) >= LOG_LVL_DEBUG) LOG_LIMITED_("[DEBUG]", __func__, __VA_ARGS__); } while (0)
// The same lines printed under the name `func` (a request handler's, for
// lines that a shared helper prints on its behalf).
#define LOG_ERROR_AS(lvl, func, ...) \
  do { (void)(lvl); LOG_LIMITED_("[ERROR]", func, __VA_ARGS__); } while (0)
#define LOG_WARN_AS(lvl, func, ...) \
  do { if ((lvl) >= LOG_LVL_WARN) LOG_LIMITED_("[WARN]", func, __VA_ARGS__); } while (0)
#define LOG_INFO_AS(lvl, func, ...) \
  do { if ((lvl) >= LOG_LVL_INFO) LOG_LIMITED_("[INFO]", func, __VA_ARGS__); } while (0)
#define LOG_DEBUG_AS(lvl, func, ...) \
  do { if ((lvl) >= LOG_LVL_DEBUG) LOG_LIMITED_("[DEBUG]", func, __VA_ARGS__); } while (0)
// Untagged: "function: text\r\n".
#define LOG_PLAIN(...) log_write("", __func__, __VA_ARGS__)
#define LOG_PLAIN_AS(func, ...) log_write("", func, __VA_ARGS__)
