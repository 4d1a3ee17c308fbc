// Arbitrary bytes as the service data of ReadProperty, ReadPropertyMultiple
// and ReadRange requests, through their decoders and handlers (a layer with
// a device and a few objects, a reply room chosen by the first octet), and as
// ReadProperty and ReadPropertyMultiple ComplexACKs through the client
// decoders. The input sits in an exact-size block; a reply must stay in its room.
#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "app/device.h"
#include "app/object.h"
#include "app/svc.h"
#include "platform/buf.h"
#include "platform/log.h"
#include "fuzz_util.h"

namespace {

app_layer_t *_layer() {
  static app_layer_t *layer = [] {
    auto *l = new app_layer_t{};
    (void)object_types_supported_init();
    auto *d = object_create(object_cls_get_device(), 0);
    (void)object_init(d, 260, namechain_new(nullptr, "dev", false), nullptr);
    (void)object_attach(l, d);
    object_cls_t *cls = object_cls_create();
    for (uint32_t i = 0; i < 8; ++i) {
      object_t *o = object_create(cls, 0);
      char name[8] = {'o', char('0' + i), 0};
      (void)object_init(o, i, namechain_new(nullptr, name, false), nullptr);
      (void)object_attach(l, o);
    }
    return l;
  }();
  return layer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t room = data[0] * 6u;
  const auto in = fuzz_copy(data + 1, size - 1);
  const std::span<const uint8_t> body{in.get(), size - 1};

  const std::unique_ptr<uint8_t[]> out(new uint8_t[room ? room : 1]);
  constexpr confirmed_handler_t handlers[] = {handler_read_property, handler_read_property_multiple,
                                              handler_read_range};
  constexpr uint8_t services[] = {12, 14, 26};
  for (size_t i = 0; i < 3; ++i) {
    buf_t reply{out.get(), out.get() + room, 0};
    confirmed_request_t req{};
    req.invoke_id = 1;
    req.service_choice = services[i];
    req.service_data = body.data();
    req.service_data_len = static_cast<uint16_t>(body.size() > 0xFFFF ? 0xFFFF : body.size());
    handlers[i](_layer(), &req, &reply, nullptr);
    fuzz_check(reply.length <= room);
  }

  rp_ack_t ack{};
  if (rp_ack_decode(body, &ack) > 0)
    fuzz_check(ack.value >= body.data() && ack.value + ack.value_len <= body.data() + body.size());
  rpm_ack_decoder_t d{};
  (void)rpm_ack_decode_init(&d, body.data(), static_cast<uint32_t>(body.size()));
  uint32_t obj = 0;
  for (int objects = 0; objects < 64 && rpm_ack_decode_object(&d, &obj) > 0; ++objects) {
    rpm_ack_result_t r{};
    for (int n = 0; n < 256 && rpm_ack_decode_property(&d, &r) > 0; ++n)
      if (r.value) fuzz_check(r.value >= body.data() && r.value + r.value_len <= body.data() + body.size());
  }
  return 0;
}
