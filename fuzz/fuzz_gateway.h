// What the gateway's fuzz targets share: the default loop with a driven
// wheel, the object types, the route table and the router's own Device
// object; and a virtual bus switched on or off between inputs.
#pragma once

#include <cstdlib>

#include "app/object.h"
#include "datalink/vbus.h"
#include "tests/gateway/router_device.h"
#include "network/route.h"
#include "platform/el.h"
#include "platform/tw.h"

inline void fuzz_gateway_setup() {
  if (el_init(el_default()) < 0 || tw_init_driven(tw_default(), el_default(), 0) < 0 ||
      object_types_supported_init() < 0 || route_init() < 0 || !router_device_attach())
    abort();
}

inline void fuzz_vbus(bool on) {
  datalink_t *bus = vbus_get_port();
  if (on && !bus && !vbus_port_create(nullptr, nullptr)) abort();
  if (!on && bus) bus->ops.destroy(bus);
}
