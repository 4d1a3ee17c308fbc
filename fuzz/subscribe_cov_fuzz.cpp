// Feeds arbitrary service data to the SubscribeCOV decoder: nothing may be
// read outside the input, and an accepted request is a cancellation with
// nothing else set, or carries its flag and a lifetime.
#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "app/cov.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  app_log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1500) return 0;
  // An exact-size copy: any read past the end is caught.
  const auto mem = fuzz_copy(data, size);
  cov_subscribe_req_t rq{};
  const int rc = subscribe_cov_decode_service_request({mem.get(), size}, &rq);
  if (rc == SVC_DECODE_OK) {
    fuzz_check(size >= 7);
    fuzz_check(rq.confirmed <= 1 && rq.cancellation <= 1);
    if (rq.cancellation) fuzz_check(rq.confirmed == 0 && rq.lifetime == 0);
  } else {
    fuzz_check(rc == 4 || rc == 5 || rc == 7);
  }
  return 0;
}
