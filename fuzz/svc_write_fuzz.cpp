// Feeds arbitrary service data to the write, list, ReinitializeDevice,
// Who-Has, I-Have and COV notification decoders and to the Error class/code
// decoder (the first octet picks which). Nothing may be read outside the
// input, and what a decoder accepts keeps its bounds: values inside the
// input, priorities 1..16, limits ordered.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "app/device.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/svc_device.h"

namespace {

void _check(bool ok) {
  if (!ok) __builtin_trap();
}

bool _inside(std::span<const uint8_t> in, const uint8_t *p, size_t n) {
  return p >= in.data() && p + n <= in.data() + in.size();
}

wpm_work_t g_work;
cov_notify_data_t g_notify;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
  app_log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1500) return 0;
  const uint8_t which = data[0] % 8;
  ++data;
  --size;
  // An exact-size copy: any read past the end is caught.
  std::unique_ptr<uint8_t[]> mem(new uint8_t[size ? size : 1]);
  if (size) memcpy(mem.get(), data, size);
  const std::span<const uint8_t> in(mem.get(), size);

  switch (which) {
    case 0: {
      property_access_t a{};
      if (wp_decode_service_request(in, &a) == SVC_DECODE_OK) {
        _check(_inside(in, a.data, a.length));
        _check(a.priority >= 1 && a.priority <= 16);
      }
      break;
    }
    case 1: {
      if (wpm_decode_service_request(in, &g_work) != SVC_DECODE_OK) break;
      wpm_cursor_t c{};
      property_access_t a{};
      while (wpm_next(&g_work, in, &c, &a)) {
        _check(_inside(in, a.data, a.length));
        _check(a.priority >= 1 && a.priority <= 16);
      }
      break;
    }
    case 2: {
      property_access_t a{};
      if (size && mle_decode_service_request(mem.get(), static_cast<uint32_t>(size), &a) == SVC_DECODE_OK)
        _check(_inside(in, a.data, a.length));
      break;
    }
    case 3: {
      device_reinit_t rq{};
      if (reinit_decode_service_request(in, &rq) == SVC_DECODE_OK) {
        _check(rq.state < 7);
        if (rq.password.length) _check(_inside(in, reinterpret_cast<const uint8_t *>(rq.password.chars), rq.password.length));
      }
      break;
    }
    case 4: {
      whohas_request_t rq{};
      if (whohas_decode_service_request(in, &rq) == SVC_DECODE_OK) _check(rq.low <= rq.high && rq.high <= 4194303);
      break;
    }
    case 5: {
      uint32_t d = 0, o = 0;
      charstring_t s{};
      if (ihave_decode_service_request(in, &d, &o, &s) == SVC_DECODE_OK) _check(object_id_type(d) == 8);
      break;
    }
    case 6: {
      if (cov_notify_decode_service_request(in, &g_notify) != SVC_DECODE_OK) break;
      _check(g_notify.count <= COV_NOTIFY_VALUES_MAX);
      for (uint32_t i = 0; i < g_notify.count; ++i)
        _check(static_cast<size_t>(g_notify.values[i].offset) + g_notify.values[i].length <= size);
      break;
    }
    default: {
      uint32_t cls = 0, code = 0;
      const int n = bacerror_decode_class_code(mem.get(), static_cast<uint32_t>(size), &cls, &code);
      _check(n == -1 || (static_cast<size_t>(n) == size && cls < 65536 && code < 65536));
      break;
    }
  }
  return 0;
}
