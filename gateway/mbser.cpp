// Modbus RTU and ASCII tasks over the RS-485 request/response bus; the
// contract is in mbtask.h. The bus hands an ASCII reply over as it came off
// the line, ':' and CR LF included (its expected length counts them): the
// callback checks and strips them before the hex digits are decoded.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "datalink/reqrsp.h"
#include "gateway/mbtask.h"

namespace {

struct mbser_task_t {
  mbmaster_task_t head;
  reqrsp_task_t *rr = nullptr;
  uint32_t lead_us = 0;
  uint32_t timeout_us = 0;
};

// Station, PDU and CRC (RTU) or LRC (ASCII, before encoding).
constexpr int k_adu_max = 1 + MBPDU_MAX + 2;
// ':', two digits per byte of station, PDU and LRC, CR LF.
constexpr int k_asc_max = 2 * (1 + MBPDU_MAX + 1) + 3;

bool _is_serial(const mbmaster_task_t *t) noexcept {
  return t->type == MBMASTER_TYPE_RTU || t->type == MBMASTER_TYPE_ASC;
}

mbser_task_t *_serial(mbmaster_task_t *t) noexcept { return reinterpret_cast<mbser_task_t *>(t); }

void _done(mbser_task_t *t, int result, std::span<const uint8_t> data) noexcept {
  t->head.result = static_cast<int16_t>(result);
  if (result != 0) data = {};
  if (t->head.cb)
    t->head.cb(&t->head, result, t->head.last_req, data.data(), static_cast<int>(data.size()));
}

// The bus's completion, on the default loop. The task may be queued again or
// destroyed by the callback: nothing touches it afterwards.
void mbser_callback(void *user, int result, const uint8_t *rsp, int len) noexcept {
  auto *t = static_cast<mbser_task_t *>(user);
  if (result < 0) return _done(t, result, {});
  std::span<const uint8_t> frame(rsp, rsp ? static_cast<size_t>(len) : 0);
  uint8_t decoded[k_adu_max];
  if (t->head.type == MBMASTER_TYPE_RTU) {
    const int n = rtu_crc16_check(frame);
    if (n < 0) return _done(t, n, {});
    frame = frame.first(static_cast<size_t>(n));
  } else {
    const size_t n = frame.size();
    if (n < 3 || frame[0] != ':' || frame[n - 2] != '\r' || frame[n - 1] != '\n')
      return _done(t, MBMASTER_ASC_DECODE, {});
    const int m = asc_decode(decoded, frame.subspan(1, n - 3));
    if (m < 0) return _done(t, m, {});
    frame = {decoded, static_cast<size_t>(m)};
  }
  std::span<const uint8_t> data;
  const int r = mbpdu_check_response(t->head.unit, t->head.last_req, frame, &data);
  _done(t, r, data);
}

int mbser_task_queue(mbmaster_task_t *task, mbmaster_req_t req, std::span<const uint8_t> data) noexcept {
  if (!_is_serial(task)) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "invalid type(%u)", task->type);
    return -EINVAL;
  }
  mbser_task_t *t = _serial(task);
  uint8_t adu[k_adu_max];
  adu[0] = task->unit;
  const int n = mbpdu_encode_request(req, std::span(adu).subspan(1, MBPDU_MAX), data);
  if (n < 0) return n;
  size_t len = static_cast<size_t>(n) + 1;
  const int rsp_len = mbpdu_response_len(req);
  uint8_t asc[k_asc_max];
  const uint8_t *frame = adu;
  uint32_t expect;
  if (task->type == MBMASTER_TYPE_RTU) {
    const uint16_t crc = rtu_crc16({adu, len});
    adu[len++] = static_cast<uint8_t>(crc);
    adu[len++] = static_cast<uint8_t>(crc >> 8);
    expect = static_cast<uint32_t>(rsp_len + 2);
  } else {
    adu[len] = asc_lrc({adu, len});
    len++;
    const int m = asc_encode(asc, {adu, len});
    if (m < 0) return m;
    frame = asc;
    len = static_cast<size_t>(m);
    expect = static_cast<uint32_t>(2 * rsp_len + 5);
  }
  const int r = reqrsp_task_queue(t->rr, frame, static_cast<int>(len), t->lead_us, t->timeout_us, expect);
  if (r == 0) task->last_req = req;
  return r;
}

bool mbser_task_cancel(mbmaster_task_t *task) noexcept {
  if (!_is_serial(task)) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "invalid type(%u)", task->type);
    return false;
  }
  return reqrsp_task_cancel(_serial(task)->rr) == 1;
}

void mbser_task_destroy(mbmaster_task_t *task) noexcept {
  if (!_is_serial(task)) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "invalid type(%u)", task->type);
    return;
  }
  mbser_task_t *t = _serial(task);
  (void)reqrsp_task_cancel(t->rr);
  reqrsp_task_destroy(t->rr);
  delete t;
}

constexpr mbmaster_task_ops_t k_mbser_ops = {mbser_task_queue, mbser_task_cancel, mbser_task_destroy};

mbmaster_task_t *_create(const char *func, uint32_t type, reqrsp_bus_t *bus, uint32_t station, uint32_t baud,
                         uint8_t parity, uint32_t us, uint32_t timeout_us) noexcept {
  if (!bus) {
    LOG_ERROR_AS(MBMASTER_LOG_LEVEL, func, "null argument");
    return nullptr;
  }
  if (station < 1 || station > 247) {
    LOG_ERROR_AS(MBMASTER_LOG_LEVEL, func, "invalid slave(%u)", station);
    return nullptr;
  }
  if (baud < MBSER_BAUD_MIN || baud > MBSER_BAUD_MAX) {
    LOG_ERROR_AS(MBMASTER_LOG_LEVEL, func, "invalid baudrate(%u)", baud);
    return nullptr;
  }
  auto *t = new (std::nothrow) mbser_task_t{};
  if (!t) {
    LOG_ERROR_AS(MBMASTER_LOG_LEVEL, func, "not enough memory");
    return nullptr;
  }
  reqrsp_spec_t spec;
  mbser_line_spec(&spec, &t->lead_us, type, baud, parity, us);
  t->rr = reqrsp_task_create(bus, &spec, mbser_callback, t);
  if (!t->rr) {
    LOG_ERROR_AS(MBMASTER_LOG_LEVEL, func, "create reqrsp task failed");
    delete t;
    return nullptr;
  }
  t->head.type = type;
  t->head.unit = static_cast<uint8_t>(station);
  t->head.ops = &k_mbser_ops;
  t->timeout_us = timeout_us;
  return &t->head;
}

}  // namespace

void mbser_line_spec(reqrsp_spec_t *spec, uint32_t *lead_us, uint32_t type, uint32_t baud, uint8_t parity,
                     uint32_t us) noexcept {
  *spec = {};
  baud = std::clamp(baud, MBSER_BAUD_MIN, MBSER_BAUD_MAX);
  const double b = baud;
  const double a = std::min(baud, 19200u);
  const bool none = parity == MBSER_PARITY_NONE;  // two stop bits
  const bool ten_bits = parity == MBSER_PARITY_NONE1;
  cmpak_spec_t &s = spec->spec;
  s.brr = static_cast<uint32_t>((8192000000ull + baud / 2) / baud);
  s.two_stop = none;
  s.parity = ten_bits ? 0 : parity;
  if (type == MBMASTER_TYPE_ASC) {
    s.seven_bit = 1;
    s.mode = std::min(us / 5, 0x00FFFFFFu) | 0x21u << 24;
    spec->prefix[0] = ':';
    spec->suffix[0] = '\r';
    spec->suffix[1] = '\n';
    *lead_us = 0;
    return;
  }
  // 3.5 characters, counting the speed as at most 19200 baud.
  const double t35 = (ten_bits ? 35000000.0 : 38500000.0) / a;
  const double gap = none ? t35 - 1000000.0 / b : t35;
  s.t1 = s.t2 = static_cast<uint16_t>(gap * 0.988 / 5);
  // Quiet time before a request: t3.5 and the character that ends the reply.
  const double lead = (t35 + (ten_bits ? 9500000.0 : 10500000.0) / b) * 1.012;
  *lead_us = std::max(static_cast<uint32_t>(lead), us);
}

mbmaster_task_t *mbmaster_rtu_task_create(reqrsp_bus_t *bus, uint32_t station, uint32_t baud, uint8_t parity,
                                          uint32_t leading_us, uint32_t timeout_us) noexcept {
  return _create(__func__, MBMASTER_TYPE_RTU, bus, station, baud, parity, leading_us, timeout_us);
}

mbmaster_task_t *mbmaster_asc_task_create(reqrsp_bus_t *bus, uint32_t station, uint32_t baud, uint8_t parity,
                                          uint32_t silence_us, uint32_t timeout_us) noexcept {
  return _create(__func__, MBMASTER_TYPE_ASC, bus, station, baud, parity, silence_us, timeout_us);
}

uint32_t mbmaster_serial_task_get_reply_us(const mbmaster_task_t *task) noexcept {
  if (!task) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "null argument");
    return 0;
  }
  if (!_is_serial(task)) {
    LOG_ERROR(MBMASTER_LOG_LEVEL, "invalid type(%u)", task->type);
    return 0;
  }
  return reqrsp_task_rsp_us(reinterpret_cast<const mbser_task_t *>(task)->rr);
}
