// Starts the module "network" from an arbitrary network.conf and update.conf
// tree (the input up to its first NUL, and the text after it), then stops
// it: the port array with its ids, numbers and saved objects, the static
// routes, the cache time and both forwarding rules see the input. Every port
// kind that would open a socket or an adapter becomes a DUMMY port first, so
// the fuzzer touches no interface. A start either fails with nothing left or
// gives 1 to 16 ports; the stop leaves no port, no route and no virtual bus.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "datalink/vbus.h"
#include "fuzz_util.h"
#include "mini_daemon.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/json.h"

namespace {

// The text with every "dl_type" of "port" other than DUMMY and VBUS made DUMMY.
std::string _hardware_free(const std::string &text) {
  json_item_t *root = json_parse(text.c_str());
  json_item_t *ports = json_get_object_item(root, "port");
  if (!json_is_array(ports)) {
    json_delete(root);
    return text;
  }
  for (json_item_t *p : json_children(ports)) {
    const char *kind = json_get_string(json_get_object_item(p, "dl_type"));
    if (kind && strcmp(kind, "DUMMY") != 0 && strcmp(kind, "VBUS") != 0)
      (void)json_replace_item_in_object(p, "dl_type", json_create_string("DUMMY"));
  }
  char *printed = json_print(root);
  json_delete(root);
  if (!printed) abort();
  std::string out = printed;
  free(printed);
  return out;
}

bool _nothing_left() {
  return network_get_port_count() == 0 && vbus_get_port() == nullptr && route_table_state()->count == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  mini_daemon_start(mini_daemon_modules_t::none);
  mini_daemon_make_scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  json_item_t *update = mini_daemon_conf_input(data, size, "network.conf", _hardware_free);
  int r;
  {
    mini_daemon_in_scratch_t in_scratch;
    r = network_startup(update);
  }
  if (r == 0) {
    const int n = network_get_port_count();
    fuzz_check(n >= 1 && n <= 16);
    for (int i = 0; i < n; ++i) fuzz_check(network_get_port(i) && network_get_port(i)->port_id == i);
    // The route timer's first runs: announcements on the fresh ports.
    (void)tw_advance(tw_default(), 2000 / TW_TICK_MS);
    mini_daemon_pump();
    network_stop();
  }
  json_delete(update);
  fuzz_check(_nothing_left());
  return 0;
}
