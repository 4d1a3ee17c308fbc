// Feeds arbitrary JSON to the Modbus master's start as its "mappings" member
// (the first octet picks a virtual bus and whether update.conf gives device
// instances): whatever it says, the start succeeds or fails cleanly, the stop
// leaves no object and no count behind, and a failed start left nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/app_layer.h"
#include "app/object.h"
#include "fuzz_gateway.h"
#include "fuzz_util.h"
#include "gateway/map.h"
#include "gateway/mbmaster.h"
#include "platform/el.h"
#include "platform/json.h"

namespace {

bool _empty() {
  return object_count(&default_app_layer) == 1 && map_capacity_count(map_counter_t::points) == 0 &&
         map_capacity_count(map_counter_t::devices) == 0 && map_capacity_count(map_counter_t::masters) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  fuzz_gateway_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const uint8_t pick = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  json_item_t *json = json_parse(text.c_str());
  if (!json) return 0;
  fuzz_vbus(pick & 1);
  json_item_t *devices = (pick & 2) ? json_parse(R"([{"instance": 77}, {}, {"instance": 4194302}])") : nullptr;
  const int r = mbmaster_map_start(json, devices);
  if (r < 0) fuzz_check(_empty());
  mbmaster_map_stop();
  // Connections are freed through the default loop.
  for (int i = 0; i < 100 && el_run_once(el_default(), 0) > 0; ++i) {
  }
  json_delete(devices);
  json_delete(json);
  fuzz_check(_empty());
  return 0;
}
