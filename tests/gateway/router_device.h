// The router's own Device object (instance 9, named "router") attached to
// default_app_layer, as the gateway's tests, fuzz targets and benches need it
// beside what they map; none when a step fails.
#pragma once

#include "app/app_layer.h"
#include "app/device.h"
#include "app/object.h"
#include "platform/namechain.h"

inline device_t *router_device_attach() noexcept {
  auto *dev = static_cast<device_t *>(object_create(object_cls_get_device(), 0));
  if (!dev || object_init(dev, 9, namechain_new(nullptr, "router", false), nullptr) < 0 ||
      object_attach(&default_app_layer, dev) < 0)
    return nullptr;
  return dev;
}
