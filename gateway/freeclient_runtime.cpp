// Free-client script runtime: the bus scripts and the one script state they
// share, the start task that calls every bus's startup, the run queue of
// buses whose timer expired or whose exchange finished, the bus runner on the
// thread pool, the step after every script call, and the scripts' report.
//
// Threads and locks: script code runs on one pool worker at a time (the
// `active` flag below is the only licence to run it); the completion
// handlers run on the default loop with the process-wide lock held and only
// queue the bus under the runtime mutex. Order: the process-wide lock, then
// the runtime mutex; no Lua call, and so no Lua error, while either is held
// by this file. A build without Lua keeps the script records (so the map and
// its tests work) but loads no script.
//
// Linger: a worker wake-up costs tens of microseconds, about what a fast
// server's whole exchange takes. So when the queue empties while the bus just
// run waits on its exchange, the runner keeps the licence and polls (without
// the mutex) for a bounded time; a completion then only links its bus and
// raises `kick`. Only with more than one CPU (on one, polling would starve
// the loop that delivers the completion) and only while the bus's last
// completion came within the bound.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "datalink/reqrsp.h"
#include "gateway/freeclient_internal.h"
#include "gateway/gateway_log.h"
#include "platform/global_lock.h"
#include "platform/json.h"
#include "platform/raii.h"
#include "platform/static_record.h"
#include "platform/tcpconn.h"
#include "platform/tp.h"
#include "platform/tw.h"
#include "platform/util.h"

#if ROUTERD_HAVE_LUA
#include "gateway/freeclient_lua.h"
#endif

namespace {

// Longest error text kept for a stopped bus (the rest is cut).
constexpr size_t k_error_max = 1024;

// The runner's longest linger for the next completion.
[[maybe_unused]] constexpr uint64_t k_linger_ns = 200000;
// No gap observed yet: a bus starts without lingering.
constexpr uint64_t k_gap_unknown = UINT64_MAX;

// CPUs the daemon may run on (a pinned daemon on a big host has one).
[[maybe_unused]] int _cpus() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// Tells the CPU that this is a spin (frees the sibling hyper-thread).
[[maybe_unused]] inline void _cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

struct fc_runtime_t {
  list_link_t scripts;  // fc_script_t::link, load order
  list_link_t runq;     // fc_bus_rt_t::run, first queued first
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // active or current was cleared
  fc_bus_rt_t *current = nullptr;  // the bus whose script code runs
  uint8_t running = 0;
  uint8_t active = 0;  // the task is queued or runs script code
  uint8_t lingering = 0;  // the licence holder polls for the next completion
  el_task_t task;
  // Linger (mutex held, but kick, which the poll reads without it).
  std::atomic<bool> kick{false};  // a bus was queued, or stop
  int cpus = 0;                   // CPUs the daemon may run on, read at the start
  int cpus_override = 0;          // tests
  uint64_t (*clock)() noexcept = fine_mono_nanosecond;
  const fc_bus_rt_t *idle_bus = nullptr;  // the bus whose exchange the runner left waiting
  uint64_t idle_at = 0;                   // when it did
  uint64_t gap = k_gap_unknown;           // from then to that bus's completion, last seen
#if ROUTERD_HAVE_LUA
  lua_State *L = nullptr;
  sandbox_mem_t mem;
  fc_lib_opener_t opener = nullptr;
  // Static (there is one runtime): zero at start, it takes no room in the
  // program file, as the rest of the record with its self-linked lists does.
  static inline char load_error[k_error_max]{};
  std::atomic<uint32_t> used_seen{0}, limit_seen{FC_SCRIPT_BUDGET};
#endif
};
constinit static_record_t<fc_runtime_t> g_rt_record;
constexpr fc_runtime_t &g_rt = g_rt_record.value;

void _script_free(fc_script_t *s) noexcept;

[[maybe_unused]] char *_copy_text(const char *s, size_t n) noexcept {
  if (n > k_error_max) n = k_error_max;
  auto *c = static_cast<char *>(malloc(n + 1));
  if (!c) return nullptr;
  memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

// Queues the bus for the runner (runtime mutex held); dispatches the task
// unless a worker already has it.
void _queue(fc_bus_rt_t *bus) noexcept {
  if (bus == g_rt.idle_bus) {
    g_rt.gap = g_rt.clock() - g_rt.idle_at;
    g_rt.idle_bus = nullptr;
  }
  if (!list_linked(&bus->run)) list_push_tail(&g_rt.runq, &bus->run);
  if (g_rt.lingering) {
    g_rt.kick.store(true, std::memory_order_release);
  } else if (!g_rt.active) {
    g_rt.active = 1;
    (void)tp_dispatch_task(tp_default(), &g_rt.task);
  }
}

// A bus takes completions while the runtime runs and the bus has not stopped.
bool _takes(const fc_bus_rt_t *bus) noexcept { return g_rt.running && bus->table != FC_NOREF; }

void fc_timer_cb(tw_timer_t *timer) noexcept {
  global_lock_assert_held();
  fc_bus_rt_t *bus = container_of(timer, &fc_bus_rt_t::timer);
  mutex_guard g(&g_rt.mutex);
  if (_takes(bus)) _queue(bus);
}

void fc_tcp_cb(void *arg, int result) noexcept {
  global_lock_assert_held();
  auto *bus = static_cast<fc_bus_rt_t *>(arg);
  const uint32_t got = tcpconn_get_rx_done(bus->tcp);
  // An attempt fails when its connection ends its first exchange refused,
  // closed or broken, or timed out with not a byte moved (the connect did not
  // complete): the next attempt waits out the reconnect interval. A server
  // that took the request and is merely slow to answer is no failed attempt.
  const bool moved = tcpconn_get_tx_done(bus->tcp) != 0 || got != 0;
  if (result == TCPCONN_DONE) bus->link = fc_link_t::ok;
  else if (bus->link == fc_link_t::trying && (result != TCPCONN_TIMEOUT || !moved)) bus->link = fc_link_t::failed;
  // Closed, broken or never connected: the socket can carry nothing more,
  // so the next exchange connects anew (a time-out has closed it already).
  if (result != TCPCONN_DONE && result != TCPCONN_TIMEOUT) tcpconn_reset(bus->tcp);
  mutex_guard g(&g_rt.mutex);
  if (!_takes(bus)) return;
  bus->result = result;
  bus->rx_len = static_cast<uint16_t>(got);
  _queue(bus);
}

// The reconnect wait of a queued exchange is over: it fails as its connect would.
[[maybe_unused]] void fc_backoff_cb(tw_timer_t *timer) noexcept {
  global_lock_assert_held();
  fc_bus_rt_t *bus = container_of(timer, &fc_bus_rt_t::backoff);
  mutex_guard g(&g_rt.mutex);
  bus->backing_off = 0;
  bus->result = TCPCONN_CONNECT_ERROR;
  bus->rx_len = 0;
  if (_takes(bus)) _queue(bus);
}

void fc_rs485_cb(void *user, int result, const uint8_t *data, int len) noexcept {
  global_lock_assert_held();
  auto *bus = static_cast<fc_bus_rt_t *>(user);
  uint8_t *copy = nullptr;
  if (len > 0 && data) {
    copy = static_cast<uint8_t *>(malloc(static_cast<size_t>(len)));
    // Without room for the reply the script still hears of the exchange.
    if (!copy) result = REQRSP_OTHER;
    else memcpy(copy, data, static_cast<size_t>(len));
  }
  mutex_guard g(&g_rt.mutex);
  if (!_takes(bus)) {
    free(copy);
    return;
  }
  free(bus->rx_buf);
  bus->rx_buf = copy;
  bus->rx_len = copy ? static_cast<uint16_t>(len) : 0;
  bus->result = result;
  _queue(bus);
}

}  // namespace

// ---- script records ----------------------------------------------------------------

fc_script_t *fc_script_register(const char *name, int64_t type) noexcept {
  auto *s = new (std::nothrow) fc_script_t{};
  const size_t n = strlen(name) + 1;
  char *copy = s ? static_cast<char *>(malloc(n)) : nullptr;
  if (!copy) {
    delete s;
    return nullptr;
  }
  memcpy(copy, name, n);
  s->name = copy;
  s->type = type;
  list_push_tail(&g_rt.scripts, &s->link);
  return s;
}

fc_script_t *fc_script_find(const char *name) noexcept {
  if (!name) return nullptr;
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts))
    if (strcmp(s->name, name) == 0) return s;
  return nullptr;
}

int64_t fc_script_type(const fc_script_t *script) noexcept { return script ? script->type : 0; }

void fc_bus_attach(fc_script_t *script, fc_bus_rt_t *bus) noexcept {
  if (!script || !bus || list_linked(&bus->script_link)) return;
  list_push_tail(&script->buses, &bus->script_link);
  bus->timer.handler = fc_timer_cb;
  if (bus->tcp) tcpconn_setcb(bus->tcp, fc_tcp_cb, bus);
  if (bus->task) reqrsp_task_set_callback(bus->task, fc_rs485_cb, bus);
}

bool fc_script_state_ready() noexcept {
#if ROUTERD_HAVE_LUA
  return g_rt.L != nullptr;
#else
  return false;
#endif
}

void fc_script_mib(json_item_t *reply) noexcept {
  global_lock_assert_held();
  json_item_t *result = json_create_object();
  json_item_t *scripts = json_create_object();
  if (!result || !scripts || !json_add_number(result, "total_mem", fc_script_mem_limit()) ||
      !json_add_number(result, "used_mem", fc_script_mem_used()) ||
      !json_add_item_to_object(result, "scripts", scripts)) {
    json_delete(scripts);
    json_delete(result);
    return;
  }
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts)) {
    json_item_t *buses = json_create_object();
    if (!buses || !json_add_item_to_object(scripts, s->name, buses)) {
      json_delete(buses);
      continue;
    }
    for (fc_bus_rt_t *b : list_range<&fc_bus_rt_t::script_link>(&s->buses)) {
      json_item_t *bus = json_create_object();
      if (!bus || !json_add_item_to_object(buses, b->name->name, bus)) {
        json_delete(bus);
        continue;
      }
      if (b->error) (void)json_add_or_free(bus, "error", json_create_string(b->error));
    }
  }
  (void)json_add_or_free(reply, "result", result);
}

void fc_bus_timer_rearm(fc_bus_rt_t *bus) noexcept {
  const uint32_t early = bus->early_due.load(std::memory_order_relaxed);
  const uint32_t late = bus->late_due.load(std::memory_order_relaxed);
  tw_t *wheel = tw_default();
  const uint32_t now = tw_get_tick(wheel);
  if (!tw_tick_before(early, late) || !tw_tick_before(now, bus->timer.expire) || bus->timer.expire == early) return;
  if (tw_timer_unregister(wheel, &bus->timer) != 1) return;
  const uint64_t ms = tw_tick_before(now, early) ? static_cast<uint64_t>(early - now) * TW_TICK_MS : 0;
  (void)tw_timer_register(wheel, &bus->timer, ms, fc_timer_cb);
}

#if !ROUTERD_HAVE_LUA

// ---- without scripts ------------------------------------------------------------

namespace {
void _script_free(fc_script_t *s) noexcept {
  list_remove(&s->link);
  free(s->name);
  delete s;
}
}  // namespace

int fc_lua_init(fc_lib_opener_t) noexcept { return -1; }
const char *fc_script_add(const char *name, const char *text, void *) noexcept {
  return !name || !text ? "null argument" : "routerd is built without scripts";
}
int fc_push_bus_table(const fc_bus_t *) noexcept { return FC_TABLE_NONE; }
int fc_schedule_start() noexcept { return 0; }
void fc_runtime_stop() noexcept {}
void fc_runtime_wait_idle() noexcept {}
void fc_runtime_linger_seam(int, uint64_t (*)() noexcept) noexcept {}
bool fc_runtime_lingering() noexcept { return false; }
void fc_bus_detach(fc_bus_rt_t *bus) noexcept {
  if (list_linked(&bus->script_link)) list_remove(&bus->script_link);
  bus->table = FC_NOREF;
  bus->callback = FC_NOREF;
}
void fc_script_unload(bool unused_only) noexcept {
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts))
    if (!unused_only || list_empty(&s->buses)) _script_free(s);
}
uint32_t fc_script_mem_limit() noexcept { return FC_SCRIPT_BUDGET; }
uint32_t fc_script_mem_used() noexcept { return 0; }
int luaopen_orvel(lua_State *) { return 0; }

#else

// ---- the script state --------------------------------------------------------------

namespace {

constexpr int k_quota_load = 300000;
constexpr int k_quota_startup = 600000;
constexpr int k_quota_call = 300000;

// Unreferences (no allocation, no error).
void _unref(int *ref) noexcept {
  if (*ref != FC_NOREF && *ref != FC_TABLE_NONE && g_rt.L) luaL_unref(g_rt.L, LUA_REGISTRYINDEX, *ref);
  *ref = FC_NOREF;
}

// The bus's exchange, timer and reconnect wait ended and its receive buffer
// freed (process-wide lock held).
void _bus_halt(fc_bus_rt_t *b) noexcept {
  (void)tw_timer_unregister(tw_default(), &b->timer);
  (void)tw_timer_unregister(tw_default(), &b->backoff);
  if (b->tcp) tcpconn_reset(b->tcp);
  if (b->task) (void)reqrsp_task_cancel(b->task);
  b->busy = 0;
  free(b->rx_buf);
  b->rx_buf = nullptr;
}

void _script_free(fc_script_t *s) noexcept {
  list_remove(&s->link);
  _unref(&s->startup);
  free(s->name);
  delete s;
}

// The host's globals: the library as `orvel`, with its constants.
int _install(lua_State *L) {
  luaL_requiref(L, "orvel", g_rt.opener, 1);
  fc_lib_constants(L, -1);
  lua_pop(L, 1);
  return 0;
}

// ---- loading ----

struct fc_load_t {
  const char *name;
  const char *text;
  const char *error = nullptr;  // a fixed text, or the copy in g_rt.load_error
  int startup = FC_NOREF;
  int64_t type = 0;
};

// The interpreter's message as the load's error (kept until the next load).
const char *_load_error(lua_State *L, int status) noexcept {
  if (status == LUA_ERRMEM) return "not enough memory";
  const char *t = lua_tostring(L, -1);
  if (!t) return "error object is not a string";
  snprintf(g_rt.load_error, sizeof g_rt.load_error, "%s", t);
  return g_rt.load_error;
}

int _load(lua_State *L) {
  auto *ld = static_cast<fc_load_t *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_pushfstring(L, "@%s", ld->name);
  const char *chunk = lua_tostring(L, 1);
  int r = luaL_loadbufferx(L, ld->text, strlen(ld->text), chunk, "t");
  if (r != LUA_OK) {
    ld->error = _load_error(L, r);
    return 0;
  }
  g_rt.mem.unlimited = 1;
  (void)sandbox_private_env(L);
  g_rt.mem.unlimited = 0;
  r = sandbox_pcall(L, 0, 2, k_quota_load, &g_rt.mem);
  if (r != LUA_OK) {
    ld->error = _load_error(L, r);
    return 0;
  }
  if (!lua_isfunction(L, -1)) {
    ld->error = "no startup function return";
    return 0;
  }
  if (!lua_isinteger(L, -2)) {
    ld->error = "no script type return";
    return 0;
  }
  ld->type = lua_tointeger(L, -2);
  g_rt.mem.unlimited = 1;
  ld->startup = luaL_ref(L, LUA_REGISTRYINDEX);
  g_rt.mem.unlimited = 0;
  return 0;
}

// ---- calls ----

enum class fc_call_t : uint8_t { startup, callback };

struct fc_call_ctx_t {
  fc_bus_rt_t *bus;
  int function;  // startup: the script's reference
  fc_call_t kind;
  int status = LUA_OK;
  char *error = nullptr;  // the call's error text (copy)
};

// Pushes the call's function and arguments and runs it (inside sandbox_cpcall).
int _call(lua_State *L) {
  auto *c = static_cast<fc_call_ctx_t *>(lua_touserdata(L, 1));
  fc_bus_rt_t *bus = c->bus;
  lua_settop(L, 0);
  sandbox_mem_t *check = nullptr;
  int nargs = 1;
  if (c->kind == fc_call_t::startup) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, c->function);
    lua_rawgeti(L, LUA_REGISTRYINDEX, bus->table);
  } else {
    lua_rawgeti(L, LUA_REGISTRYINDEX, bus->callback);
    luaL_unref(L, LUA_REGISTRYINDEX, bus->callback);
    bus->callback = FC_NOREF;
    lua_rawgeti(L, LUA_REGISTRYINDEX, bus->table);
    if (bus->busy) {
      bus->busy = 0;
      if (bus->send_ref != FC_NOREF) {
        luaL_unref(L, LUA_REGISTRYINDEX, bus->send_ref);
        bus->send_ref = FC_NOREF;
      }
      lua_pushinteger(L, bus->result);
      g_rt.mem.unlimited = 1;
      lua_pushlstring(L, bus->rx_buf ? reinterpret_cast<const char *>(bus->rx_buf) : "",
                      bus->rx_buf ? bus->rx_len : 0);
      g_rt.mem.unlimited = 0;
      free(bus->rx_buf);
      bus->rx_buf = nullptr;
      bus->rx_len = 0;
      nargs = 3;
      check = &g_rt.mem;
    }
  }
  c->status = sandbox_pcall(L, nargs, 0, c->kind == fc_call_t::startup ? k_quota_startup : k_quota_call, check);
  if (c->status != LUA_OK) {
    size_t n = 0;
    const char *t = c->status == LUA_ERRMEM ? "not enough memory" : lua_tolstring(L, -1, &n);
    if (!t) t = "error object is not a string";
    c->error = _copy_text(t, c->status == LUA_ERRMEM || n == 0 ? strlen(t) : n);
  }
  return 0;
}

// Logs the text with which the bus stops.
void _log_stop(const fc_bus_rt_t *bus, const char *text) noexcept {
  const char *name = bus->script ? bus->script->name : "";
  if (strchr(text, '\n')) log_raw("%s\r\n", text);
  else log_raw("%s: %s\r\n", name, text);
}

// What the management report shows of the budget, published by the worker
// after each call (the budget itself is the worker's).
void _publish_budget() noexcept {
  g_rt.used_seen.store(g_rt.mem.used, std::memory_order_relaxed);
  g_rt.limit_seen.store(g_rt.mem.limit, std::memory_order_relaxed);
}

// After a script call of the bus (on the worker running it): stop the bus
// on an error or a missing continuation, apply what the call queued, arm
// the timer. Takes the process-wide lock before the runtime mutex.
void fc_bus_after_run(fc_bus_rt_t *bus, int status, char *error) noexcept {
  const bool stop = status != LUA_OK || bus->callback == FC_NOREF;
  int table = FC_NOREF, callback = FC_NOREF, send = FC_NOREF;
  if (stop) {
    if (status == LUA_OK) {
      free(error);
      error = _copy_text("neither timer nor communication task queued", 43);
    } else if (status == LUA_ERRMEM) {
      free(error);
      error = _copy_text("not enough memory", 17);
    }
    if (!error) error = _copy_text("not enough memory", 17);
    if (error) _log_stop(bus, error);
  }
  _publish_budget();
  // The objects (and a stopping bus's transport) need the process-wide
  // lock; a call that only left its next exchange or timer does not.
  const bool objects = stop || !list_empty(&bus->onlines) || !list_empty(&bus->updates);
  {
    global_lock_scope lock(objects);
    if (stop) {
      {
        mutex_guard g(&g_rt.mutex);
        table = bus->table;
        callback = bus->callback;
        send = bus->send_ref;
        bus->table = FC_NOREF;
        bus->callback = FC_NOREF;
        bus->send_ref = FC_NOREF;
        bus->backing_off = 0;
        if (list_linked(&bus->run)) list_remove(&bus->run);
      }
      // The report reads the text under the process-wide lock.
      free(bus->error);
      bus->error = error;
      error = nullptr;
      _bus_halt(bus);
      for (uint32_t i = 0; i < bus->device_count; ++i) fc_device_want_online(bus->devices[i], false);
    }
    if (objects) fc_bus_apply_pending(bus, bus->script ? bus->script->name : "");
    if (!stop && !bus->busy) {
      // The pending-write test reads the hooks' list: under the lock.
      global_lock_scope timer_lock;
      tw_t *wheel = tw_default();
      const uint32_t now = tw_get_tick(wheel);
      const uint32_t early = bus->early_due.load(std::memory_order_relaxed);
      const uint32_t late = bus->late_due.load(std::memory_order_relaxed);
      const uint32_t due = early != late && !list_empty(&bus->writes) ? early : late;
      const uint64_t ms = tw_tick_before(now, due) ? static_cast<uint64_t>(due - now) * TW_TICK_MS : 0;
      (void)tw_timer_register(wheel, &bus->timer, ms, fc_timer_cb);
    }
  }
  free(error);
  _unref(&table);
  _unref(&callback);
  _unref(&send);
}

// Runs the bus's pending call; the runtime mutex is not held.
void _run_one(fc_bus_rt_t *bus, fc_call_t kind, int function) noexcept {
  fc_call_ctx_t c{bus, function, kind};
  const int r = sandbox_cpcall(g_rt.L, _call, &c);
  if (r != LUA_OK && c.status == LUA_OK) {
    // Pushing the arguments failed.
    c.status = r;
    free(c.error);
    c.error = nullptr;
  }
  fc_bus_after_run(bus, c.status, c.error);
}

// The queue has emptied after a call of bus (mutex held): notes the moment
// when the bus waits on an exchange, and polls for the next completion while
// that can pay. Returns with the mutex held.
void _linger(const fc_bus_rt_t *bus) noexcept {
  // A bus waiting out its reconnect interval has no completion to poll for.
  if (g_rt.cpus < 2 || !bus || !bus->busy || bus->table == FC_NOREF || bus->backing_off) return;
  const uint64_t start = g_rt.clock();
  g_rt.idle_bus = bus;
  g_rt.idle_at = start;
  if (g_rt.gap > k_linger_ns || !g_rt.running) return;
  g_rt.lingering = 1;
  g_rt.kick.store(false, std::memory_order_relaxed);
  pthread_cond_broadcast(&g_rt.idle);  // nothing runs or waits
  pthread_mutex_unlock(&g_rt.mutex);
  while (!g_rt.kick.load(std::memory_order_acquire) && g_rt.clock() - start < k_linger_ns) _cpu_relax();
  pthread_mutex_lock(&g_rt.mutex);
  g_rt.lingering = 0;
}

// Serves the run queue until it is empty or the runtime stops (entered with
// the mutex held, left with it held and the licence given back); last: the
// bus whose call ran last.
void _drain(const fc_bus_rt_t *last = nullptr) noexcept {
  for (;;) {
    while (g_rt.running && !list_empty(&g_rt.runq)) {
      fc_bus_rt_t *bus = container_of(list_pop_head(&g_rt.runq), &fc_bus_rt_t::run);
      if (bus->table == FC_NOREF) continue;
      g_rt.current = bus;
      pthread_mutex_unlock(&g_rt.mutex);
      _run_one(bus, fc_call_t::callback, FC_NOREF);
      pthread_mutex_lock(&g_rt.mutex);
      g_rt.current = nullptr;
      last = bus;
      pthread_cond_broadcast(&g_rt.idle);
    }
    if (!g_rt.running || !last) break;
    _linger(last);
    last = nullptr;
    if (list_empty(&g_rt.runq)) break;
  }
  g_rt.active = 0;
  pthread_cond_broadcast(&g_rt.idle);
}

void fc_bus_run(el_task_t *) noexcept {
  pthread_mutex_lock(&g_rt.mutex);
  _drain();
  pthread_mutex_unlock(&g_rt.mutex);
}

void fc_start_task(el_task_t *) noexcept {
  pthread_mutex_lock(&g_rt.mutex);
  g_rt.task.handler = fc_bus_run;
  const fc_bus_rt_t *last = nullptr;
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts)) {
    for (fc_bus_rt_t *bus : list_range<&fc_bus_rt_t::script_link>(&s->buses)) {
      // A stop does not wait for the remaining startups.
      if (!g_rt.running) break;
      if (bus->table == FC_NOREF) continue;
      g_rt.current = bus;
      pthread_mutex_unlock(&g_rt.mutex);
      _run_one(bus, fc_call_t::startup, s->startup);
      pthread_mutex_lock(&g_rt.mutex);
      g_rt.current = nullptr;
      last = bus;
      pthread_cond_broadcast(&g_rt.idle);
    }
    pthread_mutex_unlock(&g_rt.mutex);
    _unref(&s->startup);
    pthread_mutex_lock(&g_rt.mutex);
    if (!g_rt.running) break;
  }
  // Still holding the licence: serve what queued meanwhile, here.
  _drain(last);
  pthread_mutex_unlock(&g_rt.mutex);
}

}  // namespace

lua_State *fc_script_state() noexcept { return g_rt.L; }
sandbox_mem_t *fc_script_budget() noexcept { return &g_rt.mem; }
void fc_script_budget_changed() noexcept { _publish_budget(); }
fc_bus_rt_t *fc_current_bus() noexcept { return g_rt.current; }

void fc_bus_backoff(fc_bus_rt_t *bus, uint64_t ms) noexcept {
  {
    mutex_guard g(&g_rt.mutex);
    bus->backing_off = 1;
  }
  (void)tw_timer_register(tw_default(), &bus->backoff, ms, fc_backoff_cb);
}

void fc_bus_queue_self(fc_bus_rt_t *bus, int result) noexcept {
  mutex_guard g(&g_rt.mutex);
  bus->result = result;
  bus->rx_len = 0;
  if (_takes(bus)) _queue(bus);
}

int fc_lua_init(fc_lib_opener_t opener) noexcept {
  if (g_rt.L) return 0;
  g_rt.mem = sandbox_mem_t{};
  g_rt.mem.limit = FC_SCRIPT_BUDGET;
  g_rt.opener = opener;
  g_rt.L = sandbox_new(&g_rt.mem, _install, nullptr);
  return g_rt.L ? 0 : -1;
}

const char *fc_script_add(const char *name, const char *text, void *) noexcept {
  if (!name || !text) return "null argument";
  if (!*name) return "name is empty";
  if (fc_script_find(name)) return "duplicated name";
  if (!g_rt.L) return "invalid state";
  fc_load_t ld{name, text};
  const int r = sandbox_cpcall(g_rt.L, _load, &ld);
  if (r != LUA_OK) return _load_error(g_rt.L, r);
  if (ld.error) return ld.error;
  fc_script_t *s = fc_script_register(name, ld.type);
  if (!s) {
    _unref(&ld.startup);
    return "not enough memory";
  }
  s->startup = ld.startup;
  _publish_budget();
  return nullptr;
}

void fc_script_unload(bool unused_only) noexcept {
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts))
    if (!unused_only || list_empty(&s->buses)) _script_free(s);
  if (list_empty(&g_rt.scripts) && g_rt.L) {
    lua_close(g_rt.L);
    g_rt.L = nullptr;
    g_rt.mem = sandbox_mem_t{};
    g_rt.mem.limit = FC_SCRIPT_BUDGET;
  }
  _publish_budget();
}

void fc_bus_detach(fc_bus_rt_t *bus) noexcept {
  if (list_linked(&bus->script_link)) list_remove(&bus->script_link);
  _unref(&bus->table);
  _unref(&bus->callback);
  _unref(&bus->send_ref);
}

int fc_schedule_start() noexcept {
  mutex_guard g(&g_rt.mutex);
  if (g_rt.running || !g_rt.L) return 0;
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts)) {
    if (s->startup == FC_NOREF) return -1;
    for (fc_bus_rt_t *b : list_range<&fc_bus_rt_t::script_link>(&s->buses))
      if (b->table == FC_NOREF || b->table == FC_TABLE_NONE) return -1;
  }
  g_rt.running = 1;
  g_rt.active = 1;
  g_rt.cpus = g_rt.cpus_override ? g_rt.cpus_override : _cpus();
  g_rt.idle_bus = nullptr;
  g_rt.gap = k_gap_unknown;
  g_rt.task.handler = fc_start_task;
  (void)tp_dispatch_task(tp_default(), &g_rt.task);
  return 0;
}

void fc_runtime_stop() noexcept {
  const bool held = global_lock_held();
  if (held) global_unlock();
  {
    mutex_guard g(&g_rt.mutex);
    g_rt.running = 0;
    g_rt.kick.store(true, std::memory_order_release);  // ends a linger at once
    if (tp_undispatch_task(tp_default(), &g_rt.task) == 1) g_rt.active = 0;
    // Until the worker has given back the licence: it may still be between
    // calls, touching the state.
    while (g_rt.active) pthread_cond_wait(&g_rt.idle, &g_rt.mutex);
    while (!list_empty(&g_rt.runq)) list_remove(list_first(&g_rt.runq));
  }
  if (held) (void)global_lock();
  for (fc_script_t *s : list_range<&fc_script_t::link>(&g_rt.scripts))
    for (fc_bus_rt_t *b : list_range<&fc_bus_rt_t::script_link>(&s->buses)) {
      _bus_halt(b);
      b->backing_off = 0;
      _unref(&b->callback);
      _unref(&b->send_ref);
    }
}

void fc_runtime_wait_idle() noexcept {
  mutex_guard g(&g_rt.mutex);
  while (g_rt.active && !(g_rt.lingering && list_empty(&g_rt.runq))) pthread_cond_wait(&g_rt.idle, &g_rt.mutex);
}

void fc_runtime_linger_seam(int cpus, uint64_t (*clock)() noexcept) noexcept {
  mutex_guard g(&g_rt.mutex);
  g_rt.cpus_override = cpus;
  g_rt.clock = clock ? clock : fine_mono_nanosecond;
}

bool fc_runtime_lingering() noexcept {
  mutex_guard g(&g_rt.mutex);
  return g_rt.lingering;
}

uint32_t fc_script_mem_limit() noexcept { return g_rt.limit_seen.load(std::memory_order_relaxed); }
uint32_t fc_script_mem_used() noexcept { return g_rt.used_seen.load(std::memory_order_relaxed); }

#endif
