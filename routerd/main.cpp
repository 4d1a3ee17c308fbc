// routerd: starts the runtime, the BACnet modules and the management socket,
// then leaves the work to the loop and pool threads. No arguments; the
// configuration files are read from the working directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/bin_service.h"
#include "platform/connect_mng.h"
#include "platform/el.h"
#include "platform/json_service.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "routerd/startup.h"

namespace {
// Exit statuses of a failed start.
constexpr int k_exit_bacnet_init = 78;
constexpr int k_exit_start = 69;
}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);

  int r = platform_init();
  if (r < 0) {
    log_raw("platform init failed(%d)\r\n", r);
    return r;  // the status is the code's low 8 bits
  }
  r = bacnet_init();
  if (r < 0) {
    log_raw("bacnet init failed(%d)\r\n", r);
    return k_exit_bacnet_init;
  }
  r = connect_mng_init();
  if (r < 0) {
    log_raw("connect_mng init failed(%d)\r\n", r);
    bacnet_exit();
    return k_exit_start;
  }
  r = bin_service_init();
  if (r < 0) {
    log_raw("debug service init failed(%d)\r\n", r);
    connect_mng_exit();
    bacnet_exit();
    return k_exit_start;
  }
  r = json_service_init();
  if (r < 0) {
    log_raw("web service init failed(%d)\r\n", r);
    bin_service_exit();
    connect_mng_exit();
    bacnet_exit();
    return k_exit_start;
  }

  jserv_register_all();
  (void)map_modules_register();
  (void)bin_register_all();

  // Nothing the module startups arm runs before the whole start is done.
  el_sync(el_default());
  r = platform_start();
  // Started: from now on no peer may flood the log. Switched on before the
  // loop dispatches, so that the first datagrams already meet the limit.
  if (r >= 0) log_limit_set(true);
  el_unsync(el_default());
  if (r < 0) {
    log_raw("bacnet start failed(%d)\r\n", r);
    json_service_exit();
    bin_service_exit();
    connect_mng_exit();
    bacnet_exit();
    return k_exit_start;
  }

  // The main thread only sleeps, so it prints the counts of lines held
  // back at sites gone quiet.
  for (;;) {
    sleep(10);
    log_flush_held();
  }
}
