// Modbus value codecs, state maps and the holding-register saver.
#include "gateway/mb_codec.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <new>

#include "gateway/gateway_log.h"

namespace {

constexpr int k_log_level = GATEWAY_LOG_LEVEL;

uint32_t _bits_mask(unsigned bits) noexcept { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Registers of the point at register offset i, or none when data is short.
const uint8_t *_regs_at(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept {
  const size_t need = (size_t{i} + mb_point_data_len(f)) * 2;
  return need <= data.size() ? data.data() + size_t{i} * 2 : nullptr;
}

// The point's registers joined, with its byte order.
uint64_t _raw_bits(const mb_format_t *f, const uint8_t *p) noexcept {
  const mb_byte_order_t o = mb_point_byte_order(f);
  return mb_regs_to_u64(p, mb_point_data_len(f), o.byte_reverse, o.little_endian);
}

// A float rounded (halves away from zero) and clamped to [lo, hi], compared
// as doubles before any conversion to an integer type (a double hi may be
// rounded up to a power of two: reaching it gives hi).
int64_t _clamp_signed(float r, int64_t lo, int64_t hi) noexcept {
  const double d = std::round(static_cast<double>(r));
  if (!(d > static_cast<double>(lo))) return lo;  // NaN is excluded by the caller
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}
uint64_t _clamp_u64(float r) noexcept {
  const double d = std::round(static_cast<double>(r));
  if (!(d > 0)) return 0;
  // The largest u64 is no float: 2^64 and above give all ones.
  if (d >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(d);
}

// count registers of v, least significant first, into out in the point's order.
void _put_regs(const mb_format_t *f, uint64_t v, std::span<uint8_t> out) noexcept {
  const unsigned n = mb_point_data_len(f);
  const mb_byte_order_t o = mb_point_byte_order(f);
  for (unsigned k = 0; k < n; ++k) {
    const unsigned pos = o.little_endian ? k : n - 1 - k;
    mb_reg_put(out.data() + pos * 2, static_cast<uint16_t>(v >> (16 * k)), o.byte_reverse);
  }
}

}  // namespace

unsigned mb_point_data_len(const mb_format_t *f) noexcept {
  if (!mb_point_on_registers(f) || mb_point_bit_field(f)) return 1;
  return f->layout + 1u;
}

mb_byte_order_t mb_point_byte_order(const mb_format_t *f) noexcept {
  if (mb_point_data_len(f) == 1) return {(f->order & MB_BYTE_REVERSE) != 0, false};
  if (mb_point_class(f) == mb_class_t::analog && (f->raw == mb_raw_t::f32 || f->raw == mb_raw_t::f64))
    return {(f->order & MB_FLOAT_BYTE_REVERSE) != 0, (f->order & MB_FLOAT_LITTLE_ENDIAN) != 0};
  return {(f->order & MB_INT_BYTE_REVERSE) != 0, (f->order & MB_INT_LITTLE_ENDIAN) != 0};
}

uint16_t mb_reg_get(const uint8_t *p, bool byte_reverse) noexcept {
  return byte_reverse ? static_cast<uint16_t>(p[1] << 8 | p[0]) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void mb_reg_put(uint8_t *p, uint16_t v, bool byte_reverse) noexcept {
  p[byte_reverse ? 1 : 0] = static_cast<uint8_t>(v >> 8);
  p[byte_reverse ? 0 : 1] = static_cast<uint8_t>(v);
}

uint64_t mb_regs_to_u64(const uint8_t *bytes, unsigned n, bool byte_reverse, bool little_endian) noexcept {
  uint64_t v = 0;
  n = std::min(n, 4u);
  for (unsigned k = 0; k < n; ++k) {
    const unsigned pos = little_endian ? n - 1 - k : k;
    v = v << 16 | mb_reg_get(bytes + pos * 2, byte_reverse);
  }
  return v;
}

uint16_t mb_point_reg_mask(const mb_format_t *f) noexcept {
  const unsigned len = mb_point_bit_len(f);
  const auto m = static_cast<uint16_t>(_bits_mask(len) << mb_point_bit_offset(f));
  // As a wire word: the octets the register's value travels in.
  uint8_t b[2];
  mb_reg_put(b, m, (f->order & MB_BYTE_REVERSE) != 0);
  return mb_wire_get(b);
}

// ---- decoding ------------------------------------------------------------------------

int mb_decode_binary(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept {
  int bit;
  if (!mb_point_on_registers(f)) {
    if (i / 8 >= data.size()) return -1;
    bit = data[i / 8] >> (i % 8) & 1;
  } else {
    const uint8_t *p = _regs_at(f, data, i);
    if (!p) return -1;
    bit = mb_reg_get(p, (f->order & MB_BYTE_REVERSE) != 0) >> mb_point_bit_offset(f) & 1;
  }
  return bit ^ (f->polarity & 1);
}

uint32_t mb_decode_multistate(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept {
  const uint8_t *p = _regs_at(f, data, i);
  if (!p || !f->map) return 0;
  uint64_t raw = _raw_bits(f, p);
  if (mb_point_bit_field(f)) raw = raw >> mb_point_bit_offset(f) & _bits_mask(mb_point_bit_len(f));
  const int s = state_map_find_value(f->map, static_cast<uint32_t>(raw));
  return s < 0 ? 0 : static_cast<uint32_t>(s) + 1;
}

double mb_decode_raw(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept {
  const uint8_t *p = _regs_at(f, data, i);
  if (!p) return NAN;
  const uint64_t raw = _raw_bits(f, p);
  switch (f->raw) {
    case mb_raw_t::f32:
      return std::bit_cast<float>(static_cast<uint32_t>(raw));
    case mb_raw_t::f64:
      return std::bit_cast<double>(raw);
    case mb_raw_t::u64:
      return static_cast<double>(raw);
    case mb_raw_t::s64:
      return static_cast<double>(static_cast<int64_t>(raw));
    case mb_raw_t::u32:
      return static_cast<uint32_t>(raw);
    case mb_raw_t::s32:
      return static_cast<int32_t>(static_cast<uint32_t>(raw));
    case mb_raw_t::u16:
    case mb_raw_t::s16: {
      // The field moved to the register's top, then back down: arithmetically
      // for s16, so that the field's top bit is its sign.
      const unsigned len = mb_point_bit_len(f);
      const unsigned up = 16 - mb_point_bit_offset(f) - len;
      const auto top = static_cast<uint16_t>(static_cast<uint16_t>(raw) << up);
      if (f->raw == mb_raw_t::u16) return top >> (16 - len);
      return static_cast<int16_t>(top) >> (16 - len);
    }
    case mb_raw_t::opaque:
      return NAN;
  }
  return NAN;
}

float mb_decode_analog(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept {
  const double raw = mb_decode_raw(f, data, i);
  return static_cast<float>(raw * static_cast<double>(f->scale) + static_cast<double>(f->offset));
}

// ---- encoding --------------------------------------------------------------------------

int mb_encode_point(const mb_format_t *f, float value, std::span<uint8_t> out) noexcept {
  if (out.size() < size_t{mb_point_data_len(f)} * 2 || f->raw == mb_raw_t::opaque || std::isnan(value) ||
      f->scale == 0)
    return 0;
  const double raw = (static_cast<double>(value) - f->offset) / f->scale;
  if (std::isnan(raw)) return 0;
  uint64_t v = 0;
  const auto r = static_cast<float>(raw);
  switch (f->raw) {
    case mb_raw_t::f32:
      v = std::bit_cast<uint32_t>(r);
      break;
    case mb_raw_t::f64:
      v = std::bit_cast<uint64_t>(raw);
      break;
    case mb_raw_t::u64:
      v = _clamp_u64(r);
      break;
    case mb_raw_t::s64:
      v = static_cast<uint64_t>(_clamp_signed(r, INT64_MIN, INT64_MAX));
      break;
    case mb_raw_t::u32:
      v = static_cast<uint64_t>(_clamp_signed(r, 0, UINT32_MAX));
      break;
    case mb_raw_t::s32:
      v = static_cast<uint64_t>(_clamp_signed(r, INT32_MIN, INT32_MAX));
      break;
    case mb_raw_t::u16:
    case mb_raw_t::s16: {
      const unsigned w = mb_point_bit_len(f);
      const int64_t hi = f->raw == mb_raw_t::u16 ? (int64_t{1} << w) - 1 : (int64_t{1} << (w - 1)) - 1;
      const int64_t lo = f->raw == mb_raw_t::u16 ? 0 : -(int64_t{1} << (w - 1));
      // Only the field's bits: the rest of the register is the saver's.
      v = (static_cast<uint64_t>(_clamp_signed(r, lo, hi)) & _bits_mask(w)) << mb_point_bit_offset(f);
      break;
    }
    case mb_raw_t::opaque:
      return 0;
  }
  _put_regs(f, v, out);
  return 1;
}

int mb_encode_state(const mb_format_t *f, uint32_t state, std::span<uint8_t> out) noexcept {
  if (!f->map || state < 1 || state > f->map->count || out.size() < size_t{mb_point_data_len(f)} * 2) return 0;
  uint64_t v = f->map->values[state - 1];
  if (mb_point_bit_field(f)) v = (v & _bits_mask(mb_point_bit_len(f))) << mb_point_bit_offset(f);
  _put_regs(f, v, out);
  return 1;
}

void mb_encode_binary_reg(const mb_format_t *f, uint8_t value, std::span<uint8_t, 2> out) noexcept {
  const unsigned bit = (value ^ f->polarity) & 1u;
  mb_reg_put(out.data(), static_cast<uint16_t>(bit << mb_point_bit_offset(f)), (f->order & MB_BYTE_REVERSE) != 0);
}

// ---- state maps ------------------------------------------------------------------------

state_map_t *state_map_create(const json_item_t *array, unsigned bits) noexcept {
  if (bits < 1 || bits > 32) {
    LOG_ERROR(k_log_level, "invalid bits(%u)", bits);
    return nullptr;
  }
  if (!json_is_array(array)) {
    LOG_ERROR(k_log_level, "not a JSON Array");
    return nullptr;
  }
  const size_t n = json_child_count(array);
  const double lo = -std::ldexp(1.0, static_cast<int>(bits) - 1);
  const double hi = std::ldexp(1.0, static_cast<int>(bits)) - 1;
  const uint32_t mask = _bits_mask(bits);
  auto *map = new (std::nothrow) state_map_t{};
  if (map) {
    map->values = new (std::nothrow) uint32_t[n ? n : 1];
    map->sorted = new (std::nothrow) state_map_t::pair_t[n ? n : 1];
  }
  if (!map || !map->values || !map->sorted) {
    LOG_ERROR(k_log_level, "not enough memory");
    state_map_free(map);
    return nullptr;
  }
  map->bits = static_cast<uint8_t>(bits);
  map->count = static_cast<uint32_t>(n);
  int i = 0;
  for (json_item_t *item : json_children(array)) {
    if (!json_is_number(item)) {
      LOG_ERROR(k_log_level, "item %d is not a number", i);
      state_map_free(map);
      return nullptr;
    }
    const double v = item->number;
    if (!(v >= lo && v <= hi)) {
      LOG_ERROR(k_log_level, "item %d value(%lf) out of range", i, v);
      state_map_free(map);
      return nullptr;
    }
    // Negative values are the field's two's complement.
    const auto raw = static_cast<uint32_t>(static_cast<int64_t>(v)) & mask;
    map->values[i] = raw;
    map->sorted[i] = {static_cast<uint32_t>(i), raw};
    ++i;
  }
  std::sort(map->sorted, map->sorted + n, [](const auto &a, const auto &b) { return a.raw < b.raw; });
  for (size_t k = 1; k < n; ++k) {
    if (map->sorted[k].raw == map->sorted[k - 1].raw) {
      LOG_ERROR(k_log_level, "duplicate value(%u)", map->sorted[k].raw);
      state_map_free(map);
      return nullptr;
    }
  }
  return map;
}

void state_map_free(state_map_t *map) noexcept {
  if (!map) return;
  delete[] map->values;
  delete[] map->sorted;
  delete map;
}

int state_map_find_value(const state_map_t *map, uint32_t raw) noexcept {
  if (!map) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  raw &= _bits_mask(map->bits);
  size_t lo = 0, hi = map->count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint32_t v = map->sorted[mid].raw;
    if (v == raw) return static_cast<int>(map->sorted[mid].index);
    if (v < raw) lo = mid + 1;
    else hi = mid;
  }
  return -ENODATA;
}

// ---- saver ---------------------------------------------------------------------------------

saver_t *saver_create(std::span<const uint16_t> addresses) noexcept {
  auto *s = new (std::nothrow) saver_t{};
  if (s && !addresses.empty()) s->entries = new (std::nothrow) saver_entry_t[addresses.size()]{};
  if (!s || (!addresses.empty() && !s->entries)) {
    LOG_ERROR(k_log_level, "not enough memory");
    saver_free(s);
    return nullptr;
  }
  for (uint16_t a : addresses)
    if (s->count == 0 || s->entries[s->count - 1].address != a) s->entries[s->count++] = {a, 0, 0};
  return s;
}

void saver_free(saver_t *saver) noexcept {
  if (!saver) return;
  delete[] saver->entries;
  delete saver;
}

saver_entry_t *saver_find(saver_t *saver, uint16_t address) noexcept {
  if (!saver) return nullptr;
  saver_entry_t *end = saver->entries + saver->count;
  saver_entry_t *e = std::lower_bound(saver->entries, end, address,
                                      [](const saver_entry_t &x, uint16_t a) { return x.address < a; });
  return e != end && e->address == address ? e : nullptr;
}

int saver_update(saver_t *saver, uint16_t address, std::span<const uint8_t> bytes, unsigned count) noexcept {
  if (!saver) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (count == 0 || uint32_t{address} + count > 65536 || bytes.size() < size_t{count} * 2) {
    LOG_ERROR(k_log_level, "len(%u) out of range", count);
    return -ERANGE;
  }
  saver_entry_t *end = saver->entries + saver->count;
  saver_entry_t *e = std::lower_bound(saver->entries, end, address,
                                      [](const saver_entry_t &x, uint16_t a) { return x.address < a; });
  for (; e != end && e->address < uint32_t{address} + count; ++e) {
    const uint16_t reg = mb_wire_get(bytes.data() + (e->address - address) * 2);
    e->value = static_cast<uint16_t>((reg & ~e->mask) | (e->value & e->mask));
  }
  return 0;
}

uint16_t saver_merge(saver_entry_t *e, uint16_t m, uint16_t image, bool commanded) noexcept {
  const auto w = static_cast<uint16_t>((image & m) | (e->value & ~m));
  if (commanded) {
    const auto o = static_cast<uint16_t>(e->mask & ~m);
    e->value = static_cast<uint16_t>((w & ~o) | (e->value & o));
    e->mask = static_cast<uint16_t>(o | m);
  } else {
    e->value = static_cast<uint16_t>((w & ~e->mask) | (e->value & e->mask));
  }
  return w;
}

void saver_release(saver_entry_t *e, uint16_t m) noexcept {
  if (e) e->mask = static_cast<uint16_t>(e->mask & ~m);
}

// ---- conversion scripts --------------------------------------------------------------------

mb_script_info_t mb_point_script_info(const mb_format_t *f) noexcept {
  const uint8_t o = f->order;
  return {
      .single = (o & MB_BYTE_REVERSE) ? 1 : 2,
      .bigint = ((o & MB_INT_LITTLE_ENDIAN) ? 0 : 2) + ((o & MB_INT_BYTE_REVERSE) ? 1 : 2),
      .flt = ((o & MB_FLOAT_LITTLE_ENDIAN) ? 0 : 2) + ((o & MB_FLOAT_BYTE_REVERSE) ? 1 : 2),
      .regcnt = static_cast<int>(mb_point_data_len(f)),
  };
}
