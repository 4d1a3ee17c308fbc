// Script sandbox on the stock Lua 5.4 library: one interpreter state per
// script family (the conversion scripts, the free-client bus scripts), with a
// memory budget, a CPU quota, read-only globals and libraries, text-only
// loading and a reduced library set. User scripts are hostile input: nothing
// a script does may exhaust the daemon's memory, hang its thread, reach files
// or the system, or change what another script sees.
//
// How the stock library is made to behave (from outside, no line of it changed):
// - Memory: the state allocates through sandbox_alloc on the host's
//   sandbox_mem_t; a request beyond the limit is refused (Lua's memory error).
// - Read-only tables: sandbox_freeze_globals replaces every table reachable
//   from the globals by an empty proxy that reads through to it and refuses
//   stores with "write to read-only table". The replaced rawset, rawget,
//   rawlen, next, getmetatable and setmetatable see through proxies or refuse.
//   The shared string metatable is frozen the same way.
// - CPU: a count hook charges executed instructions against the call's quota;
//   the pattern matcher (string.find, match, gmatch, gsub are our own) charges
//   one count per 256 matcher steps, and the library loops that run no Lua
//   instruction (string.rep, table.insert, remove, move, sort, load readers,
//   refused allocations) charge as they go. "out of cpu quota" cannot be
//   caught for good: the hook then fires at every instruction.
// - xpcall runs its message handler after unwinding (the stock one runs it
//   where hooks may be off); setmetatable refuses a metatable with __gc
//   (finalizers run unhooked); load is text-only; the libraries are base,
//   table, string, math and utf8 without collectgarbage, dofile and loadfile;
//   print writes one bounded line.
//
// Threads: a state is used by one thread at a time (the hosts see to it).
// The Lua stack of a script needs room on the C stack: Lua bounds its C
// recursion to 200 levels, which the event loop and pool threads' explicit
// stacks hold (platform/el.h EL_THREAD_STACK_SIZE).
//
// Errors: Lua errors are C++ exceptions of the library's C++ build. Every
// entry into Lua goes through sandbox_cpcall (host work that allocates) or
// sandbox_pcall (running script code), so no error reaches a caller of these
// functions. Functions that Lua calls (the library replacements, a host's
// install function) may be left by an error at any Lua call and hold nothing
// across one without an RAII guard.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>

// The memory budget of one state, and the CPU-quota fields of the state that
// uses it (one state per record). A static record per host.
struct sandbox_mem_t {
  uint32_t used = 0;    // bytes currently allocated by the state
  uint32_t limit = 0;   // 524288 for the free-client state, 65536 for conversions
  uint32_t wanted = 0;  // the total the last refused request would have made; 0 after a system failure
  uint8_t unlimited = 0;  // while 1 no request is refused for the budget (host pushes)
  // Set by the sandbox; hosts leave them.
  uint8_t quota_on = 0;     // a sandbox_pcall runs
  uint8_t quota_spent = 0;  // the running call used its quota up
  uint8_t quota_mode = 0;   // 0 off; 1 step budget per matcher call; 2 one budget; 3 steps take counts
  int32_t quota_steps = 0;  // matcher step budget (reload value)
  int32_t quota_left = 0;   // matcher steps left before the quota action
  int64_t count_left = 0;   // counts left in the call's quota, as of the hook's last arming
  int32_t count_armed = 0;  // count the hook was last armed with
  uint32_t alloc_debt = 0;  // bytes allocated since the last count they were charged
  lua_State *L = nullptr;   // the state using the record
};

// Lifts the budget for the host's own pushes and references while it lives
// (restored also when a Lua error unwinds through it).
class sandbox_unlimited_t {
 public:
  explicit sandbox_unlimited_t(sandbox_mem_t *m) noexcept : m_(m), old_(m ? m->unlimited : 0) {
    if (m_) m_->unlimited = 1;
  }
  ~sandbox_unlimited_t() {
    if (m_) m_->unlimited = old_;
  }
  sandbox_unlimited_t(const sandbox_unlimited_t &) = delete;
  sandbox_unlimited_t &operator=(const sandbox_unlimited_t &) = delete;

 private:
  sandbox_mem_t *m_;
  uint8_t old_;
};

// Quota of the hosts' calls: matcher steps per count, and the mode.
inline constexpr int SANDBOX_QUOTA_MODE = 3;
inline constexpr int SANDBOX_QUOTA_STEPS = 256;
// print writes at most this many characters of its line.
inline constexpr size_t SANDBOX_PRINT_MAX = 256;

// The allocator given to lua_newstate, with the host's record as user data.
void *sandbox_alloc(void *budget, void *block, size_t old_size, size_t new_size) noexcept;

// Creates a sandboxed state on `mem` (its quota fields are reset): the
// reduced libraries with their replacements, then `install` (a C function
// called with no argument: what the host adds to the globals; may be null),
// then sandbox_freeze_globals, all under a protected call and the budget.
// Returns the state, or null with a short text in *error (when given):
// "not enough memory" or the error of the set-up. Close it with lua_close.
lua_State *sandbox_new(sandbox_mem_t *mem, lua_CFunction install, const char **error) noexcept;
// The budget record of a state made by sandbox_new.
[[nodiscard]] sandbox_mem_t *sandbox_mem(lua_State *L) noexcept;

// Runs fn(L) as a protected C function with `ud` as its only argument (a
// light userdata at index 1), without hook or quota: the way for host code to
// push values, take references or read results that may allocate. fn may call
// sandbox_pcall. LUA_OK, or an error status with the error value left on the
// stack ("not enough memory" for LUA_ERRMEM).
int sandbox_cpcall(lua_State *L, lua_CFunction fn, void *ud) noexcept;

// The hosts' call: the function and its `nargs` arguments are on the stack.
// Arms the quota (`count` instructions, matcher mode 3 with 256 steps), runs
// the function under sandbox_msgh, disarms the quota. With `mem` (calls after
// which the host pushed with the budget unlimited), a state left above its
// limit is collected and, still above, the call fails as out of memory (its
// results dropped; the total it stayed at is recorded in wanted). A call that used its quota up fails with "out of cpu
// quota" even when the script caught the error and returned. Returns the
// lua_pcall status with `nres` results or the error text (with its
// traceback) on the stack; LUA_ERRMEM leaves "not enough memory". Called inside a running sandbox_pcall (a host function called by a
// script) it keeps the quota of the outer call.
int sandbox_pcall(lua_State *L, int nargs, int nres, int count, sandbox_mem_t *mem) noexcept;

// The count hook: charges the instructions run since its arming; when the
// quota is used up it re-arms itself for every instruction and raises "out
// of cpu quota" (prefixed "source:line: " when a line is known).
void sandbox_quota_hook(lua_State *L, lua_Debug *ar);
// Quota of the pattern matcher: mode (0..3, else 0) and steps; modes 2 and 3
// also load the steps left.
void sandbox_setcpuquota(lua_State *L, int mode, int steps) noexcept;
// Takes n counts from the running call's quota (for host library functions
// that loop without running Lua code); raises "out of cpu quota" when it is
// used up. Does nothing outside sandbox_pcall.
void sandbox_charge(lua_State *L, int64_t n);

// Gives the function at the stack top a private environment: its _ENV upvalue
// becomes a new empty table whose metatable's __index is the (frozen) global
// table, so its global reads fall through and its assignments stay its own.
// Returns the upvalue's name, or null when the function has none (nothing
// changed). Allocates: call it inside sandbox_cpcall.
const char *sandbox_private_env(lua_State *L);
// Freezes the global table and every table reachable from it through values
// (keys and metatables are not followed), and the string metatable: each is
// replaced where it is stored by its read-only proxy, and the registry's
// globals point at the proxy of the global table. Tables made later are not
// frozen. Allocates: sandbox_new calls it inside its protected set-up.
void sandbox_freeze_globals(lua_State *L);
// True when the value at `index` is a frozen table (a read-only proxy).
[[nodiscard]] bool sandbox_isreadonly(lua_State *L, int index) noexcept;

// Message handler of the hosts' calls: replaces the error value by a
// traceback of the state from level 1, starting with the message when the
// value is a string or a number. Runs no script code. Returns 1.
int sandbox_msgh(lua_State *L);
