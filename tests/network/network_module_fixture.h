// Shared by the tests that start the module "network" from its files: the
// default loop with a driven wheel, the module initialised, and a scratch
// working directory for network.conf.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "network/app_hooks_test_util.h"
#include "network/network.h"
#include "platform/el.h"
#include "platform/tmpdir_test_util.h"
#include "platform/tw.h"

class NetworkModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(dir_.create("network_module_test", true));
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 100 * 20), 0);
    ASSERT_EQ(network_init(), 0);
    register_app_hooks();
  }
  void TearDown() override {
    network_app_hooks_register(nullptr);
    network_deinit();
    tw_exit(tw_default());
    el_exit(el_default());
  }

  // The network.conf the next network_startup reads.
  void write_network_conf(const std::string &text) { std::ofstream(dir_.path() + "/network.conf") << text; }

  TestTmpDir dir_;
};
