// Modbus master map, the polling side: read bands built from the sorted
// points, a completed read decoded into the objects, online and offline, and
// the communication-status objects. The scheduler (mbmaster_sched.cpp)
// decides when to read and reaches this file through the slave's ops.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/app_module.h"
#include "app/cov.h"
#include "app/svc_device.h"
#include "gateway/mbmaster_internal.h"

namespace {

constexpr int k_gw = k_mb_gw_level;

// A band created due at once: its last poll lies 600 s back.
constexpr uint32_t k_band_due_ticks = 12000;

unsigned _count(const mb_point_t *p) noexcept { return mb_point_data_len(&p->fmt); }
bool _write_only(const mb_point_t *p) noexcept { return p->mode == MB_WRITE_ONLY; }
bool _is_output(const mb_point_t *p) noexcept { return mb_point_kind(&p->fmt) == mb_kind_t::output; }
bool _is_value(const mb_point_t *p) noexcept { return mb_point_kind(&p->fmt) == mb_kind_t::value; }
bool _reg(const mb_point_t *p) noexcept { return mb_point_on_registers(&p->fmt); }
bool _writable_reg(const mb_point_t *p) noexcept { return p->writable && _reg(p); }
bool _oos(const mb_point_t *p) noexcept { return object_out_of_service(p->obj); }
const char *_pname(const mb_point_t *p) noexcept { return p->obj->name->name; }

const char *_label(const mb_slave_rt_t *s) noexcept { return map_device_label(s->name); }

// P goes right behind E (Part of the sort order).
bool _behind(const mb_point_t *e, const mb_point_t *p) noexcept {
  if (e->address < p->address) return true;
  if (e->address != p->address) return false;
  const unsigned ce = _count(e), cp = _count(p);
  if (cp < ce) return true;
  if (cp != ce) return false;
  if (cp >= 2) return true;
  if (!_writable_reg(p)) return true;
  if (!mb_point_bit_field(&p->fmt) || !e->writable) return false;
  if (_is_value(p)) return true;
  if (_is_value(e)) return false;
  return mb_point_bit_offset(&p->fmt) >= mb_point_bit_offset(&e->fmt);
}

mb_band_t *_band_new(const mb_point_t *p, bool table) noexcept {
  auto *b = new (std::nothrow) mb_band_t{};
  if (!b) return nullptr;
  b->start = p->address;
  b->len_flags = static_cast<uint16_t>(_count(p) | (_reg(p) ? MB_BAND_REG : 0) | (table ? MB_BAND_TABLE : 0));
  b->last_poll = mb_now() - k_band_due_ticks;
  return b;
}

void _status_set_reliability_ok(object_t *o) noexcept { object_reliability_set(o, RELIABILITY_NO_FAULT); }

float _delay_seconds(const mb_slave_rt_t *s) noexcept { return static_cast<float>(s->delay_acc) / 320.0f; }

// The slave whose status objects are numbered from ordinal n.
mb_slave_rt_t *_slave_by_ordinal(uint32_t n) noexcept {
  for (mb_master_t *m = mb_master_first(); m; m = mb_master_next(m))
    for (mb_slave_rt_t *s = mb_slave_first(m); s; s = mb_slave_next(s))
      if (s->ordinal == n) return s;
  return nullptr;
}

// The field value of a point into its object (kept in the point either way).
void _decode_point(mb_slave_rt_t *s, mb_band_t *b, mb_point_t *p, std::span<const uint8_t> data,
                   uint32_t now) noexcept {
  object_t *obj = p->obj;
  const unsigned i = p->address - b->start;
  const bool output = _is_output(p);
  const bool oos = _oos(p);
  p->reliability = RELIABILITY_NO_FAULT;
  bool valid = true;
  bool differs = false;
  const uint16_t mask = mb_point_reg_mask(&p->fmt);
  const unsigned nbytes = _count(p) * 2;
  const uint8_t *regs = _reg(p) && size_t{i} * 2 + nbytes <= data.size() ? data.data() + size_t{i} * 2 : nullptr;
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::binary: {
      const int bit = mb_decode_binary(&p->fmt, data, i);
      valid = bit >= 0;
      if (!valid) break;
      p->field_bit = static_cast<uint8_t>(bit);
      if (output) differs = p->commanded && p->written && p->written_bit != bit;
      else if (p->writable) p->written_bit = static_cast<uint8_t>(bit);
      break;
    }
    case mb_class_t::multistate: {
      const uint32_t st = mb_decode_multistate(&p->fmt, data, i);
      valid = st != 0;
      p->state = st;
      if (!valid) break;
      if (output) differs = p->commanded && p->written && p->written_state != st;
      else if (p->writable) p->written_state = st;
      break;
    }
    case mb_class_t::analog: {
      float v = NAN;
      if (p->fmt.raw == mb_raw_t::opaque) {
        const char *err = "";
        if (p->script && regs && trans_lua_has_m2b(p->script)) {
          trans_lua_info_t info;
          char desc[TEXT_MAX + 1];
          mb_point_script_info_fill(p, &info, desc);
          err = trans_lua_to_bacnet(p->script, &info, regs, &v);
        }
        // No value while the scripts are rebuilt: this read leaves the point alone.
        if (err && !*err && trans_lua_is_down() && p->script) return;
        if (err && *err) mb_point_script_failed(p, err, true);
        if (err) v = NAN;
      } else {
        v = mb_decode_analog(&p->fmt, data, i);
      }
      valid = !std::isnan(v);
      p->field = v;
      if (!valid) break;
      if (output) {
        if (p->commanded && p->written && regs) {
          if (mb_point_bit_field(&p->fmt)) differs = ((mb_wire_get(regs) ^ mb_wire_get(p->image)) & mask) != 0;
          else differs = memcmp(regs, p->image, nbytes) != 0;
        }
      } else if (p->writable) {
        p->last_written = v;
      }
      break;
    }
  }
  if (valid) {
    // An output's field value is its relinquish default; a BACnet write not
    // yet sent wins over the field's.
    const point_applying_scope applying(&p->hook);
    if (output) point_relinquish_default_set(obj, mb_point_family(p), mb_point_field_value(p));
    else if (!oos && !(p->writable && list_linked(&p->pending)))
      point_present_set(obj, mb_point_family(p), mb_point_field_value(p));
  }
  if (!valid) p->reliability = MB_RELIABILITY_UNRELIABLE_OTHER;
  if (output && p->encode_failed && p->commanded) p->reliability = RELIABILITY_PROCESS_ERROR;
  if (differs) {
    mb_point_readback_mismatch(p, now);
  } else if (p->writable) {
    if (regs && nbytes <= sizeof p->image) {
      memcpy(p->image, regs, nbytes);
      p->image_known = 1;
    }
    p->rewrite_count = 0;
    p->rewrite = 0;
  }
  p->has_read = 1;
  mb_point_show_reliability(p);
  (void)s;
}

}  // namespace

// ---- bands ---------------------------------------------------------------------------

void mb_sort_points(list_link_t *out, list_link_t *points, bool reg, bool writable_table) noexcept {
  const uint8_t table = static_cast<uint8_t>((reg ? 2 : 0) | (writable_table ? 1 : 0));
  for (mb_point_t *p : list_range<&mb_point_t::link>(points)) {
    if (static_cast<uint8_t>(mb_point_table(&p->fmt)) != table) continue;
    list_remove(&p->link);
    list_link_t *at = out;  // insert behind this link; the head: at the front
    for (list_link_t *l = out->prev; l != out; l = l->prev) {
      if (_behind(container_of(l, &mb_point_t::link), p)) {
        at = l;
        break;
      }
    }
    list_insert_between(&p->link, at, at->next);
  }
}

int mb_check_output_overlay(list_link_t *sorted) noexcept {
  const mb_point_t *prev = nullptr;
  uint32_t end = 0;
  for (mb_point_t *p : list_range<&mb_point_t::link>(sorted)) {
    if (!_is_output(p)) continue;
    // In bits: a register is 16 of them, a coil one.
    uint32_t start, stop;
    if (_reg(p)) {
      start = uint32_t{p->address} * 16 + mb_point_bit_offset(&p->fmt);
      stop = mb_point_bit_field(&p->fmt) ? start + mb_point_bit_len(&p->fmt) : uint32_t{p->address} * 16 + _count(p) * 16;
    } else {
      start = p->address;
      stop = start + 1;
    }
    if (prev && start < end) {
      LOG_ERROR(k_gw, "%s conflict with %s", _pname(p), _pname(prev));
      return 0;
    }
    if (!prev || stop > end) {
      end = stop;
      prev = p;
    }
  }
  return 1;
}

int genReadBand(list_link_t *bands, list_link_t *sorted, unsigned group, unsigned unused, bool table) noexcept {
  mb_band_t *b = nullptr;
  const mb_point_t *w = nullptr;
  bool warned = false;
  for (mb_point_t *p : list_range<&mb_point_t::link>(sorted)) {
    const uint32_t pstart = p->address, pend = pstart + _count(p);
    if (_write_only(p)) {
      w = p;
      warned = false;
      if (b && pstart >= b->start && pstart < uint32_t{b->start} + mb_band_len(b)) {
        LOG_WARN(k_gw, "writeonly output %s overlap with other point", _pname(p));
        warned = true;
      }
      continue;
    }
    if (w && !warned && pstart < uint32_t{w->address} + _count(w)) {
      LOG_WARN(k_gw, "writeonly output %s overlap with other point", _pname(w));
      warned = true;
    }
    if (b) {
      const uint32_t bstart = b->start, bend = bstart + mb_band_len(b);
      if (pstart >= bstart && pend <= bend) {
        list_move_tail(&b->points, &p->link);
        continue;
      }
      const bool gap_ok = pstart <= bend || pstart - bend <= unused;
      const bool span_ok = pend - bstart <= group;
      const bool w_between = w && w->address < pstart && uint32_t{w->address} + _count(w) > bend;
      if (gap_ok && span_ok && !w_between) {
        b->len_flags = static_cast<uint16_t>((b->len_flags & ~MB_BAND_LEN_MASK) | (pend - bstart));
        list_move_tail(&b->points, &p->link);
        continue;
      }
    }
    b = _band_new(p, table);
    if (!b) {
      LOG_ERROR(k_gw, "not enough memory");
      return -ENOMEM;
    }
    list_push_tail(bands, &b->link);
    list_move_tail(&b->points, &p->link);
  }
  return 0;
}

int mb_slave_build_bands(mb_slave_rt_t *s, list_link_t *points, unsigned group_bit, unsigned unused_bit,
                         unsigned group_reg, unsigned unused_reg) noexcept {
  constexpr const char *k_func = "slave_rt_init";
  const char *label = namechain_to_text(s->name);
  list_link_t bits, regs;
  auto leftovers = [s](list_link_t *l) noexcept {
    while (!list_empty(l)) list_move_tail(&s->write_only, list_first(l));
  };
  auto undo = [points](list_link_t *l) noexcept {
    while (!list_empty(l)) list_move_tail(points, list_first(l));
  };
  mb_sort_points(&bits, points, false, true);
  if (!mb_check_output_overlay(&bits)) {
    LOG_ERROR_AS(k_gw, k_func, "check output overlay for %s failed", label);
    undo(&bits);
    return -1;
  }
  if (!s->coil_fr_discrete) {
    if (genReadBand(&s->bands, &bits, group_bit, unused_bit, true) < 0) return undo(&bits), -1;
    leftovers(&bits);
  }
  mb_sort_points(&bits, points, false, false);
  if (genReadBand(&s->bands, &bits, group_bit, unused_bit, false) < 0) return undo(&bits), -1;
  leftovers(&bits);
  unsigned largest = 0;
  for (mb_point_t *p : list_range<&mb_point_t::link>(points))
    if (_reg(p) && !_write_only(p) && _count(p) > largest) largest = _count(p);
  if (largest > group_reg) {
    group_reg = largest;
    LOG_INFO_AS(k_gw, k_func, "group_reg in %s is overrided to %u", label, group_reg);
  }
  mb_sort_points(&regs, points, true, true);
  if (!mb_check_output_overlay(&regs)) {
    LOG_ERROR_AS(k_gw, k_func, "check output overlay for %s failed", label);
    undo(&regs);
    return -1;
  }
  uint16_t addrs[1000];
  size_t na = 0;
  for (mb_point_t *p : list_range<&mb_point_t::link>(&regs))
    if (p->writable && mb_point_bit_field(&p->fmt) && na < std::size(addrs)) addrs[na++] = p->address;
  s->saver = saver_create(std::span<const uint16_t>(addrs, na));
  if (!s->saver) {
    LOG_ERROR_AS(k_gw, k_func, "create holding reg saver for %s failed", label);
    undo(&regs);
    return -1;
  }
  if (!s->holding_fr_input) {
    if (genReadBand(&s->bands, &regs, group_reg, unused_reg, true) < 0) return undo(&regs), -1;
    leftovers(&regs);
  }
  mb_sort_points(&regs, points, true, false);
  if (genReadBand(&s->bands, &regs, group_reg, unused_reg, false) < 0) return undo(&regs), -1;
  leftovers(&regs);
  if (!list_empty(points)) {
    LOG_ERROR_AS(k_gw, k_func, "points in slave(%s) should be empty now", label);
    return -1;
  }
  return 0;
}

// ---- reads -------------------------------------------------------------------------------

void mb_read_done(mb_slave_rt_t *s, mb_band_t *b, const uint8_t *data, int len, uint32_t now) noexcept {
  if (!s->marker) {
    // A running average of 16 times the lateness of a poll, in ticks.
    const int64_t late = static_cast<int64_t>(now - b->last_poll) - s->update_ms / TW_TICK_MS;
    const int64_t acc = std::llround(static_cast<double>(s->delay_acc) * 15.0 / 16.0) + late;
    s->delay_acc = acc < 0 ? 0 : static_cast<uint32_t>(acc);
    if (!object_out_of_service(s->delay)) ai_present_value_set(s->delay, _delay_seconds(s));
  }
  b->last_poll = now;
  const size_t n = len > 0 ? std::min<size_t>(static_cast<size_t>(len), sizeof s->io) : 0;
  if (n && data) memcpy(s->io, data, n);
  const std::span<const uint8_t> span(s->io, n);
  if ((b->len_flags & MB_BAND_REG) && ((b->len_flags & MB_BAND_TABLE) || s->holding_fr_input) && n >= 2)
    (void)saver_update(s->saver, b->start, span, static_cast<unsigned>(std::min<size_t>(mb_band_len(b), n / 2)));
  for (mb_point_t *p : list_range<&mb_point_t::link>(&b->points)) _decode_point(s, b, p, span, now);
  list_move_tail(&s->bands, &b->link);
  mb_band_t *head = container_of(list_first(&s->bands), &mb_band_t::link);
  if (s->marker && head == s->marker) {
    s->marker = nullptr;
    mb_slave_show_state(s, "mb_callback", true);
  }
}

// ---- online state and status objects --------------------------------------------------

void mb_point_script_info_fill(const mb_point_t *p, trans_lua_info_t *info, char *desc) noexcept {
  const mb_script_info_t i = mb_point_script_info(&p->fmt);
  info->single = static_cast<uint8_t>(i.single);
  info->bigint = static_cast<uint8_t>(i.bigint);
  info->float_order = static_cast<uint8_t>(i.flt);
  info->regcnt = static_cast<uint16_t>(i.regcnt);
  info->pname = p->obj->name->name;
  const std::string_view d = text_view(p->obj->description);
  if (!d.empty()) memcpy(desc, d.data(), d.size());
  desc[d.size()] = '\0';
  info->pdesc = desc;
}

void mb_point_script_failed(mb_point_t *p, const char *err, bool to_bacnet) noexcept {
  const char *name = trans_lua_script_name(p->script);
  if (strchr(err, '\n')) log_raw("%s\r\n", err);
  else log_raw("%s %s: %s\r\n", name, to_bacnet ? "modbus to bacnet" : "bacnet to modbus", err);
  if (strcmp(err, "not enough memory") == 0) {
    trans_lua_queue_reclaim();
    return;
  }
  (void)trans_lua_script_put(p->script);
  p->script = nullptr;
}

void mb_point_show_reliability(mb_point_t *p) noexcept {
  if (!_oos(p)) object_reliability_set(p->obj, p->reliability);
}

namespace {

// A slave's online and offline lines. Other slaves' lines never hold back
// its transitions (a site of its own); a slave that stays offline says so once.
void _tell_state(mb_slave_rt_t *s, const char *func, bool online) noexcept {
  if (online) {
    s->told_offline = 0;
    s->told_fail = 0;
    mb_slave_each_point(s, [](mb_point_t *p) { p->told_wfail = 0; });
  } else if (s->told_offline) {
    return;
  } else {
    s->told_offline = 1;
  }
  const char *tag = online ? "[INFO]" : "[WARN]";
  if (k_gw < (online ? LOG_LVL_INFO : LOG_LVL_WARN)) return;
  if (log_detail::g_limit_on.load(std::memory_order_relaxed) &&
      !log_site_pass(&s->state_site, tag, func, online ? "%s online" : "%s offline"))
    return;
  log_write(tag, func, online ? "%s online" : "%s offline", _label(s));
}

void _set_online(mb_slave_rt_t *s, bool offline) noexcept {
  if (s->layer) {
    dcc_set_status_duration(&s->layer->dcc, offline ? dcc_state::offline : dcc_state::enable, 0);
  } else if (offline) {
    for (mb_band_t *b : list_range<&mb_band_t::link>(&s->bands))
      for (mb_point_t *p : list_range<&mb_point_t::link>(&b->points)) {
        p->reliability = RELIABILITY_COMMUNICATION_FAILURE;
        mb_point_show_reliability(p);
      }
    for (mb_point_t *p : list_range<&mb_point_t::link>(&s->write_only)) {
      if (!p->valid) continue;
      p->reliability = RELIABILITY_COMMUNICATION_FAILURE;
      mb_point_show_reliability(p);
    }
  }
  s->offline = offline;
  if (!object_out_of_service(s->online)) bi_present_value_set(s->online, offline ? 0 : 1);
}

}  // namespace

void mb_slave_show_state(mb_slave_rt_t *s, const char *func, bool online) noexcept {
  if (func) _tell_state(s, func, online);
  _set_online(s, !online);
}

namespace {
// Which of the three status objects: its hook state in the slave.
void _status_refresh(object_t *obj, int which) noexcept {
  const uint32_t inst = object_id_instance(obj->id);
  mb_slave_rt_t *s = _slave_by_ordinal(inst / 5 + 1);
  if (!s) return;
  if (point_hook_service(&s->status_hooks[which], obj) != point_service_t::back) return;
  _status_set_reliability_ok(obj);
  switch (which) {
    case 0:
      bi_present_value_set(obj, s->offline ? 0 : 1);
      break;
    case 1:
      ai_present_value_set(obj, _delay_seconds(s));
      break;
    default:
      ai_present_value_set(obj, mb_slave_fail_rate(s));
      break;
  }
}

// The point of a read-only object just returned to service: reliability and value from the field.
void _refresh(object_t *obj) noexcept {
  mb_point_t *p = mb_point_of(obj);
  if (p->hook.applying || point_hook_service(&p->hook, obj) != point_service_t::back) return;
  const point_applying_scope applying(&p->hook);
  object_reliability_set(obj, p->reliability);
  // A failed read leaves NaN or state 0, which the setter refuses; a bit
  // counts only from a good read.
  const point_family_t f = mb_point_family(p);
  if (f != point_family_t::binary || (p->has_read && p->reliability == RELIABILITY_NO_FAULT))
    point_present_set(obj, f, mb_point_field_value(p));
}
}  // namespace

void mb_comm_online_refresh(object_t *obj) noexcept { _status_refresh(obj, 0); }
void mb_comm_delay_refresh(object_t *obj) noexcept { _status_refresh(obj, 1); }
void mb_comm_failrate_refresh(object_t *obj) noexcept { _status_refresh(obj, 2); }
void mb_point_refresh_analog(object_t *obj) noexcept { _refresh(obj); }
void mb_point_refresh_binary(object_t *obj) noexcept { _refresh(obj); }
void mb_point_refresh_multistate(object_t *obj) noexcept { _refresh(obj); }
