// Modbus master map, the write side, entered from the object model through
// the value hooks: BACnet writes kept pending and handed to the scheduler
// (mbmaster_sched.cpp) to expedite, the next pending write built one point
// per request with bit fields merged through the saver, a completed write,
// and read-back mismatches rewritten with a backoff.
#include <cmath>
#include <cstring>

#include "app/cov.h"
#include "gateway/mbmaster_internal.h"

namespace {

bool _output(const mb_point_t *p) noexcept { return mb_point_kind(&p->fmt) == mb_kind_t::output; }

uint32_t _ms_since(uint32_t now, uint32_t tick) noexcept { return (now - tick) * TW_TICK_MS; }

enum class build_t : uint8_t { write, skip, later };

// The request and its data (in s->io) for one pending point.
build_t _build(mb_slave_rt_t *s, mb_point_t *p, mbmaster_req_t *req, uint32_t *len) noexcept {
  const bool reg = mb_point_on_registers(&p->fmt);
  const bool field = mb_point_bit_field(&p->fmt);
  const unsigned n = mb_point_data_len(&p->fmt);
  uint8_t image[MB_IMAGE_MAX]{};
  bool send = p->rewrite || (_output(p) && !p->written);
  // The value of the point's object to write.
  const uint32_t present = point_present(p->obj, mb_point_family(p));
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::binary: {
      const uint8_t v = static_cast<uint8_t>(present);
      send = send || v != p->written_bit;
      if (!send) return build_t::skip;
      p->written_bit = v;
      if (reg) mb_encode_binary_reg(&p->fmt, v, std::span<uint8_t, 2>(image, 2));
      else image[0] = static_cast<uint8_t>((v ^ p->fmt.polarity) & 1);
      break;
    }
    case mb_class_t::multistate: {
      const uint32_t st = present;
      send = send || st != p->written_state;
      if (!send) return build_t::skip;
      if (!mb_encode_state(&p->fmt, st, image)) return build_t::skip;
      p->written_state = st;
      break;
    }
    case mb_class_t::analog: {
      const float v = point_value_float(present);
      if (!send && p->image_known && v == p->last_written && !p->encode_failed) return build_t::skip;
      int ok = 0;
      if (p->fmt.raw != mb_raw_t::opaque) {
        ok = mb_encode_point(&p->fmt, v, image);
      } else if (p->script && trans_lua_has_b2m(p->script)) {
        trans_lua_info_t info;
        char desc[TEXT_MAX + 1];
        mb_point_script_info_fill(p, &info, desc);
        const char *err = trans_lua_to_modbus(p->script, &info, v, image);
        ok = !err;
        if (err && *err) mb_point_script_failed(p, err, false);
      }
      if (!ok) {
        if (p->fmt.raw == mb_raw_t::opaque && trans_lua_is_down()) return build_t::later;
        p->encode_failed = 1;
        if (_output(p)) {
          p->reliability = RELIABILITY_PROCESS_ERROR;
          mb_point_show_reliability(p);
        }
        return build_t::skip;
      }
      p->encode_failed = 0;
      p->last_written = v;
      const uint16_t m = mb_point_reg_mask(&p->fmt);
      const bool differs = field ? ((mb_wire_get(image) ^ mb_wire_get(p->image)) & m) != 0
                                 : memcmp(image, p->image, n * 2) != 0;
      if (!send && p->image_known && !differs) return build_t::skip;
      break;
    }
  }
  if (reg && field) {
    // The whole register: the field's bits new, the others as last known.
    const uint16_t m = mb_point_reg_mask(&p->fmt);
    saver_entry_t *e = saver_find(s->saver, p->address);
    const uint16_t w = e ? saver_merge(e, m, mb_wire_get(image), _output(p) && p->commanded)
                         : static_cast<uint16_t>(mb_wire_get(image) & m);
    mb_wire_put(image, w);
  } else if (reg) {
    (void)saver_update(s->saver, p->address, std::span<const uint8_t>(image, n * 2), n);
  }
  if (reg) {
    memcpy(p->image, image, n * 2);
    p->image_known = 1;
  }
  memcpy(s->io, image, reg ? n * 2 : 1);
  *len = reg ? n * 2 : 1;
  const bool single = n == 1 && (reg ? s->single_reg : s->single_coil);
  *req = mbpdu_req_write(reg, p->address, static_cast<uint16_t>(single ? 0 : n));
  return build_t::write;
}

}  // namespace

mb_point_t *mb_write_next(mb_slave_rt_t *s, mbmaster_req_t *req, uint32_t *len) noexcept {
  const uint32_t now = mb_now();
  while (!list_empty(&s->pending)) {
    mb_point_t *p = container_of(list_first(&s->pending), &mb_point_t::pending);
    const bool wo = p->mode == MB_WRITE_ONLY;
    // Images and bit merges start from the field's value.
    if (!wo && !p->has_read) return nullptr;
    if (wo && _output(p)) {
      // Never read: the commanded value is its field value too.
      const point_applying_scope applying(&p->hook);
      const point_family_t f = mb_point_family(p);
      point_relinquish_default_set(p->obj, f, point_present(p->obj, f));
    }
    const build_t b = _build(s, p, req, len);
    if (b == build_t::later) return nullptr;
    list_remove(&p->pending);
    if (b == build_t::skip) continue;
    if (wo) {
      if (!p->valid) {
        p->valid = 1;
        p->reliability = RELIABILITY_NO_FAULT;
        mb_point_show_reliability(p);
      }
      // Every write rotates it, so that the refresh reaches the others too.
      list_move_tail(&s->write_only, &p->link);
      p->write_tick = now;
    }
    p->rewrite = 0;
    p->written = 1;
    return p;
  }
  return nullptr;
}

void mb_write_done(mb_slave_rt_t *s, bool ok, uint32_t now) noexcept {
  mb_point_t *p = s->in_flight;
  s->in_flight = nullptr;
  if (p) {
    p->write_tick = now;
    if (p->mode == MB_WRITE_ONLY) {
      p->reliability = ok ? RELIABILITY_NO_FAULT : RELIABILITY_COMMUNICATION_FAILURE;
      mb_point_show_reliability(p);
    }
  }
  // A slave that only writes has no read to tell its state: its writes do.
  if (list_empty(&s->bands) && ok == static_cast<bool>(s->offline)) {
    mb_slave_show_state(s, "mb_callback", ok);
  }
}

void mb_point_queue_write(mb_point_t *p) noexcept {
  mb_slave_rt_t *s = p->slave;
  if (_output(p)) p->commanded = 1;
  if (list_linked(&p->pending)) return;
  list_push_tail(&s->pending, &p->pending);
  if (s->pending.next != &p->pending || s->pending.prev != &p->pending) return;
  if (p->has_read || p->mode == MB_WRITE_ONLY) mb_slave_expedite(s);
}

void mb_point_cancel_write(mb_point_t *p) noexcept {
  list_remove(&p->pending);
  if (!p->commanded) return;
  p->commanded = 0;
  p->rewrite = 0;
  p->rewrite_count = 0;
  if (mb_point_bit_field(&p->fmt) && mb_point_table(&p->fmt) == mb_table_t::holding)
    saver_release(saver_find(p->slave->saver, p->address), mb_point_reg_mask(&p->fmt));
}

void mb_point_readback_mismatch(mb_point_t *p, uint32_t now) noexcept {
  const bool tolerant = p->mode == MB_WRITE_TOLERANCE;
  if (!tolerant) p->reliability = MB_RELIABILITY_UNRELIABLE_OTHER;
  if (p->rewrite) return;
  mb_slave_rt_t *s = p->slave;
  const uint32_t t = _ms_since(now, p->write_tick);
  const bool go = tolerant ? t >= s->offline_ms
                           : t >= uint64_t{p->rewrite_count} * s->update_ms || t >= s->offline_ms;
  if (!go) return;
  if (!list_linked(&p->pending)) list_push_tail(&s->pending, &p->pending);
  p->rewrite = 1;
  if (!tolerant && p->rewrite_count < 255) ++p->rewrite_count;
}

// ---- value hooks -------------------------------------------------------------------------

namespace {

// A writable value: out of service cancels, back in service restores the
// field's value (without writing it back), any other change is a write.
void _value_hook(object_t *obj) noexcept {
  mb_point_t *p = mb_point_of(obj);
  if (p->hook.applying) return;
  switch (point_hook_service(&p->hook, obj)) {
    case point_service_t::out:
      mb_point_cancel_write(p);
      return;
    case point_service_t::in:
      mb_point_queue_write(p);
      return;
    case point_service_t::back:
      break;
  }
  const point_applying_scope applying(&p->hook);
  object_reliability_set(obj, p->reliability);
  if (!p->has_read) return;
  // The value last written or read; the setter refuses NaN and a state
  // outside 1..states.
  uint32_t v = 0;
  switch (mb_point_class(&p->fmt)) {
    case mb_class_t::analog: v = point_float_bits(p->last_written); break;
    case mb_class_t::binary: v = p->written_bit; break;
    case mb_class_t::multistate: v = p->written_state; break;
  }
  point_present_set(obj, mb_point_family(p), v);
}

void _output_hook(object_t *obj) noexcept {
  mb_point_t *p = mb_point_of(obj);
  if (p->hook.applying) return;
  const point_service_t service = point_hook_service(&p->hook, obj);
  if (service == point_service_t::out || !point_commanded(obj, mb_point_family(p))) {
    mb_point_cancel_write(p);
    return;
  }
  if (service == point_service_t::back) object_reliability_set(obj, p->reliability);
  mb_point_queue_write(p);
}

}  // namespace

void mb_value_hook_av(object_t *obj) noexcept { _value_hook(obj); }
void mb_value_hook_bv(object_t *obj) noexcept { _value_hook(obj); }
void mb_value_hook_msv(object_t *obj) noexcept { _value_hook(obj); }
void mb_output_hook_ao(object_t *obj) noexcept { _output_hook(obj); }
void mb_output_hook_bo(object_t *obj) noexcept { _output_hook(obj); }
void mb_output_hook_mso(object_t *obj) noexcept { _output_hook(obj); }
