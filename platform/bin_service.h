// Binary management service (service type 1): a request body is a u32
// big-endian request code and the code's payload; a reply body is whatever
// the code's handler sends. Codes: 0 lists the codes, 1 and 2 read and write
// daemon memory exposed for them behind a guard word, 3 and 4 read packet
// captures (registered by the capture service).
#pragma once

#include <cstdint>
#include <span>

#include "platform/connect_mng.h"

inline constexpr uint32_t BIN_SERVICE_CODES = 5;
// Largest transfer of one raw memory request.
inline constexpr uint32_t BIN_SERVICE_RAW_MAX = 16384;

// A code's handler: the payload behind the code (freed after it returns).
// It replies with connect_mng_echo, drops, or keeps the connection to reply
// later, under the rules of connect_mng.h; non-zero when it replied.
using bin_service_handler_t = int (*)(connect_info_t *conn, std::span<const uint8_t> payload) noexcept;

// Attaches the service and its codes 0, 1 and 2; 0 or negative. A second call returns 0.
[[nodiscard]] int bin_service_init() noexcept;
// Detaches codes 2, 1, 0 and the service.
void bin_service_exit() noexcept;
// 0; -22 for a code of 5 or more or no handler; -1 when the code is taken.
[[nodiscard]] int bin_service_register(uint32_t code, bin_service_handler_t handler) noexcept;
// Clears a code (an error line for a bad or empty code).
void bin_service_unregister(uint32_t code) noexcept;

// Exposes `size` bytes at `mem` to the raw requests as the 32-bit wire
// addresses addr .. addr + size - 1, for reading, and for writing too when
// `writable`. Nothing is exposed unless a component asks: raw requests are
// refused then. 0; -22 for a bad range; -28 when the table (4) is full.
[[nodiscard]] int bin_service_expose(uint32_t addr, void *mem, uint32_t size, bool writable) noexcept;
// Withdraws what bin_service_expose gave for addr.
void bin_service_unexpose(uint32_t addr) noexcept;
// The guard word every raw request must carry (a build setting, BIN_SERVICE_RAW_GUARD).
[[nodiscard]] uint32_t bin_service_raw_guard() noexcept;
