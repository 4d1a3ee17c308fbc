// The router's own Device object on the default layer, behind the two-port
// routing fixture with the address cache started: the base of the tests that
// take requests through apdu_handler.
#pragma once

#include <gtest/gtest.h>

#include "app/address.h"
#include "app/app_layer.h"
#include "app/device.h"
#include "network/routing_fixture.h"
#include "platform/json.h"

class DeviceLayerTest : public rt_test::RoutingTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RoutingTest::SetUp());
    start_quiet({{1}, {2}});
    json_item_t *cfg = json_parse("{}");
    ASSERT_EQ(address_init(cfg), 0);
    json_delete(cfg);
  }
  void TearDown() override {
    if (layer_) {
      apdu_handlers_clear(layer_);
      layer_->device = nullptr;
    }
    address_exit();
    RoutingTest::TearDown();
  }
  // The Device object of this instance on the default layer, communication enabled.
  void attach_device(uint32_t instance) {
    dev_.cls = object_cls_get_device();
    ASSERT_NE(dev_.cls, nullptr);
    dev_.id = object_id(OBJECT_DEVICE, instance);
    layer_ = &default_app_layer;
    layer_->device = &dev_;
    layer_->dcc.state = dcc_state::enable;
  }

  device_t dev_{};
  app_layer_t *layer_ = nullptr;
};
