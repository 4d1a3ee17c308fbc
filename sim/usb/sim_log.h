// The simulator's machine-readable log: one JSON object per line, written
// whole with one write(2) so that tests may read it while the simulator runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Opens (truncates) the log file; no file means no log. Returns 0 or -errno.
[[nodiscard]] int sim_log_open(const char *path) noexcept;
void sim_log_close() noexcept;

// Writes {"t": milliseconds since the start, "ev": event, <members>}; members
// is printf-formatted JSON text such as "\"serial\":\"%s\"" (may be empty).
void sim_log(const char *event, const char *members, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// Lower-case hex of at most `max` octets.
std::string sim_hex(std::span<const uint8_t> data, size_t max = 4096);
