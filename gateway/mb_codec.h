// Modbus value codecs of the Modbus master map: registers and bits of a read
// reply to BACnet values and back (data type, byte and word order, bit field,
// scale and offset, clamps), the state maps of multi-state points and the
// holding-register saver that lets bit fields share one register.
// Pure: no I/O, no objects; every register is built from its octets, so any
// host byte order gives the same values. Default event loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/json.h"

// ---- point format -------------------------------------------------------------

// Address tables: bit 0 set for the writable ones, bit 1 for registers.
enum class mb_table_t : uint8_t { discrete = 0, coil = 1, input = 2, holding = 3 };
enum class mb_kind_t : uint8_t { input = 0, value = 1, output = 2 };
enum class mb_class_t : uint8_t { binary = 0, analog = 1, multistate = 2 };
// Raw kinds of analog points.
enum class mb_raw_t : uint8_t { u16, s16, u32, s32, u64, s64, f32, f64, opaque };

// Byte-order flags of a slave.
inline constexpr uint8_t MB_BYTE_REVERSE = 1;
inline constexpr uint8_t MB_INT_BYTE_REVERSE = 2;
inline constexpr uint8_t MB_INT_LITTLE_ENDIAN = 4;
inline constexpr uint8_t MB_FLOAT_BYTE_REVERSE = 8;
inline constexpr uint8_t MB_FLOAT_LITTLE_ENDIAN = 16;

// Kind bits of a point: table (2 bits), object kind (2), class (2), bit field.
inline constexpr uint8_t mb_kind_bits(mb_table_t t, mb_kind_t k, mb_class_t c, bool bit_field) noexcept {
  return static_cast<uint8_t>(static_cast<uint8_t>(t) | static_cast<uint8_t>(k) << 2 |
                              static_cast<uint8_t>(c) << 4 | (bit_field ? 0x40 : 0));
}
// Layout: a bit field's offset (low 4 bits) and length (high 4 bits, 1..15),
// else the register count - 1.
inline constexpr uint8_t mb_layout_field(unsigned offset, unsigned length) noexcept {
  return static_cast<uint8_t>((offset & 15) | (length & 15) << 4);
}

struct state_map_t;

// How one point's value lies in the field.
struct mb_format_t {
  uint8_t kind = 0;    // mb_kind_bits
  uint8_t layout = 0;  // mb_layout_field, or register count - 1
  uint8_t order = 0;   // MB_* of the slave
  mb_raw_t raw = mb_raw_t::u16;
  uint8_t polarity = 0;  // binary: the BACnet value is the field bit inverted
  float scale = 1;       // analog, not opaque
  float offset = 0;
  const state_map_t *map = nullptr;  // multistate
};

inline mb_table_t mb_point_table(const mb_format_t *f) noexcept { return static_cast<mb_table_t>(f->kind & 3); }
inline mb_kind_t mb_point_kind(const mb_format_t *f) noexcept { return static_cast<mb_kind_t>(f->kind >> 2 & 3); }
inline mb_class_t mb_point_class(const mb_format_t *f) noexcept { return static_cast<mb_class_t>(f->kind >> 4 & 3); }
inline bool mb_point_bit_field(const mb_format_t *f) noexcept { return (f->kind & 0x40) != 0; }
inline bool mb_point_on_registers(const mb_format_t *f) noexcept { return (f->kind & 2) != 0; }
inline unsigned mb_point_bit_offset(const mb_format_t *f) noexcept { return mb_point_bit_field(f) ? f->layout & 15 : 0; }
inline unsigned mb_point_bit_len(const mb_format_t *f) noexcept { return mb_point_bit_field(f) ? f->layout >> 4 : 16; }

// Registers (or bits: 1) that the point covers.
[[nodiscard]] unsigned mb_point_data_len(const mb_format_t *f) noexcept;

struct mb_byte_order_t {
  bool byte_reverse;   // a register's first octet is its low byte
  bool little_endian;  // the register at the lowest address is the least significant
};
[[nodiscard]] mb_byte_order_t mb_point_byte_order(const mb_format_t *f) noexcept;

// One register from its two octets.
[[nodiscard]] uint16_t mb_reg_get(const uint8_t *p, bool byte_reverse) noexcept;
void mb_reg_put(uint8_t *p, uint16_t v, bool byte_reverse) noexcept;
// n registers (1..4) at bytes joined into one value, the most significant first
// unless little_endian.
[[nodiscard]] uint64_t mb_regs_to_u64(const uint8_t *bytes, unsigned n, bool byte_reverse,
                                      bool little_endian) noexcept;
// The bits of a bit field (a whole register: 0xFFFF) as a wire word: the
// register's two octets as they travel, the first one high (see saver_t).
[[nodiscard]] uint16_t mb_point_reg_mask(const mb_format_t *f) noexcept;
// A register's two octets as a wire word, and back.
inline uint16_t mb_wire_get(const uint8_t *p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void mb_wire_put(uint8_t *p, uint16_t w) noexcept {
  p[0] = static_cast<uint8_t>(w >> 8);
  p[1] = static_cast<uint8_t>(w);
}

// ---- decoding a read reply ------------------------------------------------------

// The point at offset i of a band's data (bits for a bit band, registers for a
// register band). Data too short for the point gives an invalid value.
// Binary: the BACnet value (polarity applied), or -1.
[[nodiscard]] int mb_decode_binary(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept;
// Multistate: the state from 1, or 0 when the raw value is not in the map.
[[nodiscard]] uint32_t mb_decode_multistate(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept;
// Analog, not opaque: raw * scale + offset as a float; NaN is invalid.
[[nodiscard]] float mb_decode_analog(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept;
// The raw value of a non-opaque analog point before scale and offset.
[[nodiscard]] double mb_decode_raw(const mb_format_t *f, std::span<const uint8_t> data, unsigned i) noexcept;

// ---- encoding a write -------------------------------------------------------------

// The register image of an analog point (data_len * 2 octets at out) for the
// value: 1, or 0 when it cannot be encoded (NaN, an opaque type, out too
// small). Integers are rounded (halves away from zero) and clamped to the
// type's range, a bit field's value shifted to its offset.
[[nodiscard]] int mb_encode_point(const mb_format_t *f, float value, std::span<uint8_t> out) noexcept;
// The image of a multi-state point in state s (from 1): 1, or 0 for a state
// outside the map.
[[nodiscard]] int mb_encode_state(const mb_format_t *f, uint32_t state, std::span<uint8_t> out) noexcept;
// The image of a binary point on a register (its bit at the offset, the
// polarity applied): one register.
void mb_encode_binary_reg(const mb_format_t *f, uint8_t value, std::span<uint8_t, 2> out) noexcept;

// ---- state maps -----------------------------------------------------------------

// The raw value of each state and, sorted by raw value, (state index, raw) pairs.
struct state_map_t {
  uint8_t bits = 0;    // 1..32
  uint32_t count = 0;  // states, at least 1
  uint32_t *values = nullptr;  // count raw values, state order (masked to bits)
  struct pair_t {
    uint32_t index;
    uint32_t raw;
  } *sorted = nullptr;  // count pairs by raw
};

// From a JSON array of numbers, each within -2^(bits-1)..2^bits-1; NULL
// after an error line (not an array, not a number, out of range, a
// duplicate, no memory).
state_map_t *state_map_create(const json_item_t *array, unsigned bits) noexcept;
void state_map_free(state_map_t *map) noexcept;
// The state index (from 0) of a raw value, -ENODATA when none, -EINVAL
// without a map.
[[nodiscard]] int state_map_find_value(const state_map_t *map, uint32_t raw) noexcept;

// ---- holding-register saver ---------------------------------------------------------

// The last known content of each register that writable bit fields share,
// and the bits that commanded outputs own there. Masks and values are wire
// words (the two octets as they travel, the first high), so that a field's
// bits are the same bits whatever the host.
struct saver_entry_t {
  uint16_t address;
  uint16_t mask;   // owned by commanded outputs
  uint16_t value;  // the register's last known content
};
struct saver_t {
  uint32_t count = 0;
  saver_entry_t *entries = nullptr;  // by address
};

// One entry per distinct address (addresses sorted ascending). An empty saver
// for none; NULL after an error line.
saver_t *saver_create(std::span<const uint16_t> addresses) noexcept;
void saver_free(saver_t *saver) noexcept;
saver_entry_t *saver_find(saver_t *saver, uint16_t address) noexcept;
// count registers read or written at address: each entry in range takes the
// new content except its owned bits. 0, or -ERANGE for count 0 or a range
// past 65536 (logged), -EINVAL without saver.
int saver_update(saver_t *saver, uint16_t address, std::span<const uint8_t> bytes, unsigned count) noexcept;
// The register to write for a bit field with mask m whose new bits are in
// image: its bits from image, the others from the entry. A commanded output
// takes the bits over; any other write keeps the bits owned by outputs.
[[nodiscard]] uint16_t saver_merge(saver_entry_t *e, uint16_t m, uint16_t image, bool commanded) noexcept;
// A commanded bit field is cancelled: its bits are no longer owned.
void saver_release(saver_entry_t *e, uint16_t m) noexcept;

// ---- conversion scripts ---------------------------------------------------------------

// The integers of the point description handed to a conversion script.
struct mb_script_info_t {
  int single;  // 1 byte_reverse, else 2
  int bigint;  // (little endian ? 0 : 2) + (byte reverse ? 1 : 2)
  int flt;
  int regcnt;
};
[[nodiscard]] mb_script_info_t mb_point_script_info(const mb_format_t *f) noexcept;
