// Script sandbox: budgeted allocator, CPU quota, read-only proxies, and the
// replaced base and table functions (see lua_sandbox.h).
#include "gateway/lua_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "gateway/gateway_log.h"
#include "gateway/lua_sandbox_internal.h"
#include "platform/util.h"

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;
// The hook fires at least every k_hook_period instructions, so charges made
// by the library between two firings are seen within that many instructions.
constexpr int64_t k_hook_period = 1000;
// Allocated octets per count, and the count of a refused request per octet
// in use (each refusal runs a full collection first).
constexpr uint32_t k_alloc_unit = 1024;
constexpr uint32_t k_refusal_unit = 256;
constexpr const char k_readonly[] = "write to read-only table";
constexpr const char k_quota[] = "out of cpu quota";

// Registry keys (their addresses).
char k_p2r;       // proxy -> real table
char k_r2p;       // real table -> proxy
char k_newindex;  // the proxies' metamethods
char k_len;
char k_pairs;
char k_quota_text;  // anchors k_quota, so that pushing it again allocates nothing

// Upvalues of the closures that see through proxies.
constexpr int k_up_p2r = 1;
constexpr int k_up_r2p = 2;

// ---- quota -------------------------------------------------------------------

void _arm(lua_State *L, sandbox_mem_t *m, int64_t count) noexcept {
  const int64_t c = count < 1 ? 1 : (count > k_hook_period ? k_hook_period : count);
  m->count_armed = static_cast<int32_t>(c);
  lua_sethook(L, sandbox_quota_hook, LUA_MASKCOUNT, static_cast<int>(c));
}

// Takes n counts without raising: when the quota is used up the hook fires
// at the next instruction. False when it is used up.
bool _take(sandbox_mem_t *m, int64_t n) noexcept {
  if (!m->quota_on || !m->L) return true;
  m->count_left -= n;
  if (m->count_left > 0) return true;
  m->count_left = 0;
  m->quota_spent = 1;
  _arm(m->L, m, 1);
  return false;
}

// Raises `text` with the position of the calling code (as luaL_error) and
// builds the message outside the budget, so that a quota or read-only error
// near the limit is not turned into a memory error.
[[noreturn]] void _raise(lua_State *L, const char *text) {
  {
    sandbox_unlimited_t g(sandbox_mem_fast(L));
    luaL_where(L, 1);
    lua_pushstring(L, text);
    lua_concat(L, 2);
  }
  lua_error(L);
  abort();  // lua_error does not return
}

// ---- proxies -------------------------------------------------------------------

// Pushes the real table of the proxy at `index` (upvalue map), or nothing: false.
bool _real_of(lua_State *L, int index) {
  lua_pushvalue(L, index);
  if (lua_rawget(L, lua_upvalueindex(k_up_p2r)) == LUA_TTABLE) return true;
  lua_pop(L, 1);
  return false;
}

// Replaces a proxy argument by its real table.
void _see_through(lua_State *L, int index) {
  if (lua_type(L, index) == LUA_TTABLE && _real_of(L, index)) lua_replace(L, index);
}

void _push_kit_closure(lua_State *L, lua_CFunction fn) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_p2r);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_r2p);
  lua_pushcclosure(L, fn, 2);
}

// __newindex of a proxy: a present field is refused; an absent one follows
// the real table's own __newindex (a function is called with the proxy), or
// is refused.
int _ro_newindex(lua_State *L) {
  if (!_real_of(L, 1)) _raise(L, k_readonly);
  const int real = lua_gettop(L);
  lua_pushvalue(L, 2);
  if (lua_rawget(L, real) != LUA_TNIL) _raise(L, k_readonly);
  lua_pop(L, 1);
  if (lua_getmetatable(L, real)) {
    const int t = lua_getfield(L, -1, "__newindex");
    if (t == LUA_TFUNCTION) {
      lua_pushvalue(L, 1);
      lua_pushvalue(L, 2);
      lua_pushvalue(L, 3);
      lua_call(L, 3, 0);
      return 0;
    }
    if (t == LUA_TTABLE) {
      // A frozen target refuses through its proxy.
      lua_pushvalue(L, -1);
      if (lua_rawget(L, lua_upvalueindex(k_up_r2p)) == LUA_TTABLE) lua_replace(L, -2);
      else lua_pop(L, 1);
      lua_pushvalue(L, 2);
      lua_pushvalue(L, 3);
      lua_settable(L, -3);
      return 0;
    }
  }
  _raise(L, k_readonly);
}

int _ro_len(lua_State *L) {
  if (!_real_of(L, 1)) return luaL_error(L, "not a read-only table");
  lua_len(L, -1);
  return 1;
}

// __pairs of a proxy: the see-through next over the proxy itself.
int _ro_pairs(lua_State *L) {
  lua_pushvalue(L, lua_upvalueindex(3));
  lua_pushvalue(L, 1);
  lua_pushnil(L);
  return 3;
}

// Looks the value at `index` up in the registry map `key`: pushes the result
// and returns true when found, else pushes nothing.
bool _map_get(lua_State *L, const char *key, int index) {
  index = lua_absindex(L, index);
  lua_rawgetp(L, LUA_REGISTRYINDEX, key);
  lua_pushvalue(L, index);
  const bool found = lua_rawget(L, -2) != LUA_TNIL;
  lua_remove(L, -2);
  if (!found) lua_pop(L, 1);
  return found;
}

void _map_set(lua_State *L, const char *key, int k, int v) {
  k = lua_absindex(L, k);
  v = lua_absindex(L, v);
  lua_rawgetp(L, LUA_REGISTRYINDEX, key);
  lua_pushvalue(L, k);
  lua_pushvalue(L, v);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool _proxy_owns(const char *key) noexcept {
  static constexpr const char *k_own[] = {"__index", "__newindex", "__len", "__pairs",
                                          "__gc",    "__mode",     "__metatable"};
  for (const char *o : k_own)
    if (strcmp(o, key) == 0) return true;
  return false;
}

// Pushes a new proxy of the table at `real` and records the pair.
void _new_proxy(lua_State *L, int real) {
  lua_createtable(L, 0, 0);
  const int proxy = lua_gettop(L);
  lua_createtable(L, 0, 4);
  const int mt = proxy + 1;
  // The real table's other metamethods act on the proxy as well.
  if (lua_getmetatable(L, real)) {
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      if (lua_type(L, -2) == LUA_TSTRING && !_proxy_owns(lua_tostring(L, -2))) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, mt);
      } else {
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
  }
  lua_pushvalue(L, real);
  lua_setfield(L, mt, "__index");
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_newindex);
  lua_setfield(L, mt, "__newindex");
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_len);
  lua_setfield(L, mt, "__len");
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_pairs);
  lua_setfield(L, mt, "__pairs");
  lua_setmetatable(L, proxy);
  _map_set(L, &k_p2r, proxy, real);
  _map_set(L, &k_r2p, real, proxy);
}

// Pushes the proxy of the table at `index`, freezing it and, depth first,
// every table among its values (each stored value replaced by its proxy).
void _freeze(lua_State *L, int index) {
  luaL_checkstack(L, 8, "tables nested too deeply to freeze");
  index = lua_absindex(L, index);
  if (_map_get(L, &k_p2r, index)) {  // already a proxy
    lua_pop(L, 1);
    lua_pushvalue(L, index);
    return;
  }
  if (_map_get(L, &k_r2p, index)) return;
  _new_proxy(L, index);  // recorded first, so cycles end
  lua_pushnil(L);
  while (lua_next(L, index)) {
    if (lua_type(L, -1) == LUA_TTABLE) {
      _freeze(L, -1);
      lua_pushvalue(L, -3);
      lua_insert(L, -2);
      lua_rawset(L, index);
    }
    lua_pop(L, 1);
  }
}

// ---- base library replacements --------------------------------------------

int _b_next(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 2);
  _see_through(L, 1);
  if (lua_next(L, 1)) return 2;
  lua_pushnil(L);
  return 1;
}

int _b_rawget(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  _see_through(L, 1);
  lua_rawget(L, 1);
  return 1;
}

int _b_rawlen(lua_State *L) {
  const int t = lua_type(L, 1);
  luaL_argexpected(L, t == LUA_TTABLE || t == LUA_TSTRING, 1, "table or string");
  _see_through(L, 1);
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, 1)));
  return 1;
}

int _b_rawset(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_checkany(L, 2);
  luaL_checkany(L, 3);
  if (_real_of(L, 1)) _raise(L, k_readonly);
  lua_settop(L, 3);
  lua_rawset(L, 1);
  return 1;
}

int _b_getmetatable(lua_State *L) {
  luaL_checkany(L, 1);
  if (lua_type(L, 1) == LUA_TTABLE && _real_of(L, 1)) lua_replace(L, 1);
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushliteral(L, "__metatable");
  if (lua_rawget(L, -2) == LUA_TNIL) lua_pop(L, 1);
  // A frozen metatable (the strings') is handed out as its proxy.
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_pushvalue(L, -1);
    if (lua_rawget(L, lua_upvalueindex(k_up_r2p)) == LUA_TTABLE) return 1;
    lua_pop(L, 1);
  }
  return 1;
}

int _b_setmetatable(lua_State *L) {
  const int t = lua_type(L, 2);
  luaL_checktype(L, 1, LUA_TTABLE);
  luaL_argexpected(L, t == LUA_TNIL || t == LUA_TTABLE, 2, "nil or table");
  if (_real_of(L, 1)) _raise(L, k_readonly);
  if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
  if (t == LUA_TTABLE) {
    _see_through(L, 2);  // the metatable read through a proxy is the frozen one
    lua_pushliteral(L, "__gc");
    // Finalizers run where no hook counts them.
    if (lua_rawget(L, 2) != LUA_TNIL) return luaL_error(L, "__gc metamethod not allowed");
  }
  lua_settop(L, 2);
  lua_setmetatable(L, 1);
  return 1;
}

// load's reader: the function at 1 called for each piece (one count each);
// the piece is kept in slot 5.
constexpr int k_reader_slot = 5;
const char *_load_reader(lua_State *L, void *, size_t *size) {
  luaL_checkstack(L, 2, "too many nested functions");
  sandbox_charge(L, 1);
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, k_reader_slot);
  return lua_tolstring(L, k_reader_slot, size);
}

// load(chunk [, chunkname [, mode [, env]]]): text chunks only, whatever the mode.
int _b_load(lua_State *L) {
  size_t l;
  const char *s = lua_tolstring(L, 1, &l);
  luaL_optstring(L, 3, "bt");
  const int env = lua_isnone(L, 4) ? 0 : 4;
  int status;
  if (s) {
    const char *name = luaL_optstring(L, 2, s);
    status = luaL_loadbufferx(L, s, l, name, "t");
  } else {
    const char *name = luaL_optstring(L, 2, "=(load)");
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_settop(L, k_reader_slot);
    status = lua_load(L, _load_reader, nullptr, name, "t");
  }
  if (status != LUA_OK) {
    luaL_pushfail(L);
    lua_insert(L, -2);
    return 2;
  }
  if (env) {
    lua_pushvalue(L, env);
    if (!lua_setupvalue(L, -2, 1)) lua_pop(L, 1);
  }
  return 1;
}

// xpcall(f, msgh, ...): the handler runs after the error has unwound, as an
// ordinary call (the stock handler runs at the error, where the hook that
// raised it is off).
int _b_xpcall(lua_State *L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);  // f msgh true f args...
  if (lua_pcall(L, n - 2, LUA_MULTRET, 0) == LUA_OK) return lua_gettop(L) - 2;
  lua_pushboolean(L, 0);
  lua_pushvalue(L, 2);
  lua_rotate(L, -3, 2);  // ... false msgh error
  lua_pcall(L, 1, 1, 0);
  return 2;
}

// print: the arguments as tostring gives them, tab-separated, as one line of
// at most SANDBOX_PRINT_MAX characters.
int _b_print(lua_State *L) {
  const int n = lua_gettop(L);
  char line[SANDBOX_PRINT_MAX + 1];
  size_t len = 0;
  bool cut = false;
  for (int i = 1; i <= n; i++) {
    size_t l;
    const char *s = luaL_tolstring(L, i, &l);
    if (i > 1) l++;
    const size_t room = SANDBOX_PRINT_MAX - len;
    if (l > room) {
      cut = true;
      l = room;
    }
    if (i > 1 && l > 0) {
      line[len++] = '\t';
      l--;
    }
    memcpy(line + len, s, l);
    len += l;
    lua_pop(L, 1);
  }
  LOG_INFO_AS(k_log_level, "print", "%.*s%s", static_cast<int>(len), line, cut ? "..." : "");
  return 0;
}

// ---- table library replacements ------------------------------------------
// The stock loops run no Lua instruction for plain tables; these charge one
// count per element moved or compared.

constexpr int k_tab_r = 1, k_tab_w = 2, k_tab_l = 4;

// A table, or a value whose metatable gives the needed metamethods.
void _check_tab(lua_State *L, int arg, int what) {
  if (lua_type(L, arg) == LUA_TTABLE) return;
  int n = 1;
  if (lua_getmetatable(L, arg)) {
    bool ok = true;
    for (auto [bit, field] : {std::pair{k_tab_r, "__index"}, {k_tab_w, "__newindex"}, {k_tab_l, "__len"}}) {
      if (!(what & bit)) continue;
      lua_pushstring(L, field);
      n++;
      if (lua_rawget(L, -n) == LUA_TNIL) {
        ok = false;
        break;
      }
    }
    if (ok) {
      lua_pop(L, n);
      return;
    }
  }
  luaL_checktype(L, arg, LUA_TTABLE);
}

lua_Integer _getn(lua_State *L, int arg, int what) {
  _check_tab(L, arg, what | k_tab_l);
  return luaL_len(L, arg);
}

int _t_insert(lua_State *L) {
  const lua_Integer e = _getn(L, 1, k_tab_r | k_tab_w) + 1;  // first empty slot
  lua_Integer pos;
  switch (lua_gettop(L)) {
    case 2:
      pos = e;
      break;
    case 3:
      pos = luaL_checkinteger(L, 2);
      luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u < static_cast<lua_Unsigned>(e), 2,
                    "position out of bounds");
      for (lua_Integer i = e; i > pos; i--) {
        sandbox_charge(L, 1);
        lua_geti(L, 1, i - 1);
        lua_seti(L, 1, i);
      }
      break;
    default:
      return luaL_error(L, "wrong number of arguments to 'insert'");
  }
  lua_seti(L, 1, pos);
  return 0;
}

int _t_remove(lua_State *L) {
  const lua_Integer size = _getn(L, 1, k_tab_r | k_tab_w);
  lua_Integer pos = luaL_optinteger(L, 2, size);
  if (pos != size)
    luaL_argcheck(L, static_cast<lua_Unsigned>(pos) - 1u <= static_cast<lua_Unsigned>(size), 2,
                  "position out of bounds");
  lua_geti(L, 1, pos);
  for (; pos < size; pos++) {
    sandbox_charge(L, 1);
    lua_geti(L, 1, pos + 1);
    lua_seti(L, 1, pos);
  }
  lua_pushnil(L);
  lua_seti(L, 1, pos);
  return 1;
}

int _t_move(lua_State *L) {
  const lua_Integer f = luaL_checkinteger(L, 2);
  const lua_Integer e = luaL_checkinteger(L, 3);
  const lua_Integer t = luaL_checkinteger(L, 4);
  const int tt = !lua_isnoneornil(L, 5) ? 5 : 1;
  _check_tab(L, 1, k_tab_r);
  _check_tab(L, tt, k_tab_w);
  if (e >= f) {
    luaL_argcheck(L, f > 0 || e < LUA_MAXINTEGER + f, 3, "too many elements to move");
    const lua_Integer n = e - f + 1;
    luaL_argcheck(L, t <= LUA_MAXINTEGER - n + 1, 4, "destination wrap around");
    if (t > e || t <= f || (tt != 1 && !lua_compare(L, 1, tt, LUA_OPEQ))) {
      for (lua_Integer i = 0; i < n; i++) {
        sandbox_charge(L, 1);
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    } else {
      for (lua_Integer i = n - 1; i >= 0; i--) {
        sandbox_charge(L, 1);
        lua_geti(L, 1, f + i);
        lua_seti(L, tt, t + i);
      }
    }
  }
  lua_pushvalue(L, tt);
  return 1;
}

// sort's comparison: one count, then the script's function or '<'.
int _t_sort_compare(lua_State *L) {
  sandbox_charge(L, 1);
  if (lua_isnil(L, lua_upvalueindex(1))) {
    lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
    return 1;
  }
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

// table.sort through the stock sort (upvalue 1) with a counting comparison.
int _t_sort(lua_State *L) {
  if (!lua_isnoneornil(L, 2)) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, _t_sort_compare, 1);
  lua_replace(L, 2);
  return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// ---- set-up ------------------------------------------------------------------

struct setup_args {
  lua_CFunction install;
};

void _set_kit_function(lua_State *L, int table, const char *name, lua_CFunction fn) {
  _push_kit_closure(L, fn);
  lua_setfield(L, table, name);
}

int _setup(lua_State *L) {
  const auto *args = static_cast<const setup_args *>(lua_touserdata(L, 1));
  static constexpr luaL_Reg k_libs[] = {
      {LUA_GNAME, luaopen_base},       {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
      {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
  };
  for (const luaL_Reg &lib : k_libs) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  lua_pushstring(L, k_quota);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &k_quota_text);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &k_p2r);
  lua_newtable(L);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &k_r2p);

  lua_pushglobaltable(L);
  const int g = lua_gettop(L);
  for (const char *name : {"collectgarbage", "dofile", "loadfile"}) {
    lua_pushnil(L);
    lua_setfield(L, g, name);
  }
  _set_kit_function(L, g, "next", _b_next);
  _set_kit_function(L, g, "rawget", _b_rawget);
  _set_kit_function(L, g, "rawlen", _b_rawlen);
  _set_kit_function(L, g, "rawset", _b_rawset);
  _set_kit_function(L, g, "getmetatable", _b_getmetatable);
  _set_kit_function(L, g, "setmetatable", _b_setmetatable);
  static constexpr luaL_Reg k_base[] = {{"load", _b_load}, {"xpcall", _b_xpcall}, {"print", _b_print}};
  for (const luaL_Reg &r : k_base) {
    lua_pushcfunction(L, r.func);
    lua_setfield(L, g, r.name);
  }
  // The proxies' metamethods; __pairs iterates with the see-through next.
  _push_kit_closure(L, _ro_newindex);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &k_newindex);
  _push_kit_closure(L, _ro_len);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &k_len);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_p2r);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_r2p);
  lua_getfield(L, g, "next");
  lua_pushcclosure(L, _ro_pairs, 3);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &k_pairs);

  lua_getfield(L, g, LUA_STRLIBNAME);
  sandbox_string_open(L, -1);
  lua_pop(L, 1);
  lua_getfield(L, g, LUA_TABLIBNAME);
  const int tab = lua_gettop(L);
  static constexpr luaL_Reg k_table[] = {{"insert", _t_insert}, {"remove", _t_remove}, {"move", _t_move}};
  for (const luaL_Reg &r : k_table) {
    lua_pushcfunction(L, r.func);
    lua_setfield(L, tab, r.name);
  }
  lua_getfield(L, tab, "sort");
  lua_pushcclosure(L, _t_sort, 1);
  lua_setfield(L, tab, "sort");
  lua_settop(L, 1);

  if (args->install) {
    lua_pushcfunction(L, args->install);
    lua_call(L, 0, 0);
  }
  sandbox_freeze_globals(L);
  return 0;
}

int _panic(lua_State *L) {
  const char *msg = lua_tostring(L, -1);
  LOG_ERROR(k_log_level, "unprotected script error: %s", msg ? msg : "?");
  return 0;
}

}  // namespace

// ---- allocator -----------------------------------------------------------------

void *sandbox_alloc(void *budget, void *block, size_t old_size, size_t new_size) noexcept {
  auto *m = static_cast<sandbox_mem_t *>(budget);
  const size_t old = block ? old_size : 0;  // for a new block old_size is a type code
  if (new_size == 0) {
    free(block);
    m->used -= static_cast<uint32_t>(old);
    return nullptr;
  }
  const size_t base = m->used - old;
  const bool fits32 = new_size <= UINT32_MAX - base;
  if (!fits32 || (!m->unlimited && base + new_size > m->limit)) {
    m->wanted = fits32 ? static_cast<uint32_t>(base + new_size) : UINT32_MAX;
    // Lua collects in full before it gives up: a script catching memory
    // errors in a loop pays for those collections.
    _take(m, m->used / k_refusal_unit + 1);
    return nullptr;
  }
  void *p = realloc(block, new_size);
  if (!p) {
    m->wanted = 0;
    return nullptr;
  }
  m->used = static_cast<uint32_t>(base + new_size);
  if (new_size > old && m->quota_on) {
    m->alloc_debt += static_cast<uint32_t>(new_size - old);
    if (m->alloc_debt >= k_alloc_unit) {
      _take(m, m->alloc_debt / k_alloc_unit);
      m->alloc_debt %= k_alloc_unit;
    }
  }
  return p;
}

// ---- quota -----------------------------------------------------------------------

void sandbox_quota_hook(lua_State *L, lua_Debug *ar) {
  sandbox_mem_t *m = sandbox_mem_fast(L);
  m->count_left -= m->count_armed;
  if (m->count_left > 0) {
    _arm(L, m, m->count_left);
    return;
  }
  m->count_left = 0;
  m->quota_spent = 1;
  _arm(L, m, 1);  // a caught error is raised again at the next instruction
  {
    sandbox_unlimited_t g(m);
    if (lua_getinfo(L, "Sl", ar) && ar->currentline > 0)
      lua_pushfstring(L, "%s:%d: %s", ar->short_src, ar->currentline, k_quota);
    else
      lua_pushstring(L, k_quota);
  }
  lua_error(L);
}

void sandbox_setcpuquota(lua_State *L, int mode, int steps) noexcept {
  sandbox_mem_t *m = sandbox_mem_fast(L);
  m->quota_mode = static_cast<uint8_t>(mode >= 0 && mode < 4 ? mode : 0);
  m->quota_steps = steps;
  if (m->quota_mode == 2 || m->quota_mode == 3) m->quota_left = steps;
}

void sandbox_charge(lua_State *L, int64_t n) {
  if (!_take(sandbox_mem_fast(L), n)) _raise(L, k_quota);
}

void sandbox_steps(lua_State *L, sandbox_mem_t *m, int64_t n) {
  if (m->quota_mode == 0) return;
  const int64_t left = static_cast<int64_t>(m->quota_left) - n;
  if (left > 0) {
    m->quota_left = static_cast<int32_t>(left);
    return;
  }
  if (m->quota_mode != 3) {
    m->quota_left = 1;  // a further match fails at once
    _raise(L, k_quota);
  }
  const int64_t steps = m->quota_steps > 0 ? m->quota_steps : 1;
  m->quota_left = static_cast<int32_t>(steps - (-left) % steps);
  sandbox_charge(L, 1 + (-left) / steps);
}

// ---- states and calls ---------------------------------------------------------

lua_State *sandbox_new(sandbox_mem_t *mem, lua_CFunction install, const char **error) noexcept {
  const char *unused;
  if (!error) error = &unused;
  *error = nullptr;
  mem->wanted = 0;
  mem->quota_on = 0;
  mem->quota_mode = 0;
  mem->alloc_debt = 0;
  mem->L = nullptr;
  lua_State *L = lua_newstate(sandbox_alloc, mem);
  if (!L) {
    *error = "not enough memory";
    return nullptr;
  }
  mem->L = L;
  *static_cast<sandbox_mem_t **>(lua_getextraspace(L)) = mem;
  lua_atpanic(L, _panic);
  setup_args args{install};
  const int status = sandbox_cpcall(L, _setup, &args);
  if (status != LUA_OK) {
    if (status == LUA_ERRMEM) {
      *error = "not enough memory";
    } else {
      const char *msg = lua_tostring(L, -1);
      char *copy = text_ring_alloc(256);
      if (copy) snprintf(copy, 256, "%s", msg ? msg : "script state set-up failed");
      *error = copy ? copy : "script state set-up failed";
    }
    lua_close(L);
    mem->L = nullptr;
    return nullptr;
  }
  lua_settop(L, 0);
  return L;
}

sandbox_mem_t *sandbox_mem(lua_State *L) noexcept { return sandbox_mem_fast(L); }

int sandbox_cpcall(lua_State *L, lua_CFunction fn, void *ud) noexcept {
  if (!lua_checkstack(L, 2)) return LUA_ERRMEM;
  lua_pushcfunction(L, fn);
  lua_pushlightuserdata(L, ud);
  return lua_pcall(L, 1, 0, 0);
}

int sandbox_pcall(lua_State *L, int nargs, int nres, int count, sandbox_mem_t *mem) noexcept {
  sandbox_mem_t *m = sandbox_mem_fast(L);
  if (!lua_checkstack(L, 1)) {
    lua_pop(L, nargs + 1);
    lua_pushliteral(L, "not enough memory");  // a fixed string: no allocation
    return LUA_ERRMEM;
  }
  const int base = lua_gettop(L) - nargs;
  const bool outer = !m->quota_on;
  if (outer) {
    m->quota_on = 1;
    m->quota_spent = 0;
    m->count_left = count;
    m->alloc_debt = 0;
    _arm(L, m, count);
    sandbox_setcpuquota(L, SANDBOX_QUOTA_MODE, SANDBOX_QUOTA_STEPS);
  }
  lua_pushcfunction(L, sandbox_msgh);
  lua_insert(L, base);
  int status = lua_pcall(L, nargs, nres, base);
  lua_remove(L, base);
  if (outer) {
    lua_sethook(L, nullptr, 0, 0);
    m->quota_on = 0;
    m->quota_mode = 0;
    // The quota ran out where no instruction followed (a tail call of a
    // library function that caught the error): the call still failed.
    if (status == LUA_OK && m->quota_spent) {
      lua_settop(L, base - 1);
      lua_pushstring(L, k_quota);  // anchored in the registry: no allocation
      return LUA_ERRRUN;
    }
  }
  if (status == LUA_OK && mem && mem->used > mem->limit) {
    lua_gc(L, LUA_GCCOLLECT);
    if (mem->used > mem->limit) {
      mem->wanted = mem->used;  // no request was refused: an earlier total would be stale
      lua_settop(L, base - 1);
      lua_pushliteral(L, "not enough memory");
      status = LUA_ERRMEM;
    }
  }
  return status;
}

int sandbox_msgh(lua_State *L) {
  // A bounded text for the host, built outside the budget.
  sandbox_unlimited_t g(sandbox_mem_fast(L));
  const int t = lua_type(L, 1);
  const char *msg = (t == LUA_TSTRING || t == LUA_TNUMBER) ? lua_tostring(L, 1) : nullptr;
  luaL_traceback(L, L, msg, 1);
  return 1;
}

// ---- environments and freezing ---------------------------------------------

const char *sandbox_private_env(lua_State *L) {
  const int f = lua_gettop(L);
  for (int i = 1;; i++) {
    const char *name = lua_getupvalue(L, f, i);
    if (!name) return nullptr;
    lua_pop(L, 1);
    if (strcmp(name, "_ENV") != 0) continue;
    lua_pushnil(L);  // drop the old environment first
    lua_setupvalue(L, f, i);
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    return lua_setupvalue(L, f, i);
  }
}

void sandbox_freeze_globals(lua_State *L) {
  luaL_checkstack(L, 8, nullptr);
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  _freeze(L, -1);
  lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  // The string metatable is shared by every string of the state.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    const int mt = lua_gettop(L);
    if (lua_getfield(L, mt, "__index") == LUA_TTABLE) {
      _freeze(L, -1);
      lua_setfield(L, mt, "__index");
    }
    lua_pop(L, 1);
    _freeze(L, mt);
  }
  lua_settop(L, top);
}

bool sandbox_isreadonly(lua_State *L, int index) noexcept {
  if (lua_type(L, index) != LUA_TTABLE) return false;
  index = lua_absindex(L, index);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &k_p2r);
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    return false;
  }
  lua_pushvalue(L, index);
  const bool ro = lua_rawget(L, -2) != LUA_TNIL;
  lua_pop(L, 2);
  return ro;
}
