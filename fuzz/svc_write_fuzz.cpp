// Feeds arbitrary service data to the write, list, ReinitializeDevice,
// Who-Has, I-Have and COV notification decoders and to the Error class/code
// decoder, and WritePropertyMultiple requests to a device with a commandable
// analog, binary and multi-state object (the first octet picks which).
// Nothing may be read outside the input, what a decoder accepts keeps its
// bounds (values inside the input, priorities 1..16, limits ordered), and the
// objects keep theirs (present value within the states, active slot valid).
#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "app/device.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/obj_value.h"
#include "app/svc_device.h"
#include "platform/el.h"
#include "platform/namechain.h"
#include "platform/tw.h"
#include "fuzz_util.h"

namespace {

bool _inside(std::span<const uint8_t> in, const uint8_t *p, size_t n) {
  return p >= in.data() && p + n <= in.data() + in.size();
}

wpm_work_t g_work;
cov_notify_data_t g_notify;

// A device (instance 1) with analog-output 1, binary-value 1 (commandable)
// and multi-state-output 1 (3 states).
app_layer_t g_layer;
object_t *g_objs[3];

object_t *_attach(object_cls_t *cls, uint32_t instance, const char *name) {
  object_t *o = object_create(cls, 0);
  fuzz_check(o && object_init(o, instance, namechain_new(nullptr, name, false), nullptr) == 0 &&
         object_attach(&g_layer, o) == 0);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  app_log_level = 0;
  fuzz_check(el_init(el_default()) == 0 && tw_init_driven(tw_default(), el_default(), 1000) == 0);
  (void)_attach(object_cls_get_device(), 1, "dev");
  g_objs[0] = _attach(object_cls_get_ao(), 1, "ao");
  g_objs[1] = _attach(object_cls_get_bv_commandable(), 1, "bv");
  g_objs[2] = _attach(object_cls_get_mso(), 1, "mso");
  static_cast<multistate_output_t *>(g_objs[2])->states = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1500) return 0;
  const uint8_t which = data[0] % 9;
  ++data;
  --size;
  // An exact-size copy: any read past the end is caught.
  const auto mem = fuzz_copy(data, size);
  const std::span<const uint8_t> in(mem.get(), size);

  switch (which) {
    case 0: {
      property_access_t a{};
      if (wp_decode_service_request(in, &a) == SVC_DECODE_OK) {
        fuzz_check(_inside(in, a.data, a.length));
        fuzz_check(a.priority >= 1 && a.priority <= 16);
      }
      break;
    }
    case 1: {
      if (wpm_decode_service_request(in, &g_work) != SVC_DECODE_OK) break;
      wpm_cursor_t c{};
      property_access_t a{};
      while (wpm_next(&g_work, in, &c, &a)) {
        fuzz_check(_inside(in, a.data, a.length));
        fuzz_check(a.priority >= 1 && a.priority <= 16);
      }
      break;
    }
    case 2: {
      property_access_t a{};
      if (size && mle_decode_service_request(mem.get(), static_cast<uint32_t>(size), &a) == SVC_DECODE_OK)
        fuzz_check(_inside(in, a.data, a.length));
      break;
    }
    case 3: {
      device_reinit_t rq{};
      if (reinit_decode_service_request(in, &rq) == SVC_DECODE_OK) {
        fuzz_check(rq.state < 7);
        if (rq.password.length)
          fuzz_check(_inside(in, reinterpret_cast<const uint8_t *>(rq.password.chars), rq.password.length));
      }
      break;
    }
    case 4: {
      whohas_request_t rq{};
      if (whohas_decode_service_request(in, &rq) == SVC_DECODE_OK) fuzz_check(rq.low <= rq.high && rq.high <= 4194303);
      break;
    }
    case 5: {
      uint32_t d = 0, o = 0;
      charstring_t s{};
      if (ihave_decode_service_request(in, &d, &o, &s) == SVC_DECODE_OK) fuzz_check(object_id_type(d) == 8);
      break;
    }
    case 6: {
      if (cov_notify_decode_service_request(in, &g_notify) != SVC_DECODE_OK) break;
      fuzz_check(g_notify.count <= COV_NOTIFY_VALUES_MAX);
      for (uint32_t i = 0; i < g_notify.count; ++i)
        fuzz_check(static_cast<size_t>(g_notify.values[i].offset) + g_notify.values[i].length <= size);
      break;
    }
    case 8: {
      confirmed_request_t req{};
      req.invoke_id = 3;
      req.service_choice = 16;
      req.service_data = mem.get();
      req.service_data_len = static_cast<uint16_t>(size);
      buf_space_t<64> reply;
      (void)buf_init(&reply.buf, 64);
      handler_write_property_multiple(&g_layer, &req, &reply.buf, nullptr);
      fuzz_check(reply.buf.length <= 64);
      const auto *mso = static_cast<multistate_output_t *>(g_objs[2]);
      fuzz_check(mso->present >= 1 && mso->present <= 3);
      for (object_t *o : {g_objs[0], g_objs[2]}) {
        const uint8_t active = o == g_objs[0] ? static_cast<analog_output_t *>(o)->cmd.active : mso->cmd.active;
        fuzz_check(active <= 16);
      }
      fuzz_check(static_cast<binary_output_t *>(g_objs[1])->present <= 1);
      break;
    }
    default: {
      uint32_t cls = 0, code = 0;
      const int n = bacerror_decode_class_code(mem.get(), static_cast<uint32_t>(size), &cls, &code);
      fuzz_check(n == -1 || (static_cast<size_t>(n) == size && cls < 65536 && code < 65536));
      break;
    }
  }
  return 0;
}
