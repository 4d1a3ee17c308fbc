// Starts the module "app" from an arbitrary app.conf and update.conf tree
// (the input up to its first NUL, and the text after it) on a routerd whose
// network module runs with two plain ports and the virtual bus, then stops
// it: every reader of the application's keys, the router's device, the map
// modules from "mappings" and update.conf's "devices" see the input. A start
// either fails with nothing left behind or gives the router's device; the
// stop leaves no object, no virtual device and no counted capacity.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_layer.h"
#include "app/app_module.h"
#include "app/object.h"
#include "datalink/vbus.h"
#include "fuzz_util.h"
#include "gateway/map.h"
#include "mini_daemon.h"
#include "platform/json.h"

namespace {

bool _nothing_left() {
  return default_app_layer.device == nullptr && object_count(&default_app_layer) == 0 &&
         vbus_app_layer_count() == 0 && map_capacity_count(map_counter_t::masters) == 0 &&
         map_capacity_count(map_counter_t::devices) == 0 && map_capacity_count(map_counter_t::points) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  mini_daemon_start(mini_daemon_modules_t::network);
  mini_daemon_make_scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  json_item_t *update = mini_daemon_conf_input(data, size, "app.conf");
  int r;
  {
    mini_daemon_in_scratch_t in_scratch;
    r = app_startup(update);
  }
  if (r == 0) {
    fuzz_check(default_app_layer.device != nullptr);
    mini_daemon_pump();
    app_stop();
  }
  json_delete(update);
  fuzz_check(_nothing_left());
  return 0;
}
