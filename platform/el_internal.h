// Shared by the loop and the timer wheel of a loop: calling a record that was
// taken out of its list, and cancelling or waiting for such a call.
#pragma once

#include "platform/el.h"

// Under the loop mutex: marks `rec` in flight. On a loop whose callbacks run
// under the process-wide lock (`wrap`), the mutex is released while the lock
// is taken; *g receives global_lock's result. False when the call was
// cancelled meanwhile (the lock is then released again); true when the
// handler may run: the caller releases the mutex, calls, then el_call_end.
[[nodiscard]] bool el_call_begin_nolock(el_t *loop, el_inflight_t *f, const void *rec, bool wrap,
                                        int *g) noexcept;
// Without the loop mutex: releases the process-wide lock when *begin took
// it, retakes the mutex and clears the in-flight record (waking waiters).
void el_call_end(el_t *loop, el_inflight_t *f, int g) noexcept;

// Under the loop mutex: takes `rec` out of flight. 1 when its call was still
// pending (it is cancelled), 0 when none was in flight or it ran. A running
// call is waited for unless `on_dispatcher` (the caller is the thread that
// runs it); while waiting on a loop whose callbacks need the process-wide
// lock, a holder of that lock releases it and *dropped is set: the caller
// retakes it with global_lock() after releasing the mutex.
[[nodiscard]] int el_inflight_cancel_nolock(el_t *loop, el_inflight_t *f, const void *rec,
                                            bool on_dispatcher, bool *dropped) noexcept;

// Under the loop mutex: the calling thread runs the loop's current pass.
[[nodiscard]] bool el_on_dispatcher_nolock(const el_t *loop) noexcept;

// For the loop and pool threads: names the calling thread, enables
// asynchronous cancellation and detaches it. False (with the failure
// printed) when a step fails: the thread then ends.
[[nodiscard]] bool el_thread_prepare(const char *name) noexcept;
