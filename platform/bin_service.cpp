// Binary management service: request-code dispatch, the code list and the
// raw memory requests.
#include "platform/bin_service.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/raii.h"

#ifndef LOG_LEVEL_BIN_SERVICE
#define LOG_LEVEL_BIN_SERVICE LOG_LEVEL_DEFAULT
#endif
// The guard word of the raw memory requests; set it per build with
// -DBIN_SERVICE_RAW_GUARD=0x....
#ifndef BIN_SERVICE_RAW_GUARD
#define BIN_SERVICE_RAW_GUARD 0x52D0C0DEu
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_BIN_SERVICE;
constexpr uint32_t k_guard = BIN_SERVICE_RAW_GUARD;
constexpr size_t k_max_ranges = 4;
// First byte of the code-list reply.
constexpr uint8_t k_list_tag = 3;

struct raw_range_t {
  uint32_t addr;
  uint32_t size;  // 0: free entry
  uint8_t *mem;
  bool writable;
};

struct bin_state_t {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  uint8_t initialised = 0;
  bin_service_handler_t handlers[BIN_SERVICE_CODES] = {};
  raw_range_t ranges[k_max_ranges] = {};
};
constinit bin_state_t g_bin;

// The exposed memory for [addr, addr + size), or none; size >= 1.
uint8_t *_find_range(uint32_t addr, uint32_t size, bool write) noexcept {
  mutex_guard lock(&g_bin.mutex);
  for (const raw_range_t &r : g_bin.ranges) {
    if (r.size == 0 || (write && !r.writable)) continue;
    // Compared by offsets, so no sum can wrap.
    if (addr >= r.addr && size <= r.size && addr - r.addr <= r.size - size) return r.mem + (addr - r.addr);
  }
  return nullptr;
}

// Sends `n` bytes (malloc'd `body`, or none for an empty reply).
int _reply(connect_info_t *conn, uint8_t *body, uint32_t n) noexcept {
  conn->data = body;
  conn->len = n;
  return connect_mng_echo(conn) < 0 ? 0 : 1;
}

int bin_service_list(connect_info_t *conn, std::span<const uint8_t> payload) noexcept {
  if (!payload.empty()) {
    LOG_WARN(k_log_level, "invalid data");
    connect_mng_drop(conn);
    return 0;
  }
  auto *body = static_cast<uint8_t *>(malloc(2));
  if (!body) {
    LOG_ERROR(k_log_level, "not enough memory");
    connect_mng_drop(conn);
    return 0;
  }
  uint8_t bits = 0;
  {
    mutex_guard lock(&g_bin.mutex);
    for (uint32_t k = 0; k < BIN_SERVICE_CODES; ++k)
      if (g_bin.handlers[k]) bits = static_cast<uint8_t>(bits | 1u << k);
  }
  body[0] = k_list_tag;
  body[1] = bits;
  return _reply(conn, body, 2);
}

int bin_service_read_raw(connect_info_t *conn, std::span<const uint8_t> payload) noexcept {
  if (payload.size() != 12) {
    LOG_WARN(k_log_level, "invalid data size");
    connect_mng_drop(conn);
    return 0;
  }
  const uint32_t addr = bytes_get_be32(&payload[4]);
  const uint32_t size = bytes_get_be32(&payload[8]);
  if (bytes_get_be32(&payload[0]) != k_guard) {
    LOG_WARN(k_log_level, "magic not match");
  } else if (size < 1 || size > BIN_SERVICE_RAW_MAX) {
    LOG_WARN(k_log_level, "request length not in range of 1~%d", static_cast<int>(BIN_SERVICE_RAW_MAX));
  } else if (const uint8_t *src = _find_range(addr, size, false); !src) {
    LOG_WARN(k_log_level, "address(0x%08x) size(%u) is not exposed", addr, size);
  } else {
    auto *body = static_cast<uint8_t *>(malloc(size));
    if (body) {
      memcpy(body, src, size);
      return _reply(conn, body, size);
    }
    LOG_ERROR(k_log_level, "not enough memory");
  }
  connect_mng_drop(conn);
  return 0;
}

int bin_service_write_raw(connect_info_t *conn, std::span<const uint8_t> payload) noexcept {
  if (payload.size() < 9 || payload.size() > 8 + BIN_SERVICE_RAW_MAX) {
    LOG_WARN(k_log_level, "invalid data size");
    connect_mng_drop(conn);
    return 0;
  }
  const uint32_t addr = bytes_get_be32(&payload[4]);
  const auto size = static_cast<uint32_t>(payload.size() - 8);
  if (bytes_get_be32(&payload[0]) != k_guard) {
    LOG_WARN(k_log_level, "magic not match");
  } else if (uint8_t *dst = _find_range(addr, size, true); !dst) {
    LOG_WARN(k_log_level, "address(0x%08x) size(%u) is not exposed for writing", addr, size);
  } else {
    memcpy(dst, &payload[8], size);
    return _reply(conn, nullptr, 0);
  }
  connect_mng_drop(conn);
  return 0;
}

int bin_service_connect_handler(connect_info_t *conn) noexcept {
  if (conn->len < 4) {
    LOG_WARN(k_log_level, "not enough data");
    connect_mng_drop(conn);
    return 0;
  }
  // The request body is ours from here; the handler's reply takes its place.
  uint8_t *body = conn->data;
  const uint32_t len = conn->len;
  conn->data = nullptr;
  conn->len = 0;
  const uint32_t code = bytes_get_be32(body);
  bin_service_handler_t handler = nullptr;
  {
    mutex_guard lock(&g_bin.mutex);
    if (code < BIN_SERVICE_CODES) handler = g_bin.handlers[code];
  }
  int r = 0;
  if (!handler) {
    LOG_WARN(k_log_level, "unknown request(%d)", static_cast<int>(code));
    connect_mng_drop(conn);
  } else {
    r = handler(conn, std::span<const uint8_t>(body + 4, len - 4));
  }
  free(body);
  return r;
}

}  // namespace

int bin_service_register(uint32_t code, bin_service_handler_t handler) noexcept {
  if (code >= BIN_SERVICE_CODES || !handler) {
    LOG_ERROR(k_log_level, "invalid argument");
    return -EINVAL;
  }
  mutex_guard lock(&g_bin.mutex);
  if (g_bin.handlers[code]) {
    LOG_ERROR(k_log_level, "handler already set");
    return -1;
  }
  g_bin.handlers[code] = handler;
  return 0;
}

void bin_service_unregister(uint32_t code) noexcept {
  if (code >= BIN_SERVICE_CODES) {
    LOG_ERROR(k_log_level, "invalid argument");
    return;
  }
  mutex_guard lock(&g_bin.mutex);
  if (!g_bin.handlers[code]) {
    LOG_ERROR(k_log_level, "no handler found");
    return;
  }
  g_bin.handlers[code] = nullptr;
}

int bin_service_init() noexcept {
  if (g_bin.initialised) return 0;
  int r = connect_mng_register(CONNECT_MNG_SERVICE_BIN, bin_service_connect_handler);
  if (r < 0) {
    LOG_ERROR(k_log_level, "connect_mng register failed(%d)", r);
    return r;
  }
  r = bin_service_register(0, bin_service_list);
  if (r < 0) {
    LOG_ERROR(k_log_level, "register list function failed(%d)", r);
  } else if ((r = bin_service_register(1, bin_service_read_raw)) < 0) {
    LOG_ERROR(k_log_level, "register read raw function failed(%d)", r);
    bin_service_unregister(0);
  } else if ((r = bin_service_register(2, bin_service_write_raw)) < 0) {
    LOG_ERROR(k_log_level, "register write raw function failed(%d)", r);
    bin_service_unregister(1);
    bin_service_unregister(0);
  }
  if (r < 0) {
    connect_mng_unregister(CONNECT_MNG_SERVICE_BIN);
    return r;
  }
  g_bin.initialised = 1;
  return 0;
}

void bin_service_exit() noexcept {
  if (!g_bin.initialised) return;
  bin_service_unregister(2);
  bin_service_unregister(1);
  bin_service_unregister(0);
  connect_mng_unregister(CONNECT_MNG_SERVICE_BIN);
  g_bin.initialised = 0;
}

int bin_service_expose(uint32_t addr, void *mem, uint32_t size, bool writable) noexcept {
  if (!mem || size == 0 || size - 1 > UINT32_MAX - addr) {
    LOG_ERROR(k_log_level, "invalid argument");
    return -EINVAL;
  }
  mutex_guard lock(&g_bin.mutex);
  for (raw_range_t &r : g_bin.ranges) {
    if (r.size != 0) continue;
    r = {addr, size, static_cast<uint8_t *>(mem), writable};
    return 0;
  }
  LOG_ERROR(k_log_level, "no room for another range");
  return -ENOSPC;
}

void bin_service_unexpose(uint32_t addr) noexcept {
  mutex_guard lock(&g_bin.mutex);
  for (raw_range_t &r : g_bin.ranges)
    if (r.size != 0 && r.addr == addr) r = {};
}

uint32_t bin_service_raw_guard() noexcept { return k_guard; }
