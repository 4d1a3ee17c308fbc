// Shared by the gateway tests (AppEnv gives the loop and the driven wheel):
// the router's own Device object in default_app_layer, bare ports in the
// route table (capture-capable unless told otherwise), an optional virtual
// bus, and the log of a call.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_fixture.h"
#include "gateway/router_device.h"
#include "app/app_layer.h"
#include "app/device.h"
#include "app/object.h"
#include "datalink/capture.h"
#include "datalink/datalink.h"
#include "datalink/vbus.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/el.h"
#include "platform/namechain.h"
#include "platform/tw.h"

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(route_init(), 0);
    device_ = router_device_attach();
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(object_count(&default_app_layer), 1u) << "objects left behind";
    ASSERT_EQ(object_detach(device_), 0);
    namechain_free(device_->name);
    object_destroy(device_);
    route_set_ports(nullptr, 0);
    for (datalink_t *p : ports_) {
      capture_ring_release(&p->capture);
      delete p;
    }
    ports_.clear();
    if (datalink_t *bus = vbus_get_port()) bus->ops.destroy(bus);
    route_deinit();
  }

  // Ports 0..n-1; capable[i] false: that port cannot capture.
  void ports(const std::vector<bool> &capable) {
    for (bool c : capable) {
      auto *p = new datalink_t{};
      datalink_port_init(p);
      if (!c) p->capture.decode_capture = nullptr;
      p->port_id = static_cast<uint8_t>(ports_.size());
      ports_.push_back(p);
    }
    route_set_ports(ports_.data(), static_cast<unsigned>(ports_.size()));
  }
  void vbus() { ASSERT_NE(vbus_port_create(nullptr, nullptr), nullptr); }

  template <class F>
  std::string logged(F &&f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }

  device_t *device_ = nullptr;
  std::vector<datalink_t *> ports_;
};

// The rendered name of an object.
inline std::string object_name(const object_t *o) { return o && o->name ? namechain_to_text(o->name) : ""; }
