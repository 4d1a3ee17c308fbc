// Tag encodes and decodes per second for the values of typical
// ReadProperty-ACKs, and apdu_handler dispatches per second to a handler that
// only records the call.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/apdu_receive.h"
#include "app/app_layer.h"
#include "app/tag.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

volatile uint64_t g_sink;

// One ACK body: object id, property, [3] value [3], 10 tags in all.
constexpr int TAGS_PER_ACK = 10;
int encode_ack(std::span<uint8_t> out, uint32_t i) {
  int n = 0;
  n += encode_context_object_id(out.subspan(size_t(n)), 0, object_id(2, i & 0xFFFF));
  n += encode_context_enumerated(out.subspan(size_t(n)), 1, 85);
  n += encode_opening_tag(out.subspan(size_t(n)), 3);
  n += encode_application_real(out.subspan(size_t(n)), float(i) * 0.5f);
  n += encode_application_enumerated(out.subspan(size_t(n)), i & 3);
  const uint8_t flags = uint8_t(i << 4);
  n += encode_application_bits(out.subspan(size_t(n)), &flags, 4);
  n += encode_application_boolean(out.subspan(size_t(n)), i & 1);
  n += encode_application_unsigned(out.subspan(size_t(n)), i);
  n += encode_application_text(out.subspan(size_t(n)), "AHU-3 supply temp");
  n += encode_closing_tag(out.subspan(size_t(n)), 3);
  return n;
}

uint64_t decode_ack(std::span<const uint8_t> in) {
  uint64_t acc = 0;
  uint32_t u;
  float f;
  bool b;
  bitstring_t bits;
  charstring_t s;
  size_t pos = 0;
  auto step = [&](int rc) {
    if (rc > 0) pos += size_t(rc);
    acc += uint32_t(rc);
  };
  step(decode_context_object_id(in.subspan(pos), 0, &u));
  acc += u;
  step(decode_context_enumerated(in.subspan(pos), 1, &u));
  step(decode_enclosed_length(in.subspan(pos), 3) > 0 ? decode_opening_tag(in.subspan(pos), 3) : -1);
  step(decode_application_real(in.subspan(pos), &f));
  step(decode_application_enumerated(in.subspan(pos), &u));
  step(decode_application_bitstring(in.subspan(pos), &bits));
  step(decode_application_boolean(in.subspan(pos), &b));
  step(decode_application_unsigned(in.subspan(pos), &u));
  step(decode_application_character_string(in.subspan(pos), &s));
  step(decode_closing_tag(in.subspan(pos), 3));
  return acc + u + b + s.length;
}

uint64_t g_calls;
void recording_handler(app_layer_t *, confirmed_request_t *req, buf_t *reply, const bacnet_address_t *) noexcept {
  ++g_calls;
  reply->data[0] = 0x20;
  reply->data[1] = req->invoke_id;
  reply->data[2] = req->service_choice;
  reply->length = 3;
}

}  // namespace

int main() {
  app_log_level = 0;
  constexpr uint32_t n = 2000000;
  uint8_t buf[128];

  double t0 = now_s();
  uint64_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) acc += uint32_t(encode_ack(buf, i));
  double dt = now_s() - t0;
  g_sink = acc;
  printf("tag encodes (ReadProperty-ACK mix)   %8.1f M tags/s  (%.1f ns per ACK body)\n",
         n * TAGS_PER_ACK / dt / 1e6, dt / n * 1e9);

  const int len = encode_ack(buf, 12345);
  t0 = now_s();
  acc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    buf[7] = uint8_t(i);  // keep the compiler from hoisting the work
    acc += decode_ack({buf, size_t(len)});
  }
  dt = now_s() - t0;
  g_sink = acc;
  printf("tag decodes (ReadProperty-ACK mix)   %8.1f M tags/s  (%.1f ns per ACK body, enclosed walk included)\n",
         n * TAGS_PER_ACK / dt / 1e6, dt / n * 1e9);

  static app_layer_t layer{};
  (void)apdu_set_confirmed_handler(&layer, uint8_t(confirmed_service::read_property), recording_handler);
  uint8_t request[] = {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x80, 0x00, 0x07, 0x19, 0x55};
  buf_t apdu{request, request + sizeof request, sizeof request};
  static buf_space_t<1476> reply;
  const bacnet_address_t src{0, 6, {10, 0, 0, 2, 0xBA, 0xC0}};
  t0 = now_s();
  for (uint32_t i = 0; i < n; ++i) {
    (void)buf_init(&reply.buf, 1476);
    request[2] = uint8_t(i);
    apdu_handler(&layer, &apdu, &reply.buf, &src, APDU_FLAG_PATH_KNOWN);
  }
  dt = now_s() - t0;
  printf("apdu_handler dispatches (ReadProperty) %6.1f M/s  (%.1f ns each, %llu handled)\n", n / dt / 1e6,
         dt / n * 1e9, (unsigned long long)g_calls);
  return 0;
}
