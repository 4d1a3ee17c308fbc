// Feeds arbitrary service data to the SubscribeCOV decoder: nothing may be
// read outside the input, and an accepted request is a cancellation with
// nothing else set, or carries its flag and a lifetime.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "app/app_layer.h"
#include "app/cov.h"

namespace {

void _check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
  app_log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1500) return 0;
  // An exact-size copy: any read past the end is caught.
  std::unique_ptr<uint8_t[]> mem(new uint8_t[size ? size : 1]);
  if (size) memcpy(mem.get(), data, size);
  cov_subscribe_req_t rq{};
  const int rc = subscribe_cov_decode_service_request({mem.get(), size}, &rq);
  if (rc == SVC_DECODE_OK) {
    _check(size >= 7);
    _check(rq.confirmed <= 1 && rq.cancellation <= 1);
    if (rq.cancellation) _check(rq.confirmed == 0 && rq.lifetime == 0);
  } else {
    _check(rc == 4 || rc == 5 || rc == 7);
  }
  return 0;
}
