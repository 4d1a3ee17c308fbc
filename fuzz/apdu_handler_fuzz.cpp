// Hands arbitrary bytes to apdu_handler (the first octet chooses the DCC
// state, the delivery flags and the reply room), with handlers that walk
// their service data through the tag decoders and answer. The reply must lie
// inside its buffer and no read may leave the APDU.
#include <cstring>
#include <memory>

#include "app/apdu_receive.h"
#include "app/app_layer.h"
#include "app/tag.h"
#include "fuzz_util.h"

namespace {

// Walks the service data value by value, then answers with what fits.
void _walk(std::span<const uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    const int n = decode_skip_value(data.subspan(pos));
    if (n <= 0) break;
    fuzz_check(size_t(n) <= data.size() - pos);
    pos += size_t(n);
  }
}

void _confirmed(app_layer_t *, confirmed_request_t *req, buf_t *reply, const bacnet_address_t *) noexcept {
  fuzz_check(req->service_data_len + req->header_len >= 4);
  _walk({req->service_data, req->service_data_len});
  const size_t room = size_t(reply->limit - reply->data);
  const int n = apdu_encode_complex_ack_header({reply->data, room}, req->invoke_id, req->service_choice);
  if (n < 0) return;
  const size_t copy = std::min(room - size_t(n), size_t(req->service_data_len));
  std::memcpy(reply->data + n, req->service_data, copy);
  // Some answers claim too much: the layer must turn them into an Abort.
  reply->length = uint32_t(size_t(n) + copy + (req->invoke_id & 1));
}

void _unconfirmed(app_layer_t *, std::span<const uint8_t> data, buf_t *reply, const bacnet_address_t *) noexcept {
  _walk(data);
  if (reply->limit - reply->data >= 2) {
    reply->data[0] = 0x10;
    reply->data[1] = 0x00;
    reply->length = 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  app_log_level = 3;  // every log line's format runs too
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1600) return 0;
  static app_layer_t layer{};
  if (!layer.confirmed[0]) {
    layer.index = 1;
    for (uint8_t c = 0; c < 30; ++c) (void)apdu_set_confirmed_handler(&layer, c, _confirmed);
    for (uint8_t c = 0; c < 11; ++c) (void)apdu_set_unconfirmed_handler(&layer, c, _unconfirmed);
  }
  const uint8_t ctl = data[0];
  layer.dcc.state = dcc_state(ctl & 3);
  const uint16_t flags = uint16_t(((ctl & 4) ? APDU_FLAG_BROADCAST : 0) | ((ctl & 8) ? APDU_FLAG_PATH_KNOWN : 0));
  static const uint32_t rooms[] = {3, 50, 206, 480, 1476, 2, 0, 128};
  const uint32_t room = rooms[(ctl >> 4) & 7];

  const size_t n = size - 1;
  const auto mem = fuzz_copy(data + 1, n);
  buf_t apdu{mem.get(), mem.get() + n, uint32_t(n)};
  static buf_space_t<1476> reply;
  (void)buf_init(&reply.buf, room);
  const bacnet_address_t src{0, 1, {7}};
  apdu_handler(&layer, &apdu, &reply.buf, &src, flags);
  fuzz_check(reply.buf.data + reply.buf.length <= reply.buf.limit);
  fuzz_check(reply.buf.length <= room);
  return 0;
}
