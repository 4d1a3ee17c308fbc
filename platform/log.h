// Log lines on standard output: "[LEVEL]function: text\r\n", one write per line.
#pragma once

#include <cstdarg>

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

// `lvl` is the reporting component's level (a constexpr int or, where a level
// must change at run time, a variable). The text carries no "\r\n".
#define LOG_ERROR(lvl, ...) \
  do { (void)(lvl); log_write("[ERROR]", __func__, __VA_ARGS__); } while (0)
#define LOG_WARN(lvl, ...) \
  do { if ((lvl) >= LOG_LVL_WARN) log_write("[WARN]", __func__, __VA_ARGS__); } while (0)
#define LOG_INFO(lvl, ...) \
  do { if ((lvl) >= LOG_LVL_INFO) log_write("[INFO]", __func__, __VA_ARGS__); } while (0)
#define LOG_DEBUG(lvl, ...) \
  do { if ((lvl) >= LOG_LVL_DEBUG) log_write("[DEBUG]", __func__, __VA_ARGS__); } while (0)
// The same lines printed under the name `func` (a request handler's, for
// lines that a shared helper prints on its behalf).
#define LOG_ERROR_AS(lvl, func, ...) \
  do { (void)(lvl); log_write("[ERROR]", func, __VA_ARGS__); } while (0)
#define LOG_WARN_AS(lvl, func, ...) \
  do { if ((lvl) >= LOG_LVL_WARN) log_write("[WARN]", func, __VA_ARGS__); } while (0)
#define LOG_INFO_AS(lvl, func, ...) \
  do { if ((lvl) >= LOG_LVL_INFO) log_write("[INFO]", func, __VA_ARGS__); } while (0)
#define LOG_DEBUG_AS(lvl, func, ...) \
  do { if ((lvl) >= LOG_LVL_DEBUG) log_write("[DEBUG]", func, __VA_ARGS__); } while (0)
// Untagged: "function: text\r\n".
#define LOG_PLAIN(...) log_write("", __func__, __VA_ARGS__)
