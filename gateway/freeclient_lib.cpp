// Free-client script library: the table `orvel` that bus scripts call (timers,
// RS-485 and TCP exchanges, BACnet writes, point values, device state) and
// the bus table each call of a bus receives. Every function acts on the bus
// whose call runs (on the pool worker running it) and queues what reaches
// the objects for after the call. Errors are Lua errors (exceptions of the
// C++ build): nothing is held across a call that may raise one, and the
// process-wide lock is taken by a guard only around work that cannot raise.
#if ROUTERD_HAVE_LUA

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "datalink/reqrsp.h"
#include "gateway/freeclient_lua.h"
#include "platform/global_lock.h"
#include "platform/tcpconn.h"
#include "platform/tw.h"
#include "platform/util.h"

namespace {

constexpr lua_Integer k_rs485_max = REQRSP_MAX_LEN;
constexpr lua_Integer k_tcp_max = 4096;
constexpr double k_day_ms = 86400000;
constexpr double k_t1_max_ms = 1000;
constexpr double k_t2_max_ms = 10000;

struct free_deleter {
  void operator()(void *p) const noexcept { free(p); }
};

fc_bus_rt_t *_bus(lua_State *L) {
  fc_bus_rt_t *bus = fc_current_bus();
  if (!bus) luaL_error(L, "invalid context");
  return bus;
}

void _need_type(lua_State *L, const fc_bus_rt_t *bus, uint32_t type) {
  if (bus->type != type) luaL_error(L, "invalid interface type(%I)", static_cast<lua_Integer>(bus->type));
}

void _need_idle(lua_State *L, const fc_bus_rt_t *bus) {
  if (bus->busy) luaL_error(L, "previous sndrcv not finish yet");
}

// The pending callback := the function at idx.
void _set_callback(lua_State *L, fc_bus_rt_t *bus, int idx) {
  if (bus->callback != FC_NOREF) luaL_unref(L, LUA_REGISTRYINDEX, bus->callback);
  bus->callback = FC_NOREF;
  sandbox_unlimited_t unlimited(fc_script_budget());
  lua_pushvalue(L, idx);
  bus->callback = luaL_ref(L, LUA_REGISTRYINDEX);
}

// NaN is 0.
double _number(lua_State *L, int idx) {
  const double v = luaL_checknumber(L, idx);
  return std::isnan(v) ? 0 : v;
}

fc_device_rt_t *_device(const fc_bus_rt_t *bus, lua_Integer d) noexcept {
  return d >= 1 && d <= static_cast<lua_Integer>(bus->device_count) ? bus->devices[d - 1] : nullptr;
}
fc_point_rt_t *_point(const fc_bus_rt_t *bus, lua_Integer d, lua_Integer p) noexcept {
  const fc_device_rt_t *dev = _device(bus, d);
  return dev && p >= 1 && p <= dev->point_count ? dev->points[p - 1] : nullptr;
}

void _push_value(lua_State *L, fc_kind_t kind, uint32_t v) {
  switch (kind) {
    case fc_kind_t::binary: lua_pushboolean(L, v != 0); return;
    case fc_kind_t::analog: lua_pushnumber(L, point_value_float(v)); return;
    case fc_kind_t::multistate: lua_pushinteger(L, v); return;
  }
}

// ---- the functions ---------------------------------------------------------------

int l_now(lua_State *L) {
  lua_pushinteger(L, current_mono_millisecond());
  return 1;
}

int l_timer(lua_State *L) {
  const double late = luaL_checknumber(L, 2);
  const double early = lua_isnoneornil(L, 1) ? late : luaL_checknumber(L, 1);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  fc_bus_rt_t *bus = _bus(L);
  if (bus->busy) return 0;
  uint32_t late_ticks = 0, early_ticks = 0;
  if (!(late <= 0) && !std::isnan(late))
    late_ticks = late >= k_day_ms ? static_cast<uint32_t>(k_day_ms / TW_TICK_MS)
                                  : static_cast<uint32_t>(late / TW_TICK_MS + 0.99);
  if (!(early <= 0) && !std::isnan(early))
    early_ticks = static_cast<double>(TW_TICK_MS) * late_ticks > early ? static_cast<uint32_t>(early / TW_TICK_MS + 0.99)
                                                                       : late_ticks;
  const uint32_t now = tw_get_tick(tw_default());
  bus->late_due.store(now + late_ticks, std::memory_order_relaxed);
  bus->early_due.store(now + early_ticks, std::memory_order_relaxed);
  _set_callback(L, bus, 3);
  return 0;
}

int l_sndrcv485(lua_State *L) {
  size_t len = 0;
  const char *data = luaL_checklstring(L, 1, &len);
  double t1 = _number(L, 2);
  double t2 = _number(L, 3);
  lua_Integer maxlen = luaL_checkinteger(L, 4);
  luaL_checktype(L, 5, LUA_TFUNCTION);
  fc_bus_rt_t *bus = _bus(L);
  _need_type(L, bus, FC_BUS_RS485);
  if (len < 1 || len > static_cast<size_t>(k_rs485_max))
    luaL_error(L, "length(%d) of string to send shall be in range of 1~%d", static_cast<int>(len),
               static_cast<int>(k_rs485_max));
  if (maxlen < 1 || maxlen > k_rs485_max) maxlen = k_rs485_max;
  t1 = t1 < 0 ? 0 : t1 > k_t1_max_ms ? k_t1_max_ms : t1;
  uint32_t total = 0;
  if (t2 < 0) {
    t2 = -t2;
    total = REQRSP_RULE_TOTAL_RSP;
  }
  if (t2 > k_t2_max_ms) t2 = k_t2_max_ms;
  _need_idle(L, bus);
  const uint32_t rule = static_cast<uint32_t>(maxlen) | total;
  int r = 0;
  {
    global_lock_scope lock;
    r = reqrsp_task_queue(bus->task, reinterpret_cast<const uint8_t *>(data), static_cast<int>(len),
                          static_cast<uint32_t>(t1 * 1000), static_cast<uint32_t>(t2 * 1000), rule);
  }
  if (r < 0) luaL_error(L, "internal error when sending");
  bus->busy = 1;
  _set_callback(L, bus, 5);
  return 0;
}

int l_sndrcvtcp(lua_State *L) {
  size_t len = 0;
  const char *data = lua_isnoneornil(L, 1) ? nullptr : luaL_checklstring(L, 1, &len);
  const lua_Integer minlen = luaL_checkinteger(L, 2);
  const lua_Integer maxlen = luaL_checkinteger(L, 3);
  const double timeout = _number(L, 4);
  luaL_checktype(L, 5, LUA_TFUNCTION);
  fc_bus_rt_t *bus = _bus(L);
  _need_type(L, bus, FC_BUS_TCP);
  if (minlen > k_tcp_max) luaL_error(L, "minimum read length should be less than %d", static_cast<int>(k_tcp_max));
  _need_idle(L, bus);
  const uint32_t size = static_cast<uint32_t>(maxlen > k_tcp_max ? k_tcp_max : maxlen < 0 ? 0 : maxlen);
  uint32_t min = static_cast<uint32_t>(minlen < 0 ? 0 : minlen);
  if (min > size) min = size;
  const uint32_t ms = timeout <= 0 ? 0 : timeout >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(timeout);
  // The receive buffer is the bus's, outside the script budget: a bus
  // waiting on its server never takes script memory.
  std::unique_ptr<uint8_t, free_deleter> buf(size ? static_cast<uint8_t *>(malloc(size)) : nullptr);
  if (size && !buf) luaL_error(L, "not enough memory");
  _set_callback(L, bus, 5);
  if (len) {
    sandbox_unlimited_t unlimited(fc_script_budget());
    lua_pushvalue(L, 1);
    bus->send_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  } else {
    data = nullptr;
  }
  free(bus->rx_buf);
  bus->rx_buf = buf.release();
  bus->rx_len = 0;
  bus->busy = 1;
  int r = 0;
  {
    // A new connection no sooner than the reconnect interval after a failed
    // attempt: a script that retries from its callback cannot spin.
    global_lock_scope lock;
    const bool attempt = tcpconn_is_closed(bus->tcp);
    if (attempt) {
      const uint32_t now = tw_get_tick(tw_default());
      const uint64_t since = static_cast<uint64_t>(now - bus->attempt_tick) * TW_TICK_MS;
      if (bus->link == fc_link_t::failed && since < bus->reconnect_ms) {
        fc_bus_backoff(bus, bus->reconnect_ms - since);
        return 0;
      }
      bus->link = fc_link_t::trying;
      bus->attempt_tick = now;
    }
    r = tcpconn_sndrcv(bus->tcp, data, static_cast<uint32_t>(len), bus->rx_buf, min, size, ms);
    if (r < 0 && attempt) bus->link = fc_link_t::failed;
  }
  // Refused at once (the socket could not be set up): the callback hears of
  // it as a failed connect, never silence.
  if (r < 0) fc_bus_queue_self(bus, TCPCONN_CONNECT_ERROR);
  return 0;
}

int l_tcpreset(lua_State *L) {
  fc_bus_rt_t *bus = _bus(L);
  _need_type(L, bus, FC_BUS_TCP);
  _need_idle(L, bus);
  tcpconn_reset(bus->tcp);
  return 0;
}

// The write of p as the script sees it, taking it off the pending writes
// (process-wide lock held). False: no value.
bool _take_write(fc_point_rt_t *p, uint32_t *value) noexcept {
  const bool was_queued = list_linked(&p->write);
  if (was_queued) {
    list_remove(&p->write);
    if (p->vtype == fc_vtype_t::writable && list_linked(&p->update)) list_remove(&p->update);
  }
  *value = p->written;
  if (p->vtype == fc_vtype_t::commandable) return (p->flags & FC_PT_COMMANDED) != 0;
  return was_queued && p->vtype == fc_vtype_t::writable;
}

int l_firstwrite(lua_State *L) {
  fc_bus_rt_t *bus = _bus(L);
  fc_point_rt_t *p = nullptr;
  uint32_t v = 0;
  bool has = false;
  {
    global_lock_scope lock;
    if (!list_empty(&bus->writes)) {
      p = container_of(list_first(&bus->writes), &fc_point_rt_t::write);
      has = _take_write(p, &v);
    }
  }
  lua_settop(L, 0);
  if (!p) {
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushnil(L);
    return 3;
  }
  lua_pushinteger(L, p->device->index + 1);
  lua_pushinteger(L, p->index + 1);
  if (has) _push_value(L, p->kind, v);
  else lua_pushnil(L);
  return 3;
}

int l_getwrite(lua_State *L) {
  const lua_Integer d = luaL_checkinteger(L, 1);
  const lua_Integer n = luaL_checkinteger(L, 2);
  fc_bus_rt_t *bus = _bus(L);
  fc_point_rt_t *p = _point(bus, d, n);
  uint32_t v = 0;
  bool has = false;
  if (p && p->vtype != fc_vtype_t::read_only) {
    global_lock_scope lock;
    has = _take_write(p, &v);
  }
  if (has) _push_value(L, p->kind, v);
  else lua_pushnil(L);
  return 1;
}

int l_updatepoint(lua_State *L) {
  const lua_Integer d = luaL_checkinteger(L, 1);
  const lua_Integer n = luaL_checkinteger(L, 2);
  luaL_checkany(L, 3);
  fc_bus_rt_t *bus = _bus(L);
  fc_point_rt_t *p = _point(bus, d, n);
  if (!p) return 0;
  const bool has_value = !lua_isnil(L, 3);
  uint32_t v = 0;
  if (has_value) {
    switch (p->kind) {
      case fc_kind_t::analog: {
        const lua_Number x = luaL_checknumber(L, 3);
        if (std::isnan(x)) luaL_error(L, "NaN is invalid for analog");
        v = point_float_bits(static_cast<float>(x));
        break;
      }
      case fc_kind_t::multistate: {
        const lua_Integer x = luaL_checkinteger(L, 3);
        if (x < 1 || x > static_cast<lua_Integer>(p->states))
          luaL_error(L, "value(%I) out of range of 1~%d", x, static_cast<int>(p->states));
        v = static_cast<uint32_t>(x);
        break;
      }
      case fc_kind_t::binary: v = lua_toboolean(L, 3) ? 1 : 0; break;
    }
  }
  const bool has_rel = !lua_isnoneornil(L, 4);
  lua_Integer rel = 0;
  if (has_rel) {
    rel = luaL_checkinteger(L, 4);
    if (rel < 0 || rel > 65535) luaL_error(L, "reliability(%I) out of range of 0~65535", rel);
  }
  fc_point_store(p, has_value, v, has_rel, static_cast<uint16_t>(rel));
  return 0;
}

int l_pointvalue(lua_State *L) {
  const lua_Integer d = luaL_checkinteger(L, 1);
  const lua_Integer n = luaL_checkinteger(L, 2);
  fc_bus_rt_t *bus = _bus(L);
  const fc_point_rt_t *p = _point(bus, d, n);
  if (p && p->value_present.load(std::memory_order_relaxed))
    _push_value(L, p->kind, p->value.load(std::memory_order_relaxed));
  else lua_pushnil(L);
  if (p && p->reliability_present.load(std::memory_order_relaxed))
    lua_pushinteger(L, p->reliability.load(std::memory_order_relaxed));
  else lua_pushnil(L);
  return 2;
}

int l_devicestatus(lua_State *L) {
  const lua_Integer d = luaL_checkinteger(L, 1);
  fc_bus_rt_t *bus = _bus(L);
  const fc_device_rt_t *dev = _device(bus, d);
  if (dev) lua_pushboolean(L, fc_device_status(dev));
  else lua_pushnil(L);
  return 1;
}

int l_onoff(lua_State *L) {
  const lua_Integer d = luaL_checkinteger(L, 1);
  luaL_checkany(L, 2);
  fc_bus_rt_t *bus = _bus(L);
  if (fc_device_rt_t *dev = _device(bus, d)) fc_device_want_online(dev, lua_toboolean(L, 2) != 0);
  return 0;
}

constexpr luaL_Reg k_functions[] = {
    {"now", l_now},
    {"timer", l_timer},
    {"firstwrite", l_firstwrite},
    {"getwrite", l_getwrite},
    {"sndrcv485", l_sndrcv485},
    {"sndrcvtcp", l_sndrcvtcp},
    {"tcpreset", l_tcpreset},
    {"updatepoint", l_updatepoint},
    {"pointvalue", l_pointvalue},
    {"devicestatus", l_devicestatus},
    {"onoff", l_onoff},
    {nullptr, nullptr},
};

struct fc_constant_t {
  const char *name;
  lua_Integer value;
};
constexpr fc_constant_t k_constants[] = {
    {"rs485_maxlength", k_rs485_max},
    {"rs485error_busmess", REQRSP_BUS_MESS},
    {"rs485error_noreply", REQRSP_TIMEOUT},
    {"rs485error_byte", REQRSP_BYTE_ERROR},
    {"rs485error_overflow", REQRSP_OVERFLOW},
    {"tcperror_timeout", TCPCONN_TIMEOUT},
    {"tcperror_read", TCPCONN_CLOSED},
    {"tcperror_write", TCPCONN_SEND_ERROR},
    {"tcperror_connect", TCPCONN_CONNECT_ERROR},
    {"interface_rs485", FC_BUS_RS485},
    {"interface_tcp", FC_BUS_TCP},
};
static_assert(std::size(k_functions) == 12 && std::size(k_constants) == 11);

// ---- bus tables ---------------------------------------------------------------

void _set_string(lua_State *L, const char *key, const char *value) {
  lua_pushstring(L, value ? value : "");
  lua_setfield(L, -2, key);
}
void _set_integer(lua_State *L, const char *key, lua_Integer value) {
  lua_pushinteger(L, value);
  lua_setfield(L, -2, key);
}
void _set_true(lua_State *L, const char *key) {
  lua_pushboolean(L, 1);
  lua_setfield(L, -2, key);
}

struct fc_table_ctx_t {
  const fc_bus_t *bus;
  int ref;
};

// The bus table, kept by reference in the context (inside sandbox_cpcall).
int _push_table(lua_State *L) {
  auto *c = static_cast<fc_table_ctx_t *>(lua_touserdata(L, 1));
  const fc_bus_t *b = c->bus;
  lua_settop(L, 0);
  lua_createtable(L, 0, 4);
  _set_string(L, "tag", b->tag);
  _set_integer(L, "type", b->type);
  _set_integer(L, "baudrate", b->baud);
  lua_createtable(L, static_cast<int>(b->device_count), 0);
  lua_Integer i = 0;
  for (map_def_t *dm : list_range<&map_def_t::link>(const_cast<list_link_t *>(&b->devices))) {
    const auto *d = static_cast<const fc_device_t *>(dm);
    lua_createtable(L, 0, 2);
    _set_string(L, "tag", d->tag);
    lua_createtable(L, static_cast<int>(d->point_count), 0);
    lua_Integer j = 0;
    for (map_def_t *pm : list_range<&map_def_t::link>(const_cast<list_link_t *>(&d->points))) {
      const auto *p = static_cast<const fc_point_t *>(pm);
      lua_createtable(L, 0, 4);
      _set_string(L, "tag", p->tag);
      static constexpr const char *k_kinds[] = {"b", "a", "m"};
      _set_string(L, "obj_type", k_kinds[static_cast<unsigned>(fc_code_kind(p->code))]);
      if (fc_code_kind(p->code) == fc_kind_t::multistate) _set_integer(L, "max_value", p->states);
      if (fc_code_vtype(p->code) == fc_vtype_t::read_only) _set_true(L, "read_only");
      if (fc_code_vtype(p->code) == fc_vtype_t::commandable) _set_true(L, "commandable");
      lua_rawseti(L, -2, ++j);
    }
    lua_setfield(L, -2, "points");
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "devices");
  c->ref = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

}  // namespace

void fc_lib_constants(lua_State *L, int idx) {
  idx = lua_absindex(L, idx);
  for (const fc_constant_t &c : k_constants) {
    lua_pushinteger(L, c.value);
    lua_setfield(L, idx, c.name);
  }
}

int luaopen_orvel(lua_State *L) {
  luaL_checkversion(L);
  luaL_newlib(L, k_functions);
  return 1;
}

int fc_push_bus_table(const fc_bus_t *bus) noexcept {
  lua_State *L = fc_script_state();
  if (!L) return FC_TABLE_NONE;
  sandbox_mem_t *mem = fc_script_budget();
  const uint32_t before = mem->used;
  fc_table_ctx_t ctx{bus, FC_NOREF};
  mem->unlimited = 1;
  const int r = sandbox_cpcall(L, _push_table, &ctx);
  mem->unlimited = 0;
  if (r != LUA_OK) return FC_NOREF;
  // The tables live outside the scripts' budget: the limit grows by them.
  if (mem->used > before) mem->limit += mem->used - before;
  fc_script_budget_changed();
  return ctx.ref;
}

#endif
