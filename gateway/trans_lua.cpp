// Conversion-script runner: the shared conversion state, script records,
// the two conversion calls and the memory recovery (see trans_lua.h).
#include "gateway/trans_lua.h"

#include <pthread.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "gateway/gateway_log.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/static_record.h"
#include "platform/tp.h"
#include "platform/util.h"
#ifdef ROUTERD_HAVE_LUA
#include "gateway/lua_sandbox.h"
#endif

namespace {
constexpr uint32_t k_budget = 65536;
constexpr const char k_invalid[] = "invalid state";
}  // namespace

#ifdef ROUTERD_HAVE_LUA

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;
constexpr int k_quota = 10000;  // instructions per chunk run and per conversion
constexpr int k_noref = -2;     // LUA_NOREF
constexpr const char k_nomem[] = "not enough memory";
constexpr size_t k_error_size = 512;

struct runner_t {
  lua_State *L = nullptr;  // the conversion state; none while down
  sandbox_mem_t mem{.limit = k_budget};
  list_link_t scripts;  // trans_lua_script_t in load order
  trans_lua_script_t *culprit = nullptr;  // its call ran out of memory last
  bool rebuilding = false;  // a rebuild owns the state taken out of use
  pthread_mutex_t wait_mutex = PTHREAD_MUTEX_INITIALIZER;  // rebuilding, for trans_lua_reload_wait
  pthread_cond_t wait_cond = PTHREAD_COND_INITIALIZER;
  char error[k_error_size] = {};  // the last error text handed out
};

constinit static_record_t<runner_t> g_runner;
runner_t &_rt() noexcept { return g_runner.value; }

auto _scripts() noexcept { return list_range<&trans_lua_script_t::link>(&_rt().scripts); }

// Copies the message at the stack top into buf.
const char *_message(lua_State *L, char *buf, size_t size) noexcept {
  const char *msg = lua_tostring(L, -1);
  snprintf(buf, size, "%s", msg ? msg : "(error object is not a string)");
  return buf;
}

void _unref(lua_State *L, int *ref) noexcept {
  if (*ref != k_noref) luaL_unref(L, LUA_REGISTRYINDEX, *ref);
  *ref = k_noref;
}

// Keeps the value at the stack top (popped) when it is a function.
int _ref_function(lua_State *L) {
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 1);
    return k_noref;
  }
  return luaL_ref(L, LUA_REGISTRYINDEX);
}

// In a protected call: runs the chunk at the stack top (popped) and keeps the
// functions it returns. NULL, or the error text (in buf when it is the
// interpreter's).
const char *_chunk_run(lua_State *L, int *to_bacnet, int *to_modbus, char *buf, size_t size) {
  sandbox_mem_t *mem = &_rt().mem;
  const int base = lua_gettop(L);
  const int status = sandbox_pcall(L, 0, 2, k_quota, nullptr);
  if (status != LUA_OK) {
    const char *text = status == LUA_ERRMEM ? k_nomem : _message(L, buf, size);
    lua_settop(L, base - 1);
    return text;
  }
  const int m2b = lua_type(L, base), b2m = lua_type(L, base + 1);
  const char *text = nullptr;
  if (b2m != LUA_TFUNCTION && b2m != LUA_TNIL)
    text = "BACnet to Modbus conversion neither a function nor nil";
  else if (m2b != LUA_TFUNCTION && m2b != LUA_TNIL)
    text = "Modbus to BACnet conversion neither a function nor nil";
  else if (m2b != LUA_TFUNCTION && b2m != LUA_TFUNCTION)
    text = "neither Modbus to BACnet nor BACnet to Modbus conversion is returned";
  if (text) {
    lua_settop(L, base - 1);
    return text;
  }
  {
    sandbox_unlimited_t unlimited(mem);
    *to_modbus = _ref_function(L);
    *to_bacnet = _ref_function(L);
  }
  lua_settop(L, base - 1);
  if (mem->used > mem->limit) {
    lua_gc(L, LUA_GCCOLLECT);
    if (mem->used > mem->limit) {
      _unref(L, to_bacnet);
      _unref(L, to_modbus);
      return k_nomem;
    }
  }
  return nullptr;
}

// ---- loading -----------------------------------------------------------------

struct load_ctx {
  trans_lua_script_t *s;
  const char *name;
  const char *text;
  const char *result;
};

int _load_protected(lua_State *L) {
  auto *ctx = static_cast<load_ctx *>(lua_touserdata(L, 1));
  runner_t &rt = _rt();
  lua_settop(L, 0);
  const char *chunkname = lua_pushfstring(L, "@%s", ctx->name);
  const int status = luaL_loadbufferx(L, ctx->text, strlen(ctx->text), chunkname, "t");
  if (status != LUA_OK) {
    ctx->result = status == LUA_ERRMEM ? k_nomem : _message(L, rt.error, sizeof rt.error);
    return 0;
  }
  {
    sandbox_unlimited_t unlimited(&rt.mem);
    lua_pushvalue(L, -1);
    ctx->s->chunk = luaL_ref(L, LUA_REGISTRYINDEX);
    sandbox_private_env(L);
  }
  ctx->result = _chunk_run(L, &ctx->s->to_bacnet, &ctx->s->to_modbus, rt.error, sizeof rt.error);
  return 0;
}

trans_lua_script_t *_find(const char *name) noexcept {
  for (trans_lua_script_t *s : _scripts())
    if (!s->doomed && strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// Unlinks and frees a record (its references released when the state exists).
void _free_record(trans_lua_script_t *s) noexcept {
  runner_t &rt = _rt();
  if (rt.L) {
    _unref(rt.L, &s->to_bacnet);
    _unref(rt.L, &s->to_modbus);
    _unref(rt.L, &s->chunk);
  }
  if (rt.culprit == s) rt.culprit = nullptr;
  list_remove(&s->link);
  delete[] s->name;
  delete s;
}

// Closes the state when no script is left.
void _close_when_empty() noexcept {
  runner_t &rt = _rt();
  if (!list_empty(&rt.scripts) || !rt.L) return;
  lua_close(rt.L);
  rt.L = nullptr;
}

void _set_rebuilding(bool on) noexcept {
  runner_t &rt = _rt();
  pthread_mutex_lock(&rt.wait_mutex);
  rt.rebuilding = on;
  if (!on) pthread_cond_broadcast(&rt.wait_cond);
  pthread_mutex_unlock(&rt.wait_mutex);
}

// ---- conversions -------------------------------------------------------------

struct conv_ctx {
  trans_lua_script_t *s;
  const trans_lua_info_t *info;
  const uint8_t *regs;  // to BACnet
  float value;          // to Modbus
  float *fout;
  uint8_t *out;
  const char *result;
};

void _push_info(lua_State *L, const trans_lua_info_t *info) {
  lua_createtable(L, 0, 6);
  const std::pair<const char *, lua_Integer> ints[] = {
      {"single", info->single}, {"bigint", info->bigint}, {"float", info->float_order}, {"regcnt", info->regcnt}};
  for (const auto &[key, v] : ints) {
    lua_pushinteger(L, v);
    lua_setfield(L, -2, key);
  }
  lua_pushstring(L, info->pname ? info->pname : "");
  lua_setfield(L, -2, "pname");
  lua_pushstring(L, info->pdesc ? info->pdesc : "");
  lua_setfield(L, -2, "pdesc");
}

// A double as the point's float: NaN stays NaN, a finite value beyond the
// float range becomes the infinity of its sign (a plain cast is undefined).
float _narrow(double d) noexcept {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) return d > 0 ? INFINITY : -INFINITY;
  return static_cast<float>(d);
}

const char *_result_to_bacnet(lua_State *L, conv_ctx *ctx) {
  if (lua_isnil(L, -1)) return "";
  int isnum = 0;
  const lua_Number d = lua_tonumberx(L, -1, &isnum);
  if (!isnum) {
    ctx->s->errors++;
    return "not a number returned";
  }
  const float f = _narrow(d);
  if (std::isnan(f)) return "";
  *ctx->fout = f;
  return nullptr;
}

const char *_result_to_modbus(lua_State *L, conv_ctx *ctx) {
  const int t = lua_type(L, -1);
  if (t == LUA_TNIL) return "";
  if (t != LUA_TSTRING && t != LUA_TNUMBER) {
    ctx->s->errors++;
    return "not a string returned";
  }
  size_t len;
  const char *bytes;
  {
    sandbox_unlimited_t unlimited(&_rt().mem);  // a number turns into its text
    bytes = lua_tolstring(L, -1, &len);
  }
  const size_t want = static_cast<size_t>(ctx->info->regcnt) * 2;
  if (len != want) {
    ctx->s->errors++;
    char *text = text_ring_alloc(64);
    if (!text) return "length of string is wrong";
    snprintf(text, 64, "length of string is %u, but %u is expected", static_cast<unsigned>(len),
             static_cast<unsigned>(want));
    return text;
  }
  memcpy(ctx->out, bytes, want);
  return nullptr;
}

int _conv_protected(lua_State *L) {
  auto *ctx = static_cast<conv_ctx *>(lua_touserdata(L, 1));
  runner_t &rt = _rt();
  const bool to_bacnet = ctx->regs != nullptr;
  lua_settop(L, 0);
  {
    sandbox_unlimited_t unlimited(&rt.mem);
    lua_rawgeti(L, LUA_REGISTRYINDEX, to_bacnet ? ctx->s->to_bacnet : ctx->s->to_modbus);
    _push_info(L, ctx->info);
    if (to_bacnet)
      lua_pushlstring(L, reinterpret_cast<const char *>(ctx->regs), static_cast<size_t>(ctx->info->regcnt) * 2);
    else
      lua_pushnumber(L, static_cast<lua_Number>(ctx->value));
  }
  const int status = sandbox_pcall(L, 2, 1, k_quota, &rt.mem);
  if (status == LUA_ERRMEM) {
    rt.culprit = ctx->s;
    ctx->result = k_nomem;
  } else if (status != LUA_OK) {
    ctx->s->errors++;
    ctx->result = _message(L, rt.error, sizeof rt.error);
  } else {
    ctx->result = to_bacnet ? _result_to_bacnet(L, ctx) : _result_to_modbus(L, ctx);
  }
  lua_settop(L, 0);
  return 0;
}

const char *_convert(conv_ctx *ctx) noexcept {
  runner_t &rt = _rt();
  if (!ctx->s || !ctx->info || !(ctx->regs || ctx->out)) return "null argument";
  const int ref = ctx->regs ? ctx->s->to_bacnet : ctx->s->to_modbus;
  if (!rt.L) return k_invalid;
  if (ref == k_noref) return "no such conversion";
  const int status = sandbox_cpcall(rt.L, _conv_protected, ctx);
  if (status != LUA_OK) {  // the host's own pushes failed
    lua_settop(rt.L, 0);
    rt.culprit = ctx->s;
    return k_nomem;
  }
  return ctx->result;
}

// ---- memory recovery ---------------------------------------------------------

// What the rebuild makes of one script; written back while the loop is held.
struct rebuild_slot {
  trans_lua_script_t *s;
  int to_bacnet, to_modbus, chunk;
  int32_t reclaimed;
  bool measured;
  bool unloaded;
};

struct rebuild_task_t {
  el_task_t task;
  lua_State *L;
  size_t n;
  rebuild_slot *slots;
  rebuild_slot *culprit;
};

// In a protected call: drops the slot's functions and gives its chunk a
// fresh environment (dropping the old one with all the script kept), then
// collects.
int _unload_protected(lua_State *L) {
  auto *slot = static_cast<rebuild_slot *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  _unref(L, &slot->to_bacnet);
  _unref(L, &slot->to_modbus);
  {
    sandbox_unlimited_t unlimited(&_rt().mem);
    lua_rawgeti(L, LUA_REGISTRYINDEX, slot->chunk);
    sandbox_private_env(L);
  }
  lua_settop(L, 0);
  lua_gc(L, LUA_GCCOLLECT);
  return 0;
}

struct rerun_ctx {
  rebuild_slot *slot;
  const char *result;
  char buf[k_error_size];
};

int _rerun_protected(lua_State *L) {
  auto *ctx = static_cast<rerun_ctx *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  lua_rawgeti(L, LUA_REGISTRYINDEX, ctx->slot->chunk);
  ctx->result = _chunk_run(L, &ctx->slot->to_bacnet, &ctx->slot->to_modbus, ctx->buf, sizeof ctx->buf);
  return 0;
}

int32_t _clamp_bytes(int64_t v) noexcept { return v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v)); }

// Unloads every script's functions, measuring what each freed; the heaviest
// (the culprit first in line) or null when nothing could be measured.
rebuild_slot *_measure(rebuild_task_t *task) noexcept {
  sandbox_mem_t *mem = &_rt().mem;
  rebuild_slot *heaviest = nullptr;
  rebuild_slot *c = task->culprit;
  if (c && c->chunk != k_noref && sandbox_cpcall(task->L, _unload_protected, c) == LUA_OK) {
    c->reclaimed = _clamp_bytes(static_cast<int64_t>(mem->wanted) - mem->used);
    c->measured = true;
    heaviest = c;
  }
  for (size_t i = 0; i < task->n; i++) {
    rebuild_slot *slot = &task->slots[i];
    if (slot == c || slot->chunk == k_noref) continue;
    const uint32_t noted = mem->used;
    if (sandbox_cpcall(task->L, _unload_protected, slot) != LUA_OK) return nullptr;
    slot->reclaimed = _clamp_bytes(static_cast<int64_t>(noted) - mem->used);
    slot->measured = true;
    if (!heaviest || slot->reclaimed > heaviest->reclaimed) heaviest = slot;
  }
  return heaviest;
}

// Runs every script but the heaviest again; false after a failure (printed).
bool _rerun(rebuild_task_t *task, rebuild_slot *heaviest) noexcept {
  rerun_ctx ctx;
  for (size_t i = 0; i < task->n; i++) {
    rebuild_slot *slot = &task->slots[i];
    if (slot == heaviest || slot->chunk == k_noref) continue;
    ctx.slot = slot;
    ctx.result = k_nomem;
    if (sandbox_cpcall(task->L, _rerun_protected, &ctx) != LUA_OK) lua_settop(task->L, 0);
    if (!ctx.result) continue;
    if (strchr(ctx.result, '\n'))
      log_raw("Reload script failed and gave up\r\n%s\r\n", ctx.result);
    else
      log_raw("%s reload failed and gave up: %s\r\n", slot->s->name, ctx.result);
    return false;
  }
  return true;
}

// Thread-pool task: rebuilds the state taken out of use without its heaviest
// script and swaps it back in while the default loop is held.
void _reload(el_task_t *t) noexcept {
  auto *task = container_of(t, &rebuild_task_t::task);
  runner_t &rt = _rt();
  lua_State *L = task->L;
  bool ok = false;
  if (rt.mem.wanted == 0) {
    LOG_ERROR(k_log_level, "the memory failure was not the budget's: conversion scripts stay off");
  } else if (rebuild_slot *heaviest = _measure(task); heaviest && _rerun(task, heaviest)) {
    _unref(L, &heaviest->chunk);
    heaviest->unloaded = true;
    log_raw("%s: reclaim %d bytes after forcedly unloading\r\n", heaviest->s->name, heaviest->reclaimed);
    ok = true;
  }
  if (!ok) {
    lua_close(L);
    L = nullptr;
  }
  el_sync(el_default());
  for (size_t i = 0; i < task->n; i++) {
    rebuild_slot &slot = task->slots[i];
    trans_lua_script_t *s = slot.s;
    s->to_bacnet = ok ? slot.to_bacnet : k_noref;
    s->to_modbus = ok ? slot.to_modbus : k_noref;
    s->chunk = ok ? slot.chunk : k_noref;
    if (slot.measured) s->reclaimed = slot.reclaimed;
    if (slot.unloaded) s->unloaded = 1;
  }
  rt.L = L;
  rt.culprit = nullptr;
  for (trans_lua_script_t *s : _scripts())
    if (s->doomed) _free_record(s);
  _close_when_empty();
  _set_rebuilding(false);
  el_unsync(el_default());
  delete[] task->slots;
  delete task;
}

}  // namespace

int trans_lua_init() noexcept {
  runner_t &rt = _rt();
  // Down (a rebuild runs or gave up) is not none: only cleanup ends it.
  if (rt.L || rt.rebuilding || !list_empty(&rt.scripts)) return 0;
  const char *err = nullptr;
  rt.L = sandbox_new(&rt.mem, nullptr, &err);
  if (!rt.L) {
    LOG_ERROR(k_log_level, "no conversion state: %s", err ? err : k_nomem);
    return -ENOMEM;
  }
  return 0;
}

const char *trans_lua_add_script(const char *name, const char *text, trans_lua_script_t **out) noexcept {
  runner_t &rt = _rt();
  if (!name || !text) return "null argument";
  if (!*name) return "name is empty";
  if (_find(name)) return "duplicated name";
  if (!rt.L) return k_invalid;
  const size_t len = strlen(name);
  auto *s = new (std::nothrow) trans_lua_script_t{};
  char *copy = new (std::nothrow) char[len + 1];
  if (!s || !copy) {
    delete s;
    delete[] copy;
    return k_nomem;
  }
  memcpy(copy, name, len + 1);
  load_ctx ctx{s, name, text, k_nomem};
  if (sandbox_cpcall(rt.L, _load_protected, &ctx) != LUA_OK) ctx.result = k_nomem;
  lua_settop(rt.L, 0);
  if (ctx.result) {
    _unref(rt.L, &s->to_bacnet);
    _unref(rt.L, &s->to_modbus);
    _unref(rt.L, &s->chunk);
    delete[] copy;
    delete s;
    return ctx.result;
  }
  s->name = copy;
  list_push_tail(&rt.scripts, &s->link);
  if (out) *out = s;
  return nullptr;
}

trans_lua_script_t *trans_lua_script_get(const char *name) noexcept {
  if (!name) return nullptr;
  trans_lua_script_t *s = _find(name);
  if (s) s->references++;
  return s;
}

int trans_lua_script_put(trans_lua_script_t *s) noexcept {
  if (!s) return 1;
  runner_t &rt = _rt();
  s->references--;
  if (s->references != 0 || !rt.L) return 1;
  _unref(rt.L, &s->to_bacnet);
  _unref(rt.L, &s->to_modbus);
  _unref(rt.L, &s->chunk);
  return 0;
}

const char *trans_lua_script_name(const trans_lua_script_t *s) noexcept { return s ? s->name : nullptr; }

bool trans_lua_has_m2b(const trans_lua_script_t *s) noexcept {
  return s && _rt().L && s->to_bacnet != k_noref;
}

bool trans_lua_has_b2m(const trans_lua_script_t *s) noexcept {
  return s && _rt().L && s->to_modbus != k_noref;
}

const char *trans_lua_to_bacnet(trans_lua_script_t *s, const trans_lua_info_t *info, const uint8_t *regs,
                                float *out) noexcept {
  if (!out) return "null argument";
  conv_ctx ctx{s, info, regs, 0, out, nullptr, nullptr};
  return _convert(&ctx);
}

const char *trans_lua_to_modbus(trans_lua_script_t *s, const trans_lua_info_t *info, float value,
                                uint8_t *out) noexcept {
  conv_ctx ctx{s, info, nullptr, value, nullptr, out, nullptr};
  return _convert(&ctx);
}

bool trans_lua_is_down() noexcept { return _rt().L == nullptr; }

void trans_lua_queue_reclaim() noexcept {
  runner_t &rt = _rt();
  if (!rt.L || rt.rebuilding) return;
  auto *task = new (std::nothrow) rebuild_task_t{};
  const size_t n = list_count(&rt.scripts);
  rebuild_slot *slots = new (std::nothrow) rebuild_slot[n ? n : 1];
  if (!task || !slots) {
    delete task;
    delete[] slots;
    return;
  }
  task->L = rt.L;
  task->n = n;
  task->slots = slots;
  task->culprit = nullptr;
  size_t i = 0;
  for (trans_lua_script_t *s : _scripts()) {
    slots[i] = {s, s->to_bacnet, s->to_modbus, s->chunk, s->reclaimed, false, false};
    if (s == rt.culprit) task->culprit = &slots[i];
    i++;
  }
  lua_settop(rt.L, 0);
  task->task.handler = _reload;
  // Out of use before the task may run: a rebuild swaps it back in.
  rt.L = nullptr;
  _set_rebuilding(true);
  if (tp_dispatch_task(tp_default(), &task->task) < 0) {
    LOG_ERROR(k_log_level, "dispatch failed");
    _set_rebuilding(false);
    rt.L = task->L;
    delete[] slots;
    delete task;
  }
}

void trans_lua_script_free(trans_lua_script_t *s) noexcept {
  if (!s) return;
  if (_rt().rebuilding)
    s->doomed = 1;  // the rebuild reads the list: freed when it ends
  else
    _free_record(s);
}

void trans_lua_cleanup(bool unused_only) noexcept {
  for (trans_lua_script_t *s : _scripts())
    if (!s->doomed && (!unused_only || s->references == 0)) trans_lua_script_free(s);
  if (!_rt().rebuilding) _close_when_empty();
}

bool trans_lua_mib(json_item_t *reply) noexcept {
  runner_t &rt = _rt();
  json_item_t *result = json_create_object();
  json_item_t *scripts = json_create_object();
  if (!json_add_or_free(reply, "result", result) || !json_add_or_free(result, "scripts", scripts)) {
    if (json_get_object_item(reply, "result") != result) json_delete(scripts);
    return false;
  }
  bool ok = json_add_number(result, "total_mem", rt.mem.limit);
  ok = json_add_number(result, "used_mem", rt.L ? rt.mem.used : 0) && ok;
  for (trans_lua_script_t *s : _scripts()) {
    if (s->doomed) continue;
    json_item_t *item = json_create_object();
    if (!item || !json_add_item_to_object(scripts, s->name, item)) {
      json_delete(item);
      ok = false;
      continue;
    }
    ok = json_add_number(item, "reference", s->references) && ok;
    ok = json_add_number(item, "error", s->errors) && ok;
    ok = json_add_number(item, "byteReclaimed", s->reclaimed) && ok;
    ok = json_add_bool(item, "reclaimed", s->unloaded != 0) && ok;
  }
  return ok;
}

int trans_lua_reload_wait(unsigned timeout_ms) noexcept {
  runner_t &rt = _rt();
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  int rc = 0;
  pthread_mutex_lock(&rt.wait_mutex);
  while (rt.rebuilding && rc == 0) rc = pthread_cond_timedwait(&rt.wait_cond, &rt.wait_mutex, &until);
  pthread_mutex_unlock(&rt.wait_mutex);
  return rc == 0 ? 0 : -ETIMEDOUT;
}

#else  // built without scripts: every script is refused

int trans_lua_init() noexcept { return 0; }
const char *trans_lua_add_script(const char *name, const char *text, trans_lua_script_t **) noexcept {
  if (!name || !text) return "null argument";
  if (!*name) return "name is empty";
  return "routerd is built without scripts";
}
trans_lua_script_t *trans_lua_script_get(const char *) noexcept { return nullptr; }
int trans_lua_script_put(trans_lua_script_t *) noexcept { return 1; }
const char *trans_lua_script_name(const trans_lua_script_t *s) noexcept { return s ? s->name : nullptr; }
bool trans_lua_has_m2b(const trans_lua_script_t *) noexcept { return false; }
bool trans_lua_has_b2m(const trans_lua_script_t *) noexcept { return false; }
const char *trans_lua_to_bacnet(trans_lua_script_t *, const trans_lua_info_t *, const uint8_t *, float *) noexcept {
  return k_invalid;
}
const char *trans_lua_to_modbus(trans_lua_script_t *, const trans_lua_info_t *, float, uint8_t *) noexcept {
  return k_invalid;
}
bool trans_lua_is_down() noexcept { return true; }
void trans_lua_queue_reclaim() noexcept {}
void trans_lua_cleanup(bool) noexcept {}
void trans_lua_script_free(trans_lua_script_t *) noexcept {}
bool trans_lua_mib(json_item_t *reply) noexcept {
  json_item_t *result = json_create_object();
  if (!json_add_or_free(reply, "result", result)) return false;
  return json_add_number(result, "total_mem", k_budget) && json_add_number(result, "used_mem", 0) &&
         json_add_or_free(result, "scripts", json_create_object());
}
int trans_lua_reload_wait(unsigned) noexcept { return 0; }

#endif
