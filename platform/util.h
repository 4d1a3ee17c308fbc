// Small shared helpers: random bytes, the coarse monotonic clock, hexadecimal
// and IPv4 texts, float texts, the transient text ring, a needle search over a
// stream that arrives in pieces and an adaptive retry interval.
// (Whole-file reading and JSON file loading live in platform/util_file.h.)
#pragma once

#include <cstddef>
#include <cstdint>

// ---- random ------------------------------------------------------------------

// Fills buf with n bytes from the kernel's source without blocking; when the
// pool is not ready yet the rest comes from random() (seeded once per process).
// 0; -22 when n != 0 and buf is missing; -1 when the system source fails.
[[nodiscard]] int get_random(void *buf, size_t n) noexcept;
// The same through a 128-byte cache: small requests are served from it, one
// of 128 bytes or more is read directly. -22 without a buffer.
[[nodiscard]] int get_random_buf(void *buf, size_t n) noexcept;

// ---- clocks (coarse monotonic) -----------------------------------------------

// Milliseconds, wrapping at 2^32; 0 on failure.
uint32_t current_mono_millisecond() noexcept;
// Nanoseconds; 0 on failure.
uint64_t current_mono_nanosecond() noexcept;
// Nanoseconds of the fine monotonic clock, for intervals shorter than the
// coarse clock's step (a millisecond or more); 0 on failure.
uint64_t fine_mono_nanosecond() noexcept;

// ---- texts -------------------------------------------------------------------

// Two lower-case hexadecimal digits per byte and a NUL into out (2n + 1 bytes).
// Returns 2n.
size_t hex_encode(char *out, const uint8_t *bytes, size_t n) noexcept;

// Reads "a.b.c.d[/prefix][:port]" from text. Each address number and the port
// take C's automatic base (decimal, 0x hexadecimal, leading-0 octal) and digits
// only: no sign, no blank, at least one digit, overflow refused.
// addr (optional) receives the address in network byte order.
// prefix (optional, in-out): "/" and 0..32 in decimal sets it; without "/" the
//   value already in it must be at most 32 and stays.
// port (optional, in-out): ":" and 1..65535 sets it; without ":" the value
//   already in it must be non-zero and stays. The prefix comes before the port.
// decimal_only: every number is decimal, leading zeros included ("010" is 10).
// Returns the position behind the parsed text, or nullptr on failure (the outs
// may then hold partial results).
const char *parse_ipv4(const char *text, uint32_t *addr, uint16_t *port, uint8_t *prefix,
                       bool decimal_only = false) noexcept;

// Room that float_to_text needs ("-3.4028235e+38" and the NUL fit).
inline constexpr size_t FLOAT_TEXT_SIZE = 16;
// NaN: "" (0); infinities: "1e309" / "-1e309"; integral values up to 16777215
// in magnitude: "%d"; others "%.7e". out holds FLOAT_TEXT_SIZE bytes.
// Returns the characters written.
int float_to_text(char *out, float v) noexcept;

// Size of the transient text ring.
inline constexpr size_t TEXT_RING_SIZE = 8192;
// A block of n bytes (1..256, else nullptr) from the shared transient ring, its
// last byte set to NUL. Blocks are contiguous; one that does not fit before the
// ring's end starts again at its beginning. A block stays intact until the ring
// comes round to it again: for at least TEXT_RING_SIZE - 512 further bytes
// (exactly TEXT_RING_SIZE when every block has one size dividing it). For texts
// printed or copied at once. Any thread.
char *text_ring_alloc(size_t n) noexcept;

// ---- search and timing ------------------------------------------------------

// Returned by memmem_inc for missing buffers or prematched >= needle length.
inline constexpr ptrdiff_t MEMMEM_INC_ERROR = PTRDIFF_MIN;
// Finds needle in a stream that arrives in pieces. prematched: needle bytes
// that matched at the very end of the previous piece (0 at the start).
// Returns r, the needle's start as an offset from hay's first byte:
//   -prematched <= r < 0 : the match began r bytes before this piece;
//   r + needlelen <= haylen : full match;
//   r < haylen otherwise : partial match at the end, the next prematched is haylen - r;
//   r == haylen : no match (next prematched 0).
// The offset is never turned into a pointer here; callers add it to hay only
// when it is >= 0. MEMMEM_INC_ERROR for bad arguments (with an error line).
ptrdiff_t memmem_inc(const void *hay, size_t haylen, const void *needle, size_t needlelen,
                     size_t prematched) noexcept;

// Next retry interval from the current one and the time elapsed since the
// last demand: sooner demands lengthen it toward maximum, long pauses shorten
// it toward minimum, in proportion to step. Products are 64-bit; the maximum
// is taken at most 65535 (0 counts as 1) so every result fits 16 bits.
uint16_t adaptive_interval(uint32_t current, uint32_t elapsed, uint32_t minimum, uint32_t maximum,
                           uint32_t step) noexcept;
