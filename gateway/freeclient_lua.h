// Free client, between its runtime and its script library (Lua builds
// only): the shared script state, its budget, the bus whose call runs, and
// the library's constants.
#pragma once

#include "gateway/freeclient_internal.h"
#include "gateway/lua_sandbox.h"

// The state of all bus scripts (NULL before fc_lua_init) and its budget.
lua_State *fc_script_state() noexcept;
sandbox_mem_t *fc_script_budget() noexcept;
// The budget changed outside a script call (host pushes at start).
void fc_script_budget_changed() noexcept;
// The bus whose script code runs now (the worker's own; NULL between calls,
// and while a chunk loads).
fc_bus_rt_t *fc_current_bus() noexcept;
// Completes the running bus's exchange at once (it never reached the
// connection): the runner calls its callback next with `result`.
void fc_bus_queue_self(fc_bus_rt_t *bus, int result) noexcept;
// Completes the running bus's exchange with a failed connect after ms,
// without connecting (the reconnect interval is not over).
void fc_bus_backoff(fc_bus_rt_t *bus, uint64_t ms) noexcept;
// Sets the library's integer constants into the table at idx.
void fc_lib_constants(lua_State *L, int idx);
