// Feeds arbitrary service data to the Who-Is and I-Am decoders and to the
// DeviceCommunicationControl handler (the first octet picks which); nothing
// may be read outside the input, accepted values keep their bounds, and the
// DCC answer is an ACK, an Error or a Reject inside its buffer.
#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "app/svc_device.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  app_log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1500) return 0;
  const uint8_t which = data[0] % 3;
  ++data;
  --size;
  // An exact-size copy: any read past the end is caught.
  const auto mem = fuzz_copy(data, size);
  const std::span<const uint8_t> in(mem.get(), size);

  if (which == 0) {
    uint32_t low = 0, high = 0;
    if (whois_decode_service_request(in, &low, &high) == SVC_DECODE_OK) fuzz_check(low <= high && high <= 4194303);
  } else if (which == 1) {
    iam_data_t iam{};
    if (iam_decode_service_request(in, &iam) == SVC_DECODE_OK) fuzz_check(iam.instance <= 4194303);
  } else {
    static app_layer_t layer{};
    confirmed_request_t req{};
    req.invoke_id = 7;
    req.service_choice = 17;
    req.service_data = mem.get();
    req.service_data_len = static_cast<uint16_t>(size);
    buf_space_t<64> reply;
    (void)buf_init(&reply.buf, 64);
    handler_device_communication_control(&layer, &req, &reply.buf, nullptr);
    fuzz_check(reply.buf.length == 3 || reply.buf.length == 7);
    const uint8_t type = reply.buf.data[0];
    fuzz_check(type == 0x20 || type == 0x60 || type == 0x50);
    fuzz_check(reply.buf.data[1] == 7);
    dcc_timer_cancel(&layer.dcc);
    layer.dcc.state = dcc_state::enable;
  }
  return 0;
}
