// Modbus master map: the configuration ("mappings" member "modbus_master")
// checked and turned into masters, slaves and point objects, the
// communication-status objects, the module's start and stop.
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "app/app_module.h"
#include "app/cov.h"
#include "app/device.h"
#include "app/obj_view.h"
#include "datalink/reqrsp.h"
#include "datalink/usb_serial.h"
#include "gateway/mbmaster_internal.h"
#include "gateway/name_tree.h"
#include "platform/conf.h"
#include "platform/resource.h"
#include "platform/static_record.h"
#include "platform/tp.h"
#include "platform/util.h"

namespace {

constexpr int k_gw = k_mb_gw_level;

// The poll and write sides as the scheduler reaches them.
constexpr mb_sched_ops_t k_sched_ops = {mb_read_done, mb_write_next, mb_write_done, mb_slave_show_state};

constexpr uint32_t k_units_seconds = 73;
constexpr uint32_t k_units_percent = 98;
constexpr uint32_t k_units_none = 95;
constexpr uint16_t k_modbus_tcp_port = 502;

// ---- parsed records ----------------------------------------------------------------

struct mb_point_def_t : pnt_def_t {
  mb_format_t fmt;
  uint16_t address = 0;
  uint8_t writable = 0;
  uint8_t mode = MB_WRITE_NORMAL;
  text_array_t *texts = nullptr;
  uint32_t ntexts = 0;
  state_map_t *map = nullptr;
  trans_lua_script_t *script = nullptr;
  float cov_increment = 0;
  uint32_t units = k_units_none;
};

// A slave's keys, read by the tables below.
struct mb_slave_cfg_t {
  int timeout_ms;
  bool single_coil, single_reg, coil_fr_discrete, holding_fr_input;
  int group_bit, unused_bit, group_reg, unused_reg;
  bool serial;  // of the master: the range of station
  int station, update_ms, offline_ms;
  bool order[5];  // bit i of the MB_* byte order
};

struct mb_slave_def_t : devbase_def_t {
  mb_serial_para_t serial;
  mb_slave_cfg_t cfg{};
  uint8_t order = 0;
  uint32_t npoints = 0;
  list_link_t points;  // mb_point_def_t::link
};

// A TCP master's keys.
struct mb_tcp_cfg_t {
  int connect_timeout, reconnect, keepalive;
};

struct mb_master_def_t {
  list_link_t link;
  namechain_t *name = nullptr;
  bool serial = false;
  uint8_t index = 0, iface = 0;
  uint32_t addr = 0;
  uint16_t port = 0;
  mb_tcp_cfg_t tcp{};
  uint32_t npoints = 0;
  uint32_t nslaves = 0;
  list_link_t slaves;  // mb_slave_def_t::link
};

struct mb_state_t {
  structured_view_t *view = nullptr;  // "modbusMaster"
  namechain_t *top = nullptr;
  text_t *view_desc = nullptr;
  text_t *desc[3]{};  // of the three status objects
  text_array_t *online_texts = nullptr;
  rb_root_t masters;
  uint32_t nmasters = 0;
  map_module_t module;
};
constinit static_record_t<mb_state_t> g_mb_record;
constexpr mb_state_t &g_mb = g_mb_record.value;

// The parsed records derive their list link from map_def_t.
template <class T>
T *_def_of(list_link_t *l) noexcept {
  return static_cast<T *>(container_of(l, &map_def_t::link));
}
template <class T, class F>
void _defs_each(list_link_t *head, F &&f) noexcept {
  for (list_link_t *l = head->next, *n = l->next; l != head; l = n, n = l->next) f(_def_of<T>(l));
}

void _point_def_free(mb_point_def_t *p) noexcept {
  if (!p) return;
  text_array_free(p->texts);
  state_map_free(p->map);
  if (p->script) (void)trans_lua_script_put(p->script);
  map_def_free(p);
}
void _slave_def_free(mb_slave_def_t *s) noexcept {
  if (!s) return;
  while (!list_empty(&s->points)) _point_def_free(_def_of<mb_point_def_t>(list_first(&s->points)));
  map_def_free(s);
}
void _master_def_free(mb_master_def_t *m) noexcept {
  if (!m) return;
  while (!list_empty(&m->slaves)) _slave_def_free(_def_of<mb_slave_def_t>(list_first(&m->slaves)));
  list_remove(&m->link);
  namechain_free(m->name);
  delete m;
}

// ---- key tables -------------------------------------------------------------------

// The largest double below x (> 0): "less than x" as a table's closed bound.
constexpr double _under(double x) noexcept { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) - 1); }

// A point's keys; each family reads its own.
struct mb_point_cfg_t {
  bool tolerance, write_only, polarity;
  int reg_num, unit;
  double cov_increment, offset, scale;
};
constexpr uint8_t k_quiet_refuse = CONF_QUIET | CONF_REFUSE;
constexpr conf_msgs_t k_float_msgs = {.refused = "%s(%lf) in %s out of range of float"};

constexpr conf_key_t k_output_keys[] = {
    {.key = "output_tolerance", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_point_cfg_t, tolerance)},
    {.key = "write_only", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_point_cfg_t, write_only)},
};
// Analog: cov_increment, then offset and scale (not opaque), then unit.
constexpr conf_key_t k_analog_keys[] = {
    {.key = "cov_increment", .kind = conf_kind_t::number, .flags = k_quiet_refuse, .lim = {0, -FLT_MAX, FLT_MAX},
     .field = offsetof(mb_point_cfg_t, cov_increment), .msgs = &k_float_msgs},
    {.key = "offset", .kind = conf_kind_t::number, .flags = k_quiet_refuse, .lim = {0, -FLT_MAX, FLT_MAX},
     .field = offsetof(mb_point_cfg_t, offset), .msgs = &k_float_msgs},
    {.key = "scale", .kind = conf_kind_t::number, .flags = k_quiet_refuse, .lim = {1, -FLT_MAX, FLT_MAX},
     .field = offsetof(mb_point_cfg_t, scale), .msgs = &k_float_msgs},
    {.key = "unit", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {k_units_none, 0, 65535},
     .field = offsetof(mb_point_cfg_t, unit)},
};
constexpr std::span<const conf_key_t> k_cov_key = std::span(k_analog_keys).first(1);
constexpr std::span<const conf_key_t> k_scale_keys = std::span(k_analog_keys).subspan(1, 2);
constexpr std::span<const conf_key_t> k_unit_key = std::span(k_analog_keys).last(1);
constexpr conf_msgs_t k_reg_num_msgs = {.refused = "invalid %s value(%lf) in %s"};
constexpr conf_key_t k_reg_num_key[] = {
    {.key = "reg_num", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {1, 1, _under(3)},
     .field = offsetof(mb_point_cfg_t, reg_num), .msgs = &k_reg_num_msgs},
};
constexpr conf_key_t k_polarity_key[] = {
    {.key = "polarity", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .field = offsetof(mb_point_cfg_t, polarity)},
};

// A field of one register: bit_offset and bit_len, with the texts that each
// family has always given.
struct bit_field_t {
  int offset;
  int len = 1;  // without a bit_len key (binary): one bit
};
void _len_limits(const void *rec, conf_limits_t *lim) noexcept {
  lim->def = lim->max = 16 - static_cast<const bit_field_t *>(rec)->offset;
}
constexpr conf_msgs_t k_analog_offset_msgs = {.bad_type = "invalid %s in %s", .refused = "%s(%lf) overflow in %s"};
// A bad bit_len is reported as a bad bit_offset, as it always was.
constexpr conf_msgs_t k_analog_len_msgs = {.bad_type = "invalid %s in %s",
                                           .refused = "bit_offset%.0s(%lf) overflow in %s"};
constexpr conf_key_t k_analog_bits[] = {
    {.key = "bit_offset", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {0, 0, 15},
     .field = offsetof(bit_field_t, offset), .msgs = &k_analog_offset_msgs},
    {.key = "bit_len", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {16, 1, 16},
     .field = offsetof(bit_field_t, len), .adjust = _len_limits, .msgs = &k_analog_len_msgs},
};
constexpr conf_msgs_t k_offset_value_msgs = {.refused = "invalid %s value(%lf) in %s"};
constexpr conf_msgs_t k_len_value_msgs = {.refused = "%s value(%lf) overflow in %s"};
constexpr conf_key_t k_multistate_bits[] = {
    {.key = "bit_offset", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {0, 0, _under(16)},
     .field = offsetof(bit_field_t, offset), .msgs = &k_offset_value_msgs},
    {.key = "bit_len", .kind = conf_kind_t::whole, .flags = k_quiet_refuse, .lim = {16, 1, 16},
     .field = offsetof(bit_field_t, len), .adjust = _len_limits, .msgs = &k_len_value_msgs},
};
constexpr conf_msgs_t k_binary_bit_msgs = {.bad_type = "invalid %s item for binary object type in %s",
                                           .absent = "invalid %s item for binary object type in %s",
                                           .refused = "invalid %s value(%lf) in %s"};
constexpr conf_key_t k_binary_bit[] = {
    {.key = "bit_offset", .kind = conf_kind_t::whole, .flags = CONF_REQUIRED | CONF_REFUSE, .lim = {0, 0, _under(16)},
     .field = offsetof(bit_field_t, offset), .msgs = &k_binary_bit_msgs},
};

// The point's field of its register by its family's keys: the field's
// length (16: the whole register), or -1 after the line.
int _bit_field(mb_point_def_t *p, json_item_t *j, const char *name, std::span<const conf_key_t> keys) noexcept {
  bit_field_t f{};
  if (conf_read(j, keys, &f, "parsePoint", k_gw, name) < 0) return -1;
  if (f.len < 16) {
    p->fmt.kind |= 0x40;
    p->fmt.layout = mb_layout_field(static_cast<unsigned>(f.offset), static_cast<unsigned>(f.len));
  }
  return f.len;
}

// A slave's keys, each group under the name its lines have always given.
constexpr conf_key_t k_slave_attr_keys[] = {
    {.key = "timeout_ms", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {1000, 1, 10000},
     .field = offsetof(mb_slave_cfg_t, timeout_ms)},
    {.key = "single_write_coil", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, single_coil)},
    {.key = "single_write_reg", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, single_reg)},
    {.key = "coil_fr_discrete", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, coil_fr_discrete)},
    {.key = "holding_fr_input", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, holding_fr_input)},
    {.key = "group_bit", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {1, 1, 2000},
     .field = offsetof(mb_slave_cfg_t, group_bit)},
    {.key = "unused_bit", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {0, 0, 1998},
     .field = offsetof(mb_slave_cfg_t, unused_bit)},
    {.key = "group_reg", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {1, 1, 125},
     .field = offsetof(mb_slave_cfg_t, group_reg)},
    {.key = "unused_reg", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {0, 0, 123},
     .field = offsetof(mb_slave_cfg_t, unused_reg)},
};
void _station_limits(const void *rec, conf_limits_t *lim) noexcept {
  const bool serial = static_cast<const mb_slave_cfg_t *>(rec)->serial;
  lim->min = serial ? 1 : 0;
  lim->max = serial ? 247 : 255;
}
// Offline takes twice the update interval, and never less than it.
void _offline_limits(const void *rec, conf_limits_t *lim) noexcept {
  const int update_ms = static_cast<const mb_slave_cfg_t *>(rec)->update_ms;
  lim->def = 2.0 * update_ms;
  lim->min = update_ms;
}
constexpr conf_key_t k_interval_keys[] = {
    {.key = "station", .kind = conf_kind_t::whole, .flags = CONF_REQUIRED | CONF_REFUSE,
     .field = offsetof(mb_slave_cfg_t, station), .adjust = _station_limits},
    {.key = "update_ms", .kind = conf_kind_t::whole, .flags = CONF_REQUIRED, .lim = {0, 1, 600000},
     .field = offsetof(mb_slave_cfg_t, update_ms)},
    {.key = "offline_ms", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {0, 0, 3600000},
     .field = offsetof(mb_slave_cfg_t, offline_ms), .adjust = _offline_limits},
};
constexpr conf_key_t k_order_keys[] = {
    {.key = "byte_reverse", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, order) + 0},
    {.key = "integer_byte_reverse", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, order) + 1},
    {.key = "integer_little_endian", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, order) + 2},
    {.key = "float_byte_reverse", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, order) + 3},
    {.key = "float_little_endian", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(mb_slave_cfg_t, order) + 4},
};
static_assert(sizeof(bool) == 1, "the order keys are bytes of one array");

// A serial line's keys (of a slave or a request); parity lies between baudrate and ascii.
struct mb_serial_cfg_t {
  int baud;
  bool ascii;
  int frame_ms;
  uint32_t max_frame;  // the exchange's timeout: the longest interframe time
};
void _intframe_limits(const void *rec, conf_limits_t *lim) noexcept {
  const uint32_t max_frame = static_cast<const mb_serial_cfg_t *>(rec)->max_frame;
  lim->def = (max_frame + 1) / 2;
  lim->max = max_frame;
}
constexpr conf_key_t k_serial_keys[] = {
    {.key = "baudrate", .kind = conf_kind_t::whole, .flags = CONF_REQUIRED | CONF_REFUSE, .lim = {0, 750, 115200},
     .field = offsetof(mb_serial_cfg_t, baud)},
    {.key = "ascii", .kind = conf_kind_t::boolean, .flags = CONF_QUIET, .field = offsetof(mb_serial_cfg_t, ascii)},
    {.key = "intframe_ms", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {0, 1, 0},
     .field = offsetof(mb_serial_cfg_t, frame_ms), .adjust = _intframe_limits, .label = "interframe_ms"},
    {.key = "leading_ms", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {0, 0, 1000},
     .field = offsetof(mb_serial_cfg_t, frame_ms)},
};
constexpr std::span<const conf_key_t> k_baud_key = std::span(k_serial_keys).first(1);
constexpr std::span<const conf_key_t> k_ascii_key = std::span(k_serial_keys).subspan(1, 1);
constexpr std::span<const conf_key_t> k_intframe_key = std::span(k_serial_keys).subspan(2, 1);
constexpr std::span<const conf_key_t> k_leading_key = std::span(k_serial_keys).last(1);

constexpr conf_key_t k_tcp_keys[] = {
    {.key = "connect_timeout", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {30000, 1, 300000},
     .field = offsetof(mb_tcp_cfg_t, connect_timeout)},
    {.key = "reconnect_interval", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {10000, 0, 60000},
     .field = offsetof(mb_tcp_cfg_t, reconnect)},
    {.key = "keepalive", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {10000, 0, 300000},
     .field = offsetof(mb_tcp_cfg_t, keepalive)},
};

// ---- parsePoint --------------------------------------------------------------------

struct type_row_t {
  const char *name;
  mb_raw_t raw;
  uint8_t regs;
};
constexpr type_row_t k_types[] = {
    {"u16", mb_raw_t::u16, 1},    {"s16", mb_raw_t::s16, 1},   {"o16", mb_raw_t::opaque, 1},
    {"u32", mb_raw_t::u32, 2},    {"s32", mb_raw_t::s32, 2},   {"o32", mb_raw_t::opaque, 2},
    {"float", mb_raw_t::f32, 2},  {"u64", mb_raw_t::u64, 4},   {"s64", mb_raw_t::s64, 4},
    {"o64", mb_raw_t::opaque, 4}, {"double", mb_raw_t::f64, 4},
};

// The analog keys after the data type; false after an error line.
bool _parse_analog(mb_point_def_t *p, json_item_t *j, const char *name, bool write_only) noexcept {
  constexpr const char *k_func = "parsePoint";
  const char *dt = json_get_string(json_get_object_item(j, "data_type"));
  if (!dt) {
    LOG_ERROR_AS(k_gw, k_func, "invalid data_type item for analog object type in %s", name);
    return false;
  }
  const type_row_t *row = nullptr;
  for (const type_row_t &t : k_types)
    if (strcasecmp(t.name, dt) == 0) row = &t;
  unsigned regs = 0;
  if (row) {
    p->fmt.raw = row->raw;
    regs = row->regs;
  } else if (dt[0] == 'o' || dt[0] == 'O') {
    // "o" and a decimal N, a multiple of 16 from 16 to 384.
    char *end = nullptr;
    const long bits = dt[1] >= '0' && dt[1] <= '9' ? strtol(dt + 1, &end, 10) : 0;
    if (!end || *end || bits < 16 || bits > 384 || bits % 16) {
      LOG_ERROR_AS(k_gw, k_func, "unsupported customized data type(%s) in %s", dt, name);
      return false;
    }
    p->fmt.raw = mb_raw_t::opaque;
    regs = static_cast<unsigned>(bits / 16);
  } else {
    LOG_ERROR_AS(k_gw, k_func, "unrecognized data_type(%s) in %s", dt, name);
    return false;
  }
  json_delete_item_from_object(j, "data_type");
  p->fmt.layout = static_cast<uint8_t>(regs - 1);
  if (p->fmt.raw == mb_raw_t::u16 || p->fmt.raw == mb_raw_t::s16) {
    const int bits = _bit_field(p, j, name, k_analog_bits);
    if (bits < 0) return false;
    if (bits < 16 && write_only) {
      LOG_ERROR_AS(k_gw, k_func, "write-only analog output on partial register in %s", name);
      return false;
    }
  }
  mb_point_cfg_t c{};
  if (conf_read(j, k_cov_key, &c, k_func, k_gw, name) < 0) return false;
  p->cov_increment = static_cast<float>(c.cov_increment);
  if (p->fmt.raw != mb_raw_t::opaque) {
    if (conf_read(j, k_scale_keys, &c, k_func, k_gw, name) < 0) return false;
    // Checked as the float it becomes: 1e-50 is 0 there.
    const auto scale = static_cast<float>(c.scale);
    if (scale == 0) {
      LOG_ERROR_AS(k_gw, k_func, "scale should not be 0 in %s", name);
      return false;
    }
    p->fmt.offset = static_cast<float>(c.offset);
    p->fmt.scale = scale;
  } else {
    const char *sn = json_get_string(json_get_object_item(j, "script"));
    if (!sn) {
      LOG_ERROR_AS(k_gw, k_func, "invalid script item in %s", name);
      return false;
    }
    p->script = trans_lua_script_get(sn);
    if (!p->script) {
      LOG_ERROR_AS(k_gw, k_func, "%s no such script: %s", name, sn);
      return false;
    }
    const mb_kind_t kind = mb_point_kind(&p->fmt);
    if (!trans_lua_has_b2m(p->script)) {
      if (kind == mb_kind_t::output) {
        LOG_ERROR_AS(k_gw, k_func, "%s script: %s not support BACnet to Modbus conversion", name, sn);
        return false;
      }
      if (p->writable) {
        LOG_INFO_AS(k_gw, k_func, "%s AV read-only because of un-support from script: %s", name, sn);
        p->writable = 0;
      }
    }
    if (!trans_lua_has_m2b(p->script) && !(kind == mb_kind_t::output && write_only)) {
      LOG_ERROR_AS(k_gw, k_func, "%s script: %s not support Modbus to BACnet conversion", name, sn);
      return false;
    }
    json_delete_item_from_object(j, "script");
  }
  if (conf_read(j, k_unit_key, &c, k_func, k_gw, name) < 0) return false;
  p->units = static_cast<uint32_t>(c.unit);
  return true;
}

bool _parse_multistate(mb_point_def_t *p, json_item_t *j, const char *name, bool write_only) noexcept {
  constexpr const char *k_func = "parsePoint";
  mb_point_cfg_t c{};
  if (conf_read(j, k_reg_num_key, &c, k_func, k_gw, name) < 0) return false;
  unsigned bits = 16 * static_cast<unsigned>(c.reg_num);
  p->fmt.layout = static_cast<uint8_t>(c.reg_num - 1);
  if (c.reg_num == 1) {
    const int len = _bit_field(p, j, name, k_multistate_bits);
    if (len < 0) return false;
    if (len < 16 && write_only) {
      LOG_ERROR_AS(k_gw, k_func, "write-only multistate output on partial register in %s", name);
      return false;
    }
    bits = static_cast<unsigned>(len);
  }
  json_item_t *sv = json_get_object_item(j, "state_values");
  if (!sv) {
    LOG_ERROR_AS(k_gw, k_func, "no state_values in %s", name);
    return false;
  }
  p->map = state_map_create(sv, bits);
  if (!p->map) {
    LOG_ERROR_AS(k_gw, k_func, "failed to create state map from state_values in %s", name);
    return false;
  }
  if (p->map->count < 1) {
    LOG_ERROR_AS(k_gw, k_func, "size of state_values should be at least 1 in %s", name);
    return false;
  }
  json_delete_item_from_object(j, "state_values");
  json_item_t *st = json_get_object_item(j, "state_texts");
  if (!st) {
    LOG_ERROR_AS(k_gw, k_func, "no state_texts in %s", name);
    return false;
  }
  const int n = text_array_fr_json(st, &p->texts);
  if (n < 0) {
    LOG_ERROR_AS(k_gw, k_func, "failed to create text array from state_texts in %s", name);
    return false;
  }
  if (static_cast<uint32_t>(n) != p->map->count) {
    LOG_ERROR_AS(k_gw, k_func, "size of state_texts and state_values not equal in %s", name);
    return false;
  }
  p->ntexts = static_cast<uint32_t>(n);
  json_delete_item_from_object(j, "state_texts");
  return true;
}

bool _parse_binary(mb_point_def_t *p, json_item_t *j, const char *name, bool write_only) noexcept {
  constexpr const char *k_func = "parsePoint";
  if (mb_point_on_registers(&p->fmt)) {
    if (write_only) {
      LOG_ERROR_AS(k_gw, k_func, "write-only binary output on register in %s", name);
      return false;
    }
    if (_bit_field(p, j, name, k_binary_bit) < 0) return false;
  }
  mb_point_cfg_t c{};
  if (conf_read(j, k_polarity_key, &c, k_func, k_gw, name) < 0) return false;
  p->fmt.polarity = c.polarity;
  if (json_item_t *st = json_get_object_item(j, "state_texts")) {
    if (text_array_fr_json(st, nullptr) != 2 || text_array_fr_json(st, &p->texts) != 2) {
      LOG_ERROR_AS(k_gw, k_func, "invalid state_texts item in %s", name);
      return false;
    }
    p->ntexts = 2;
    json_delete_item_from_object(j, "state_texts");
  }
  return true;
}

mb_point_def_t *parsePoint(json_item_t *j, namechain_t *slave, uint8_t order) noexcept {
  auto *p = pnt_def_parse_as<mb_point_def_t>(j, slave);
  if (!p) return nullptr;
  const char *name = p->name->name;
  auto fail = [p]() noexcept -> mb_point_def_t * {
    _point_def_free(p);
    return nullptr;
  };
  p->fmt.order = order;
  const char *ot = json_get_string(json_get_object_item(j, "object_type"));
  if (!ot) {
    LOG_ERROR(k_gw, "invalid object_type item in %s", name);
    return fail();
  }
  static constexpr char k_cls[] = "BAM", k_kind[] = "IVO";
  const char *c = strlen(ot) == 2 ? strchr(k_cls, toupper(static_cast<unsigned char>(ot[0]))) : nullptr;
  const char *k = c ? strchr(k_kind, toupper(static_cast<unsigned char>(ot[1]))) : nullptr;
  if (!c || !k || !*c || !*k) {
    LOG_ERROR(k_gw, "unrecognized object_type(%s) in %s", ot, name);
    return fail();
  }
  const auto cls = static_cast<mb_class_t>(c - k_cls);
  const auto kind = static_cast<mb_kind_t>(k - k_kind);
  json_delete_item_from_object(j, "object_type");
  const char *at = json_get_string(json_get_object_item(j, "address_type"));
  if (!at) {
    LOG_ERROR(k_gw, "invalid address_type item in %s", name);
    return fail();
  }
  static constexpr const char *k_tables[] = {"discrete", "coil", "input", "holding"};
  int table = -1;
  for (int i = 0; i < 4; ++i)
    if (strcasecmp(at, k_tables[i]) == 0) table = i;
  if (table < 0) {
    LOG_ERROR(k_gw, "unrecognized address_type(%s) in %s", at, name);
    return fail();
  }
  json_delete_item_from_object(j, "address_type");
  const bool writable_table = table & 1, reg_table = table & 2;
  if ((kind == mb_kind_t::output && !writable_table) || (cls != mb_class_t::binary && !reg_table)) {
    LOG_ERROR(k_gw, "object type conflict with address type in %s", name);
    return fail();
  }
  p->fmt.kind = mb_kind_bits(static_cast<mb_table_t>(table), kind, cls, false);
  p->writable = kind != mb_kind_t::input && writable_table;
  mb_point_cfg_t out{};
  if (kind == mb_kind_t::output) {
    if (conf_read(j, k_output_keys, &out, __func__, k_gw, name) < 0) return fail();
    if (out.tolerance && out.write_only) {
      LOG_ERROR(k_gw, "output_tolerance and write_only can not be set at the same time in %s", name);
      return fail();
    }
    p->mode = out.write_only ? MB_WRITE_ONLY : out.tolerance ? MB_WRITE_TOLERANCE : MB_WRITE_NORMAL;
  }
  const bool write_only = out.write_only;
  bool ok = false;
  switch (cls) {
    case mb_class_t::analog:
      ok = _parse_analog(p, j, name, write_only);
      break;
    case mb_class_t::multistate:
      ok = _parse_multistate(p, j, name, write_only);
      break;
    case mb_class_t::binary:
      ok = _parse_binary(p, j, name, write_only);
      break;
  }
  if (!ok) return fail();
  p->fmt.map = p->map;
  json_item_t *a = json_get_object_item(j, "address");
  const unsigned len = mb_point_data_len(&p->fmt);
  if (!json_is_number(a)) {
    LOG_ERROR(k_gw, "invalid address item in %s", name);
    return fail();
  }
  if (!(a->number >= 0 && std::trunc(a->number) + len <= 65536)) {
    LOG_ERROR(k_gw, "invalid address value(%lf) and data len(%u) in %s", a->number, len, name);
    return fail();
  }
  p->address = static_cast<uint16_t>(a->number);
  json_delete_item_from_object(j, "address");
  (void)conf_warn_unknown(j, __func__, k_gw, nullptr, name);
  return p;
}

// ---- parseSlave ----------------------------------------------------------------------

int mbmaster_parse_slave_attr(mb_slave_def_t *s, json_item_t *j, const char *name) noexcept {
  return conf_read(j, k_slave_attr_keys, &s->cfg, __func__, k_mb_level, name) == 0;
}

}  // namespace

int mbmaster_parse_serial_para(mb_serial_para_t *out, json_item_t *j, uint32_t max_frame, const char *name) noexcept {
  const char *f = __func__;
  mb_serial_cfg_t c{};
  c.max_frame = max_frame;
  if (conf_read(j, k_baud_key, &c, f, k_mb_level, name) < 0) return 0;
  out->baud = static_cast<uint32_t>(c.baud);
  out->parity = 1;
  if (json_item_t *p = json_get_object_item(j, "parity")) {
    if (!json_is_string(p)) {
      LOG_ERROR(k_gw, "invalid parity item in %s", name);
      return 0;
    }
    static constexpr const char *k_parity[] = {"none", "even", "odd", "none1"};
    int code = -1;
    for (int i = 0; i < 4; ++i)
      if (strcasecmp(p->string, k_parity[i]) == 0) code = i;
    if (code < 0) {
      LOG_ERROR(k_gw, "unknown parity(%s) in %s", p->string, name);
      return 0;
    }
    out->parity = static_cast<uint8_t>(code);
    json_delete_item_from_object(j, "parity");
  }
  if (conf_read(j, k_ascii_key, &c, f, k_mb_level, name) < 0 ||
      conf_read(j, c.ascii ? k_intframe_key : k_leading_key, &c, f, k_mb_level, name) < 0)
    return 0;
  out->ascii = c.ascii;
  out->frame_ms = static_cast<uint16_t>(c.frame_ms);
  return 1;
}

namespace {

int mbmaster_map_parse_interval(mb_slave_def_t *s, bool serial, json_item_t *j, const char *name) noexcept {
  s->cfg.serial = serial;
  return conf_read(j, k_interval_keys, &s->cfg, __func__, k_gw, name) == 0;
}

// The single-write rule of the values: with single_write_reg still set, a
// writable value on more than one register cannot be written.
void reCheckSingleWriteWritable(mb_slave_def_t *s) noexcept {
  _defs_each<mb_point_def_t>(&s->points, [s](mb_point_def_t *p) noexcept {
    if (!p->writable || !mb_point_on_registers(&p->fmt) || mb_point_data_len(&p->fmt) < 2) return;
    p->writable = 0;
    LOG_INFO_AS(k_gw, "reCheckSingleWriteWritable", "%s value object read-only because of register write singly",
                map_device_point_label(s->name, p->name));
  });
}

bool _name_taken(const namechain_t *chain) noexcept {
  char buf[260];
  const size_t n = namechain_length(chain);
  if (n >= sizeof buf - 1) return false;
  namechain_write(buf + n, chain);
  buf[n] = '\0';
  if (object_find_name(&default_app_layer, buf, n)) return true;
  // The view's name: the chain and an empty segment.
  buf[n] = namechain_separator();
  return object_find_name(&default_app_layer, buf, n + 1) != nullptr;
}

mb_slave_def_t *parseSlave(json_item_t *j, mb_master_def_t *m) noexcept {
  auto *s = devbase_def_parse_as<mb_slave_def_t>(j, m->name);
  if (!s) return nullptr;
  const char *name = s->name->name;
  auto fail = [s]() noexcept -> mb_slave_def_t * {
    _slave_def_free(s);
    return nullptr;
  };
  // Another map's objects already carry this name.
  if (_name_taken(s->name)) {
    LOG_ERROR(k_gw, "name %s already used by another object", namechain_to_text(s->name));
    return fail();
  }
  if (!mbmaster_parse_slave_attr(s, j, name)) return fail();
  if (m->serial && !mbmaster_parse_serial_para(&s->serial, j, static_cast<uint32_t>(s->cfg.timeout_ms), name))
    return fail();
  if (!mbmaster_map_parse_interval(s, m->serial, j, name)) return fail();
  if (conf_read(j, k_order_keys, &s->cfg, __func__, k_gw, name) < 0) return fail();
  for (int i = 0; i < 5; ++i)
    if (s->cfg.order[i]) s->order |= static_cast<uint8_t>(1u << i);
  json_item_t *points = json_get_object_item(j, "points");
  if (points && !json_is_array(points)) {
    LOG_ERROR(k_gw, "invalid points item in %s", name);
    return fail();
  }
  int i = 0;
  for (json_item_t *pj : json_children(points)) {
    const int n = i++;
    if (!json_is_object(pj)) {
      LOG_ERROR(k_gw, "invalid %d points item in %s", n, name);
      return fail();
    }
    const map_enable_t e = map_def_enabled(pj);
    if (e == map_enable_t::bad) {
      LOG_ERROR(k_gw, "invalid enable item in %d points in %s", n, name);
      return fail();
    }
    if (e == map_enable_t::off) continue;
    mb_point_def_t *p = parsePoint(pj, s->name, s->order);
    if (!p) {
      LOG_ERROR(k_gw, "parsing failed for %d points item in %s", n, name);
      return fail();
    }
    list_push_tail(&s->points, &p->link);
    ++s->npoints;
    // Function 06 writes one register: an output on more than one discards it.
    if (s->cfg.single_reg && mb_point_kind(&p->fmt) == mb_kind_t::output && mb_point_on_registers(&p->fmt) &&
        mb_point_data_len(&p->fmt) > 1) {
      s->cfg.single_reg = false;
      LOG_WARN(k_gw, "because of %s discard single_write_reg in %s", p->name->name, name);
    }
  }
  if (s->npoints == 0) {
    LOG_ERROR(k_gw, "no active point in %s", name);
    return fail();
  }
  if (s->cfg.single_reg) reCheckSingleWriteWritable(s);
  json_delete_item_from_object(j, "points");
  (void)conf_warn_unknown(j, __func__, k_gw, nullptr, name);
  return s;
}

// ---- parseMaster ----------------------------------------------------------------------

mb_master_def_t *parseMaster(json_item_t *j, json_item_t *devices) noexcept {
  auto *m = new (std::nothrow) mb_master_def_t{};
  if (!m) {
    LOG_ERROR(k_gw, "not enough memory");
    return nullptr;
  }
  auto fail = [m]() noexcept -> mb_master_def_t * {
    _master_def_free(m);
    return nullptr;
  };
  const char *nm = json_get_string(json_get_object_item(j, "name"));
  if (!nm) {
    LOG_ERROR(k_gw, "invalid name item");
    return fail();
  }
  m->name = namechain_new(nullptr, nm, true);
  if (!m->name) {
    LOG_ERROR(k_gw, "create name failed from %s", nm);
    return fail();
  }
  json_delete_item_from_object(j, "name");
  const char *name = m->name->name;
  if (json_item_t *r = json_get_object_item(j, "resource")) {
    if (!json_is_string(r)) {
      LOG_ERROR(k_gw, "invalid resource item in %s", name);
      return fail();
    }
    if (!usb_resource_search(platform_getset_resource(nullptr), r->string, &m->index, &m->iface)) {
      LOG_ERROR(k_gw, "invalid resource: %s", r->string);
      return fail();
    }
    m->serial = true;
    json_delete_item_from_object(j, "resource");
  } else {
    json_item_t *sv = json_get_object_item(j, "server");
    if (!sv) {
      LOG_ERROR(k_gw, "neither serial nor tcp in %s", name);
      return fail();
    }
    if (!json_is_string(sv)) {
      LOG_ERROR(k_gw, "invalid server item in %s", name);
      return fail();
    }
    // Without a port the Modbus TCP port.
    m->port = k_modbus_tcp_port;
    const char *end = parse_ipv4(sv->string, &m->addr, &m->port, nullptr);
    if (!end || *end) {
      LOG_ERROR(k_gw, "invalid server(%s)", sv->string);
      return fail();
    }
    json_delete_item_from_object(j, "server");
    if (conf_read(j, k_tcp_keys, &m->tcp, __func__, k_gw, name) < 0) return fail();
  }
  json_item_t *slaves = json_get_object_item(j, "slaves");
  if (slaves && !json_is_array(slaves)) {
    LOG_ERROR(k_gw, "invalid slaves item in %s", name);
    return fail();
  }
  int i = 0;
  for (json_item_t *sj : json_children(slaves)) {
    const int n = i++;
    if (!json_is_object(sj)) {
      LOG_ERROR(k_gw, "invalid %d slaves item in %s", n, name);
      return fail();
    }
    const map_enable_t e = map_def_enabled(sj);
    if (e == map_enable_t::bad) {
      LOG_ERROR(k_gw, "invalid enable item in %d slaves in %s", n, name);
      return fail();
    }
    if (e == map_enable_t::off) continue;
    map_device_instance_take(devices, sj);
    mb_slave_def_t *s = parseSlave(sj, m);
    if (!s) {
      LOG_ERROR(k_gw, "parse %d slaves item failed in %s", n, name);
      return fail();
    }
    list_push_tail(&m->slaves, &s->link);
    ++m->nslaves;
    m->npoints += s->npoints;
  }
  json_delete_item_from_object(j, "slaves");
  (void)conf_warn_unknown(j, __func__, k_gw, nullptr, name);
  return m;
}

// ---- runtimes ----------------------------------------------------------------------------

object_cls_t *_point_class(const mb_point_def_t *p, void (**hook)(object_t *) noexcept) noexcept {
  const mb_kind_t kind = mb_point_kind(&p->fmt);
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::binary:
      if (kind == mb_kind_t::output) return *hook = mb_output_hook_bo, object_cls_get_bo();
      if (kind == mb_kind_t::value && p->writable) return *hook = mb_value_hook_bv, object_cls_get_bv_writable();
      *hook = mb_point_refresh_binary;
      return kind == mb_kind_t::value ? object_cls_get_bv() : object_cls_get_bi();
    case mb_class_t::analog:
      if (kind == mb_kind_t::output) return *hook = mb_output_hook_ao, object_cls_get_ao();
      if (kind == mb_kind_t::value && p->writable) return *hook = mb_value_hook_av, object_cls_get_av_writable();
      *hook = mb_point_refresh_analog;
      return kind == mb_kind_t::value ? object_cls_get_av() : object_cls_get_ai();
    case mb_class_t::multistate:
      if (kind == mb_kind_t::output) return *hook = mb_output_hook_mso, object_cls_get_mso();
      if (kind == mb_kind_t::value && p->writable) return *hook = mb_value_hook_msv, object_cls_get_msv_writable();
      *hook = mb_point_refresh_multistate;
      return kind == mb_kind_t::value ? object_cls_get_msv() : object_cls_get_msi();
  }
  return nullptr;
}

void _point_destroy(mb_point_t *p) noexcept {
  object_t *obj = p->obj;
  list_remove(&p->link);
  list_remove(&p->pending);
  text_array_free(p->texts);
  state_map_free(p->map);
  if (p->script) (void)trans_lua_script_put(p->script);
  if (p->slave) --p->slave->points;
  p->~mb_point_t();
  map_destroy_object(obj, false);
  map_capacity_sub(map_counter_t::points, 1);
}

// The point's object and record; none after an error line.
mb_point_t *_point_create(mb_slave_rt_t *s, mb_point_def_t *d) noexcept {
  void (*hook)(object_t *) noexcept = nullptr;
  object_cls_t *cls = _point_class(d, &hook);
  if (!cls) return nullptr;
  object_t *obj = map_create_object(cls, mb_point_offset(cls) + sizeof(mb_point_t), hook, d, s->view);
  if (!obj) return nullptr;
  auto *p = new (mb_point_of(obj)) mb_point_t{};
  p->obj = obj;
  p->slave = s;
  p->fmt = d->fmt;
  p->address = d->address;
  p->writable = d->writable;
  p->mode = d->mode;
  p->texts = d->texts;
  p->map = d->map;
  p->script = d->script;
  d->texts = nullptr;
  d->map = nullptr;
  d->script = nullptr;
  p->field = NAN;
  ++s->points;
  map_capacity_add(map_counter_t::points, 1);
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::binary: {
      auto *b = static_cast<binary_object_t *>(obj);
      b->polarity = p->fmt.polarity;
      b->texts = {p->texts, p->texts ? 2u : 0u};
      break;
    }
    case mb_class_t::analog: {
      auto *a = static_cast<analog_object_t *>(obj);
      a->units = d->units;
      a->cov_increment = d->cov_increment;
      break;
    }
    case mb_class_t::multistate: {
      auto *m = static_cast<multistate_object_t *>(obj);
      m->states = p->map->count;
      m->texts = {p->texts, d->ntexts};
      m->present = m->reported = 1;
      if (mb_point_kind(&p->fmt) == mb_kind_t::output) static_cast<multistate_output_t *>(obj)->cmd.relinquish_default = 1;
      break;
    }
  }
  if (p->mode == MB_WRITE_ONLY) {
    p->reliability = MB_RELIABILITY_NO_OUTPUT;
    object_reliability_set(obj, MB_RELIABILITY_NO_OUTPUT);
  }
  return p;
}

// One communication-status object, detached; none without memory.
object_t *_status_create(mb_slave_rt_t *s, int which) noexcept {
  static constexpr const char *k_names[] = {"online", "updateDelay", "failRate"};
  char seg[32];
  snprintf(seg, sizeof seg, "comm%c%s", namechain_separator(), k_names[which]);
  object_cls_t *cls = which == 0 ? object_cls_get_bi() : object_cls_get_ai();
  if (!cls) return nullptr;
  namechain_t *n = namechain_new(s->name, seg, false);
  object_t *o = n ? object_create(cls, 0) : nullptr;
  const uint32_t instance = 5u * (s->ordinal - 1u) + (which == 2 ? 1 : 0);
  if (!o || object_init(o, instance, n, g_mb.desc[which]) < 0) {
    namechain_free(n);
    if (o) object_destroy(o);
    return nullptr;
  }
  s->status_names[which] = n;
  if (which == 0) {
    auto *b = static_cast<binary_object_t *>(o);
    b->texts = {g_mb.online_texts, 2};
    o->value_hook = mb_comm_online_refresh;
  } else {
    auto *a = static_cast<analog_object_t *>(o);
    a->units = which == 1 ? k_units_seconds : k_units_percent;
    o->value_hook = which == 1 ? mb_comm_delay_refresh : mb_comm_failrate_refresh;
  }
  return o;
}

void _status_destroy(mb_slave_rt_t *s, object_t *&o, int which) noexcept {
  if (!o) return;
  if (o->owner) (void)object_detach(o);
  o->name = nullptr;
  o->description = nullptr;
  object_destroy(o);
  o = nullptr;
  namechain_free(s->status_names[which]);
  s->status_names[which] = nullptr;
}

void _slave_destroy(mb_slave_rt_t *s) noexcept {
  mb_slave_stop(s);
  if (s->task) mbmaster_task_destroy(s->task);
  s->task = nullptr;
  // A view goes before the objects that it lists.
  if (!s->layer && s->view) {
    map_view_destroy(static_cast<structured_view_t *>(s->view));
    s->view = nullptr;
  }
  while (!list_empty(&s->bands)) {
    mb_band_t *b = container_of(list_first(&s->bands), &mb_band_t::link);
    while (!list_empty(&b->points)) _point_destroy(container_of(list_first(&b->points), &mb_point_t::link));
    list_remove(&b->link);
    delete b;
  }
  while (!list_empty(&s->write_only)) _point_destroy(container_of(list_first(&s->write_only), &mb_point_t::link));
  _status_destroy(s, s->online, 0);
  _status_destroy(s, s->delay, 1);
  _status_destroy(s, s->failrate, 2);
  saver_free(s->saver);
  if (s->layer) {
    // The device took the slave's name and description.
    app_layer_destroy(s->layer);
    s->name = nullptr;
    s->description = nullptr;
  }
  if (rb_linked(&s->node) && s->master) (void)rb_erase(&s->node, &s->master->slaves);
  namechain_free(s->name);
  text_free(s->description);
  map_capacity_sub(map_counter_t::devices, 1);
  delete s;
}

// The slave's device: a virtual device with a virtual bus, else a view. 0 or -1.
int _slave_device(mb_slave_rt_t *s) noexcept {
  constexpr const char *k_func = "slave_rt_init";
  const char *label = namechain_to_text(s->name);
  if (!map_vbus_present()) {
    auto *v = map_view_create(s->name, s->instance, s->description, MAP_NODE_DEVICE);
    if (!v) {
      LOG_ERROR_AS(k_gw, k_func, "create structured view(%s) failed", label);
      return -1;
    }
    s->view = v;
    if (object_attach(&default_app_layer, v) < 0) {
      LOG_ERROR_AS(k_gw, k_func, "attach structured view(%s) to default app layer failed", label);
      return -1;
    }
    s->ordinal = static_cast<uint8_t>(s->instance / MAP_VIEW_INSTANCE_STEP);
    return 0;
  }
  object_cls_t *cls = object_cls_get_device();
  object_t *dev = cls ? object_create(cls, 0) : nullptr;
  if (!dev) {
    LOG_ERROR_AS(k_gw, k_func, "create device(%s) failed", label);
    return -1;
  }
  if (object_init(dev, s->instance, s->name, s->description) < 0) {
    LOG_ERROR_AS(k_gw, k_func, "init device(%s) failed", label);
    object_destroy(dev);
    return -1;
  }
  s->layer = app_layer_create();
  if (!s->layer) {
    LOG_ERROR_AS(k_gw, k_func, "create app layer for %s failed", label);
    object_destroy(dev);
    return -1;
  }
  if (object_attach(s->layer, dev) < 0) {
    LOG_ERROR_AS(k_gw, k_func, "attach device(%s) to app layer failed", label);
    object_destroy(dev);
    app_layer_destroy(s->layer);
    s->layer = nullptr;
    return -1;
  }
  apdu_handlers_init(s->layer);
  s->view = dev;
  s->ordinal = s->layer->index;
  return 0;
}

mb_slave_rt_t *slave_rt_init(mb_master_t *m, mb_master_def_t *md, mb_slave_def_t *d) noexcept {
  auto *s = new (std::nothrow) mb_slave_rt_t{};
  if (!s) {
    LOG_ERROR(k_gw, "not enough memory");
    return nullptr;
  }
  s->master = m;
  s->name = d->name;
  s->description = d->description;
  d->name = nullptr;
  d->description = nullptr;
  s->instance = d->instance;
  const mb_slave_cfg_t &c = d->cfg;
  s->update_ms = static_cast<uint32_t>(c.update_ms);
  s->offline_ms = static_cast<uint32_t>(c.offline_ms);
  s->timeout_ms = static_cast<uint16_t>(c.timeout_ms);
  // A TCP exchange may first wait for its connection.
  s->watchdog_ms = s->timeout_ms + (md->serial ? 0 : static_cast<uint32_t>(md->tcp.connect_timeout));
  s->order = d->order;
  s->single_coil = c.single_coil;
  s->single_reg = c.single_reg;
  s->coil_fr_discrete = c.coil_fr_discrete;
  s->holding_fr_input = c.holding_fr_input;
  map_capacity_add(map_counter_t::devices, 1);
  const char *label = namechain_to_text(s->name);
  const auto station = static_cast<uint8_t>(c.station);
  s->task = md->serial ? mb_serial_task_create(m->bus, station, &d->serial, s->timeout_ms)
                       : mbmaster_tcp_task_create(m->tcp, station, s->timeout_ms);
  if (!s->task) {
    LOG_ERROR(k_gw, "create mb serial task failed for %s", label);
    _slave_destroy(s);
    return nullptr;
  }
  mbmaster_task_set_cb_context(s->task, mb_callback, s);
  s->ops = &k_sched_ops;
  if (_slave_device(s) < 0) {
    _slave_destroy(s);
    return nullptr;
  }
  for (int w = 0; w < 3; ++w) {
    object_t *o = _status_create(s, w);
    if (!o) {
      LOG_ERROR(k_gw, "create communication status object for %s failed", label);
      _slave_destroy(s);
      return nullptr;
    }
    (w == 0 ? s->online : w == 1 ? s->delay : s->failrate) = o;
    if (object_attach(&default_app_layer, o) < 0) {
      LOG_ERROR(k_gw, "attach communication status object for %s failed", label);
      _slave_destroy(s);
      return nullptr;
    }
    if (sv_register_object(g_mb.view, o) < 0) {
      LOG_ERROR(k_gw, "register communication status object to structured view for %s failed", label);
      _slave_destroy(s);
      return nullptr;
    }
  }
  // Point objects first, in configuration order; then the bands group them.
  list_link_t made;
  for (list_link_t *l = d->points.next; l != &d->points; l = l->next) {
    mb_point_t *p = _point_create(s, _def_of<mb_point_def_t>(l));
    if (!p) {
      LOG_ERROR(k_gw, "init slave(%s) read band failed", label);
      while (!list_empty(&made)) _point_destroy(container_of(list_first(&made), &mb_point_t::link));
      _slave_destroy(s);
      return nullptr;
    }
    list_push_tail(&made, &p->link);
  }
  if (mb_slave_build_bands(s, &made, static_cast<unsigned>(c.group_bit), static_cast<unsigned>(c.unused_bit),
                           static_cast<unsigned>(c.group_reg), static_cast<unsigned>(c.unused_reg)) < 0) {
    while (!list_empty(&made)) _point_destroy(container_of(list_first(&made), &mb_point_t::link));
    _slave_destroy(s);
    return nullptr;
  }
  return s;
}

void _master_destroy(mb_master_t *m) noexcept {
  while (rb_node_t *n = rb_first(&m->slaves)) {
    mb_slave_rt_t *s = container_of(n, &mb_slave_rt_t::node);
    _slave_destroy(s);
  }
  if (m->tcp) mbtcp_client_destroy(m->tcp);
  if (m->bus) reqrsp_bus_destroy(m->bus);
  if (rb_linked(&m->node)) {
    (void)rb_erase(&m->node, &g_mb.masters);
    --g_mb.nmasters;
  }
  namechain_free(m->name);
  map_capacity_sub(map_counter_t::masters, 1);
  delete m;
}

int master_rt_init(mb_master_def_t *d) noexcept {
  const char *name = d->name->name;
  if (name_tree_find<mb_master_t, &mb_master_t::node>(&g_mb.masters, name)) {
    LOG_ERROR(k_gw, "duplicated master name %s", name);
    return -1;
  }
  auto *m = new (std::nothrow) mb_master_t{};
  if (!m) {
    LOG_ERROR(k_gw, "not enough memory");
    return -1;
  }
  map_capacity_add(map_counter_t::masters, 1);
  if (d->serial) {
    m->serial = 1;
    m->bus = reqrsp_bus_create(d->index, d->iface, 0);
  } else {
    const mb_tcp_cfg_t &c = d->tcp;
    m->tcp = mbtcp_client_create(d->addr, d->port, static_cast<uint32_t>(c.connect_timeout),
                                 static_cast<uint16_t>(c.reconnect), static_cast<uint32_t>(c.keepalive));
    m->connect_timeout = static_cast<uint32_t>(c.connect_timeout);
  }
  m->name = d->name;
  d->name = nullptr;
  if (!m->bus && !m->tcp) {
    LOG_ERROR(k_gw, "init modbus master failed");
    _master_destroy(m);
    return -1;
  }
  (void)name_tree_insert<mb_master_t, &mb_master_t::node>(&g_mb.masters, m);
  ++g_mb.nmasters;
  for (list_link_t *l = d->slaves.next; l != &d->slaves; l = l->next) {
    mb_slave_def_t *sd = _def_of<mb_slave_def_t>(l);
    const char *sname = sd->name->name;
    if (name_tree_find<mb_slave_rt_t, &mb_slave_rt_t::node>(&m->slaves, sname)) {
      LOG_ERROR(k_gw, "duplicated slave name");
      _master_destroy(m);
      return -1;
    }
    char label[260];
    snprintf(label, sizeof label, "%s", sname);
    mb_slave_rt_t *s = slave_rt_init(m, d, sd);
    if (!s) {
      LOG_ERROR(k_gw, "init slave(%s) runtime failed", label);
      _master_destroy(m);
      return -1;
    }
    (void)name_tree_insert<mb_slave_rt_t, &mb_slave_rt_t::node>(&m->slaves, s);
  }
  return 0;
}

// The module's view and the shared texts; 0 or -1.
int _module_view() noexcept {
  g_mb.top = namechain_new(nullptr, "modbusMaster", true);
  g_mb.view_desc = text_new("Modbus slave device's communication status");
  g_mb.desc[0] = text_new("Online/offline status");
  g_mb.desc[1] = text_new("Recently average update delay, only valid when online");
  g_mb.desc[2] = text_new("Average communication fail rate");
  json_item_t *texts = json_parse(R"(["Offline", "Online"])");
  if (texts) (void)text_array_fr_json(texts, &g_mb.online_texts);
  json_delete(texts);
  // The first free instance that no slave's view can take (theirs are
  // multiples of 1000).
  uint32_t instance = 1;
  while (instance % MAP_VIEW_INSTANCE_STEP == 0 ||
         object_find(&default_app_layer, object_id(OBJECT_STRUCTURED_VIEW, instance)))
    ++instance;
  g_mb.view = g_mb.top && g_mb.view_desc
                  ? map_view_create(g_mb.top, instance, g_mb.view_desc, MAP_NODE_COLLECTION)
                  : nullptr;
  if (!g_mb.view || !g_mb.desc[0] || !g_mb.desc[1] || !g_mb.desc[2] || !g_mb.online_texts) {
    LOG_ERROR_AS(k_gw, "mbmaster_map_start", "create structured view failed");
    return -1;
  }
  if (object_attach(&default_app_layer, g_mb.view) < 0) {
    LOG_ERROR_AS(k_gw, "mbmaster_map_start", "attach structured view failed");
    return -1;
  }
  return 0;
}

void _module_view_free() noexcept {
  map_view_destroy(g_mb.view);
  g_mb.view = nullptr;
  namechain_free(g_mb.top);
  g_mb.top = nullptr;
  text_free(g_mb.view_desc);
  g_mb.view_desc = nullptr;
  for (text_t *&t : g_mb.desc) {
    text_free(t);
    t = nullptr;
  }
  text_array_free(g_mb.online_texts);
  g_mb.online_texts = nullptr;
}

// The "script" member: every script loaded; 0 or -1.
int _load_scripts(json_item_t *scripts) noexcept {
  constexpr const char *k_func = "mbmaster_map_start";
  if (!json_has_children(scripts)) return 0;
  (void)trans_lua_init();
  for (json_item_t *sc : json_children(scripts)) {
    if (!json_is_string(sc)) {
      LOG_ERROR_AS(k_gw, k_func, "invalid script item: %s", sc->key);
      return -1;
    }
    const char *err = trans_lua_add_script(sc->key, sc->string, nullptr);
    if (!err) continue;
    if (strchr(err, '\n')) {
      log_raw("%s\r\n", err);
    } else {
      // "[ERROR]<script> init: <text>": the script stands where a function's name goes.
      char who[300];
      snprintf(who, sizeof who, "%s init", sc->key);
      LOG_ERROR_AS(k_gw, who, "%s", err);
    }
    return -1;
  }
  return 0;
}

}  // namespace

// ---- lookups --------------------------------------------------------------------------

mb_master_t *mb_master_find(const char *name) noexcept {
  return name ? name_tree_find<mb_master_t, &mb_master_t::node>(&g_mb.masters, name) : nullptr;
}
mb_slave_rt_t *mb_slave_find(mb_master_t *m, const char *name) noexcept {
  return m && name ? name_tree_find<mb_slave_rt_t, &mb_slave_rt_t::node>(&m->slaves, name) : nullptr;
}
mb_master_t *mb_master_first() noexcept {
  rb_node_t *n = rb_first(&g_mb.masters);
  return n ? container_of(n, &mb_master_t::node) : nullptr;
}
mb_master_t *mb_master_next(mb_master_t *m) noexcept {
  rb_node_t *n = rb_next(&m->node);
  return n ? container_of(n, &mb_master_t::node) : nullptr;
}
mb_slave_rt_t *mb_slave_first(mb_master_t *m) noexcept {
  rb_node_t *n = rb_first(&m->slaves);
  return n ? container_of(n, &mb_slave_rt_t::node) : nullptr;
}
mb_slave_rt_t *mb_slave_next(mb_slave_rt_t *s) noexcept {
  rb_node_t *n = rb_next(&s->node);
  return n ? container_of(n, &mb_slave_rt_t::node) : nullptr;
}

mbmaster_task_t *mb_serial_task_create(reqrsp_bus_t *bus, uint8_t station, const mb_serial_para_t *p,
                                       uint32_t timeout_ms) noexcept {
  const uint32_t frame_us = uint32_t{p->frame_ms} * 1000;
  return p->ascii ? mbmaster_asc_task_create(bus, station, p->baud, p->parity, frame_us, timeout_ms * 1000)
                  : mbmaster_rtu_task_create(bus, station, p->baud, p->parity, frame_us, timeout_ms * 1000);
}

// ---- the module -------------------------------------------------------------------------

int mbmaster_map_init() noexcept {
  map_module_t &m = g_mb.module;
  m.name = "modbus_master";
  m.start = mbmaster_map_start;
  m.stop = mbmaster_map_stop;
  m.mib = mbmaster_mib;
  const int r = map_register(&m);
  if (r < 0) LOG_ERROR(k_gw, "register map failed");
  return r;
}

void mbmaster_map_exit() noexcept { map_unregister(&g_mb.module); }

int mbmaster_map_start(json_item_t *conf, json_item_t *devices) noexcept {
  if (!conf) {
    LOG_ERROR(k_gw, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(conf) && !json_is_array(conf)) {
    LOG_ERROR(k_gw, "invalid config json type");
    return -EINVAL;
  }
  if (g_mb.view) {
    LOG_ERROR(k_gw, "already started");
    return -1;
  }
  if (!default_app_layer.device) {
    LOG_DEBUG(k_gw, "no default device for modbus master to run on");
    return 0;
  }
  list_link_t parsed;
  auto fail = [&parsed]() noexcept {
    while (!list_empty(&parsed)) _master_def_free(container_of(list_first(&parsed), &mb_master_def_t::link));
    mbmaster_map_stop();
    return -1;
  };
  if (_module_view() < 0) return fail();
  json_item_t *masters = conf;
  if (json_is_object(conf)) {
    masters = json_get_object_item(conf, "master");
    if (!json_is_array(masters)) {
      LOG_ERROR(k_gw, "invalid master item");
      return fail();
    }
    json_item_t *scripts = json_get_object_item(conf, "script");
    if (!json_is_object(scripts)) {
      LOG_ERROR(k_gw, "invalid script item");
      return fail();
    }
    if (_load_scripts(scripts) < 0) return fail();
    json_delete_item_from_object(conf, "script");
  }
  uint32_t nm = 0, nd = 0, np = 0;
  int i = 0;
  for (json_item_t *mj : json_children(masters)) {
    const int n = i++;
    if (!json_is_object(mj)) {
      LOG_ERROR(k_gw, "invalid %d masters item", n);
      return fail();
    }
    const map_enable_t e = map_def_enabled(mj);
    if (e == map_enable_t::bad) {
      LOG_ERROR(k_gw, "invalid enable item in %d masters", n);
      return fail();
    }
    if (e == map_enable_t::off) continue;
    mb_master_def_t *m = parseMaster(mj, devices);
    if (!m) {
      LOG_ERROR(k_gw, "parse %d masters failed", n);
      return fail();
    }
    list_push_tail(&parsed, &m->link);
    ++nm;
    nd += m->nslaves;
    np += m->npoints;
    if (!map_capacity_fits(nm, 0, 0)) {
      LOG_ERROR(k_gw, "too many master");
      return fail();
    }
    if (!map_capacity_fits(0, nd, 0)) {
      LOG_ERROR(k_gw, "too many device to map");
      return fail();
    }
    if (!map_capacity_fits(0, 0, np)) {
      LOG_ERROR(k_gw, "too many point to map");
      return fail();
    }
  }
  for (mb_master_def_t *m : list_range<&mb_master_def_t::link>(&parsed)) {
    if (master_rt_init(m) < 0) {
      LOG_ERROR(k_gw, "init master info failed");
      return fail();
    }
  }
  while (!list_empty(&parsed)) _master_def_free(container_of(list_first(&parsed), &mb_master_def_t::link));
  bool any = false;
  for (mb_master_t *m = mb_master_first(); m && !any; m = mb_master_next(m)) any = mb_slave_first(m) != nullptr;
  if (!any) {
    map_view_destroy(g_mb.view);
    g_mb.view = nullptr;
  }
  trans_lua_cleanup(true);
  (void)tp_start(tp_default());
  if (json_is_object(conf)) {
    json_delete_item_from_object(conf, "master");
    for (json_item_t *item : json_children(conf)) LOG_WARN(k_gw, "unknown item: %s", item->key);
  }
  // Polling begins once everything stands.
  for (mb_master_t *m = mb_master_first(); m; m = mb_master_next(m))
    for (mb_slave_rt_t *s = mb_slave_first(m); s; s = mb_slave_next(s)) mb_slave_start(s);
  return 0;
}

void mbmaster_map_stop() noexcept {
  mb_mib_drop_all();
  // The view goes before the status objects that it lists.
  map_view_destroy(g_mb.view);
  g_mb.view = nullptr;
  while (mb_master_t *m = mb_master_first()) _master_destroy(m);
  _module_view_free();
  trans_lua_cleanup(false);
}
