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

std::filesystem::path g_dir;

void _leave_dir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

bool _nothing_left() {
  return default_app_layer.device == nullptr && object_count(&default_app_layer) == 0 &&
         vbus_app_layer_count() == 0 && map_capacity_count(map_counter_t::masters) == 0 &&
         map_capacity_count(map_counter_t::devices) == 0 && map_capacity_count(map_counter_t::points) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  mini_daemon_start(mini_daemon_modules_t::network);
  char tmpl[] = "/tmp/routerd_app_conf_fuzz.XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = tmpl;
  std::filesystem::current_path(g_dir);
  atexit(_leave_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  const std::string in(reinterpret_cast<const char *>(data), size);
  const size_t cut = in.find('\0');
  mini_daemon_write(g_dir, "app.conf", in.substr(0, cut));
  json_item_t *update = cut == std::string::npos ? nullptr : json_parse(in.c_str() + cut + 1);
  const int r = app_startup(update);
  if (r == 0) {
    fuzz_check(default_app_layer.device != nullptr);
    mini_daemon_pump();
    app_stop();
  }
  json_delete(update);
  fuzz_check(_nothing_left());
  return 0;
}
