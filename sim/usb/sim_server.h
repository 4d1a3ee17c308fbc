// The simulator's loop: the listening socket and its clients (one per library
// context), the command lines on standard input, and timers.
#pragma once

#include <cstdint>
#include <span>

struct sim_client_t;

// Serves until "quit", SIGINT or SIGTERM, and, when it takes commands from
// standard input, until that input ends. Prints "ready" on standard output
// once the socket listens. Returns the exit status.
int sim_server_run(const char *socket_name, bool commands);

// Sends a transfer's completion; a client already gone is skipped.
void sim_server_complete(sim_client_t *c, uint32_t xfer, uint8_t status, uint32_t actual,
                         std::span<const uint8_t> data);
// Tells a client that a device left the bus.
void sim_server_gone(sim_client_t *c, uint32_t dev);

// Runs fn(arg) once after `ms` milliseconds. Returns the timer's id (> 0).
int sim_timer_add(int64_t ms, void (*fn)(void *), void *arg);
// The same in nanoseconds, for line timing finer than a millisecond; a
// precise one (a moment on the line) is kept to within a few microseconds.
int sim_timer_add_ns(int64_t ns, void (*fn)(void *), void *arg, bool precise);
void sim_timer_cancel(int id);
// Keeps the loop awake (polling, not sleeping) for the next `ns`
// nanoseconds, where the host's answer is due soon.
void sim_poll_for_ns(int64_t ns);
